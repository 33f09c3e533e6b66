#include "knowledge/document_chunker.h"

#include <QRegularExpression>

namespace corvelle::app {

qsizetype codePointCut(const QString& text, qsizetype from, qsizetype limit) {
  qsizetype length = std::min(limit, text.size() - from);
  if (length > 1 && from + length < text.size() && text.at(from + length - 1).isHighSurrogate() &&
      text.at(from + length).isLowSurrogate())
    --length;
  return length;
}

QStringList DocumentChunker::splitIntoSentences(const QString& text) {
  // One or more marks, then white space (the script-wide class, byte-order mark included).
  static const QRegularExpression boundary(QStringLiteral("[.!?]+[\\s\\x{FEFF}]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
  QStringList sentences;
  qsizetype start = 0;
  auto keep = [&sentences](const QString& piece) {
    if (!piece.trimmed().isEmpty()) sentences.append(piece);
  };
  auto it = boundary.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    // Keep the marks with the sentence they close; drop only the white space.
    qsizetype marks = match.capturedStart();
    while (marks < match.capturedEnd() && QStringLiteral(".!?").contains(text.at(marks))) ++marks;
    keep(text.mid(start, marks - start));
    start = match.capturedEnd();
  }
  keep(text.mid(start));
  return sentences;
}

QString DocumentChunker::lastSentences(const QString& text) {
  const QStringList sentences = splitIntoSentences(text);
  QString gathered;
  for (qsizetype i = sentences.size() - 1; i >= 0; --i) {
    const QString formed = gathered.isEmpty() ? sentences.at(i) : sentences.at(i) + QLatin1Char(' ') + gathered;
    if (formed.size() > kMaxOverlap) break;
    gathered = formed;
  }
  return gathered;
}

QList<DocumentChunk> DocumentChunker::chunkDocument(const QString& input, const QString& documentId,
                                                    const nlohmann::ordered_json& metadata) {
  QList<DocumentChunk> chunks;
  const QString text = input.trimmed();
  if (text.isEmpty()) return chunks;
  QString current;
  qint64 index = 0;
  qint64 position = 0;
  auto addChunk = [&](const QString& content, qint64 start, qint64 end) {
    DocumentChunk chunk;
    chunk.id = documentId + QStringLiteral("_chunk_") + QString::number(index);
    chunk.documentId = documentId;
    chunk.content = content;
    chunk.startIndex = start;
    chunk.endIndex = end;
    chunk.chunkIndex = index;
    chunk.metadata = metadata.is_object() ? metadata : nlohmann::ordered_json::object();
    chunks.append(chunk);
  };
  for (const QString& sentence : splitIntoSentences(text)) {
    // Measured before it is built: copying the chunk for every short sentence made a large file
    // of short sentences take seconds.
    const qsizetype candidate = current.isEmpty() ? sentence.size() : current.size() + 1 + sentence.size();
    if (candidate <= kMaxChunk) {
      if (!current.isEmpty()) current += QLatin1Char(' ');
      current += sentence;
      continue;
    }
    if (!current.isEmpty()) {
      addChunk(current, position, position + current.size());
      const QString overlap = lastSentences(current);
      current = overlap + QLatin1Char(' ') + sentence;
      ++index;
      position += current.size() - overlap.size();
      continue;
    }
    for (qsizetype from = 0; from < sentence.size();) {
      const qsizetype length = codePointCut(sentence, from, kMaxChunk);
      const qint64 start = position;
      position += length;
      addChunk(sentence.mid(from, length), start, position);
      ++index;
      from += length;
    }
  }
  if (!current.isEmpty()) addChunk(current, position, position + current.size());
  return chunks;
}

}  // namespace corvelle::app

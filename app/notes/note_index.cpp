/*
 * Cuts notes into searchable chunks, keeps stored vectors tied to the text they were made from,
 * and ranks chunks for a query. searchNotes filters the notes, takes their chunks from a
 * process-wide cache, embeds the query and ranks by keywords, with vectors added where usable ones
 * are stored. ensureNoteEmbeddings is the producing side: it embeds the same chunks in the same
 * order and writes the vectors, then their stamp. Chunk order and stamp join the two sides, so a
 * change to how buildNoteChunks cuts text leaves old vectors unused until new ones are made.
 */
#include "notes/note_index.h"

#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_search_engine.h"
#include "notes/note_store.h"
#include "platform/atomic_file.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

// Limit for joining segments, in UTF-16 units with the joining blanks counted. Segments are not
// split, so one that is longer by itself becomes a larger chunk.
constexpr qsizetype kWindow = 1200;

std::string s(const QString& text) { return text.toStdString(); }

// The start and end index span the chunk's own content, not its place in the transcript;
// `position` is its place in the note's chunk list. NoteHit reads "startMs" and "kind" back from
// the metadata, so those keys must stay the same in both places.
DocumentChunk noteChunk(const Note& note, const QString& id, const QString& content, qint64 position, qint64 startMs,
                        const QString& kind) {
  DocumentChunk chunk;
  chunk.id = id;
  chunk.documentId = note.id;
  chunk.content = content;
  chunk.startIndex = 0;
  chunk.endIndex = content.size();
  chunk.chunkIndex = position;
  json meta = json::object();
  meta["noteId"] = s(note.id);
  meta["title"] = s(note.title);
  meta["createdAt"] = s(note.createdAt.text());
  meta["category"] = note.category ? json(s(*note.category)) : json(nullptr);
  meta["startMs"] = startMs;
  meta["kind"] = s(kind);
  chunk.metadata = std::move(meta);
  return chunk;
}

// The first day of the month N months back, then now's day lowered to that month's length,
// at now's time of day.
QDateTime monthsBefore(const QDateTime& now, qint64 months) {
  const QDateTime local = now.toLocalTime();
  const QDate today = local.date();
  // Months counted from year 0, so the subtraction crosses years by itself: February 2026 less 3
  // is 24313 - 3 = 24310, which splits into year 2025 and month 11.
  const qint64 index = qint64(today.year()) * 12 + (today.month() - 1) - months;
  // Integer division cuts toward zero, so negative counts are rounded down by hand to keep the
  // month in 1 to 12: index -1 gives year -1, month 12.
  const int year = int(index >= 0 ? index / 12 : -((-index + 11) / 12));
  const int month = int(index - qint64(year) * 12) + 1;
  const QDate first(year, month, 1);
  // 31 May 2026 less 3 months gives 28 February 2026. A year that QDate cannot hold makes the
  // result invalid, which parseSince rejects.
  const QDate day(year, month, std::min(today.day(), first.daysInMonth()));
  return QDateTime(day, local.time());
}

}  // namespace

qint64 NoteHit::startMs() const {
  const auto it = chunk.metadata.find("startMs");
  if (it == chunk.metadata.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return qint64(std::trunc(it->get<double>()));
  return it->get<qint64>();
}

QString NoteHit::kind() const {
  const auto it = chunk.metadata.find("kind");
  if (it == chunk.metadata.end() || !it->is_string()) return QStringLiteral("transcript");
  return QString::fromStdString(it->get<std::string>());
}

// Created at first use and shared by all callers without a lock. Each entry pairs the fingerprint
// with the chunks built under it.
QHash<QString, std::pair<QString, QList<DocumentChunk>>>& NoteIndex::cache() {
  static QHash<QString, std::pair<QString, QList<DocumentChunk>>> entries;
  return entries;
}

// Built from counts and lengths, not from the text itself, which keeps it cheap: two segments of 5
// and 7 units without actions or translations begin "2:12:0:0:0:0:0:". An edit that changes none
// of these parts, such as a new category, needs invalidate() before chunksFor shows it.
QString NoteIndex::fingerprint(const Note& note) {
  qsizetype segmentChars = 0;
  for (const NoteSegment& segment : note.segments) segmentChars += segment.text.size();
  qsizetype actionChars = 0;
  for (const auto& [key, text] : note.actions) actionChars += text.size();
  qsizetype translatedSegments = 0;
  qsizetype translatedChars = 0;
  for (const auto& [code, list] : note.translations) {
    translatedSegments += list.size();
    for (const NoteSegment& segment : list) translatedChars += segment.text.size();
  }
  return QStringList{QString::number(note.segments.size()),
                     QString::number(segmentChars),
                     QString::number(note.actions.size()),
                     QString::number(actionChars),
                     QString::number(note.translations.size()),
                     QString::number(translatedSegments),
                     QString::number(translatedChars),
                     note.engineId,
                     note.title}
      .join(QLatin1Char(':'));
}

// A changed fingerprint replaces the entry under the same id, so a note has at most one. Empty
// chunk lists are cached too.
QList<DocumentChunk> NoteIndex::chunksFor(const Note& note) {
  const QString print = fingerprint(note);
  auto& entries = cache();
  const auto it = entries.constFind(note.id);
  if (it != entries.constEnd() && it->first == print) return it->second;
  QList<DocumentChunk> chunks = buildNoteChunks(note);
  entries.insert(note.id, {print, chunks});
  return chunks;
}

// Keyword statistics span the whole corpus, so a change to one note makes them stale for all.
// Vectors on disk stay; their stamp decides whether they still count.
void NoteIndex::invalidate(const QString& noteId) {
  cache().remove(noteId);
  RAGSearchEngine::invalidateCache(kCacheKey);
}

void NoteIndex::clearForTesting() {
  cache().clear();
  RAGSearchEngine::invalidateCache(kCacheKey);
}

QString NoteIndex::vectorFingerprint(const QList<DocumentChunk>& chunks) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // The model's path and version go in first, so a change of model makes the vectors stale even
  // when the text is the same.
  hash.addData(RagEmbeddingManager::modelPath().value_or(QString()).toUtf8());
  hash.addData(QByteArray::number(RagEmbeddingManager::kModelVersion));
  for (const DocumentChunk& chunk : chunks) {
    const QByteArray bytes = chunk.content.toUtf8();
    // The length prefix keeps chunk borders in the hash: "ab", "c" is fed as "2:ab1:c" and "a",
    // "bc" as "1:a2:bc", which would otherwise be equal.
    hash.addData(QByteArray::number(bytes.size()) + ':');
    hash.addData(bytes);
  }
  return QString::fromLatin1(hash.result().toHex());
}

QString NoteIndex::vectorStampPath(const QString& noteId) {
  QString path = RagEmbeddingManager::embeddingPath(noteId);
  // Relies on the embedding path ending in a four-character suffix.
  path.chop(4);  // ".bin"
  return path + QStringLiteral(".stamp");
}

std::optional<QString> NoteIndex::storedVectorFingerprint(const QString& noteId) {
  QFile file(vectorStampPath(noteId));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The stamp is a SHA-256 in hex, 64 characters, so the read limit leaves ample room. A file that
  // cannot be opened gives none, which equals no fingerprint and so counts as stale.
  return QString::fromLatin1(file.read(256)).trimmed();
}

void NoteIndex::deleteVectors(const QString& noteId) {
  RagEmbeddingManager::deleteEmbeddings(noteId);
  QFile::remove(vectorStampPath(noteId));
}

// Joins segments greedily. With lengths 700, 400 and 200, the first two make 700 + 1 + 400 = 1101
// units; adding the third would make 1302, so it starts a second window.
QList<DocumentChunk> buildNoteChunks(const Note& note) {
  QList<DocumentChunk> chunks;
  QString buffer;
  qint64 windowStart = 0;
  // Reads windowStart by reference and clears the buffer even when there is nothing to add, so the
  // last call is harmless for an empty transcript.
  const auto flush = [&] {
    const QString text = buffer.trimmed();
    buffer.clear();
    if (text.isEmpty()) return;
    const qint64 position = chunks.size();
    chunks << noteChunk(note, note.id + QStringLiteral("#t") + QString::number(position), text, position, windowStart,
                        QStringLiteral("transcript"));
  };
  for (const NoteSegment& segment : note.segments) {
    const QString text = segment.text.trimmed();
    if (text.isEmpty()) continue;
    if (buffer.isEmpty()) {
      windowStart = segment.startMs;
    } else if (buffer.size() + 1 + text.size() > kWindow) {
      // Must run before windowStart moves on, or the finished chunk would get the start time of
      // the next one.
      flush();
      windowStart = segment.startMs;
    } else {
      buffer += QLatin1Char(' ');
    }
    buffer += text;
  }
  flush();
  // These chunks have no place in the recording, so their start is 0. Their ids end in the kind
  // instead of a number and do not shift when the transcript gains windows.
  for (const QString& kind : {QStringLiteral("summary"), QStringLiteral("action_items")}) {
    const QString text = note.bestActionFor(kind).value_or(QString()).trimmed();
    if (text.isEmpty()) continue;
    const qint64 position = chunks.size();
    chunks << noteChunk(note, note.id + QLatin1Char('#') + kind, text, position, 0, kind);
  }
  return chunks;
}

QList<Note> filterNotes(const QList<Note>& notes, const std::optional<NoteTime>& since,
                        const std::optional<QString>& category) {
  QList<Note> out;
  for (const Note& note : notes) {
    // A note without a category never equals a given one, so it drops out as soon as a category is
    // asked for.
    if (category && note.category != category) continue;
    if (since && note.createdAt.microsSinceEpoch() < since->microsSinceEpoch()) continue;
    out << note;
  }
  return out;
}

std::optional<NoteTime> parseSince(const std::optional<QString>& text, const QDateTime& now) {
  if (!text) return std::nullopt;
  // Units are lower case only; "7D" does not match and is tried as a date instead.
  static const QRegularExpression relative(QStringLiteral("^(\\d+)([dwm])$"));
  const QString trimmed = text->trimmed();
  const NoteArgumentError invalid(QStringLiteral("since"),
                                  QStringLiteral("must be a relative window like \"7d\", \"2w\" or \"3m\", or an "
                                                 "ISO date like \"2026-09-01\""));
  const auto m = relative.match(trimmed);
  if (!m.hasMatch()) {
    if (auto parsed = NoteTime::parse(trimmed)) return parsed;
    throw invalid;
  }
  bool ok = false;
  // Too many digits for 64 bits clear `ok`. The limit below also keeps the millisecond products in
  // range: the largest, for weeks, is about 2.2e16.
  const qint64 n = m.captured(1).toLongLong(&ok);
  // Beyond about 100,000 years there is no date to compare with.
  if (!ok || n > 36'500'000) throw invalid;
  // Days and weeks are fixed spans of 86,400,000 ms each day, so the local time of day can shift
  // across a clock change; months keep it.
  const QChar unit = m.captured(2).at(0);
  QDateTime result;
  if (unit == QLatin1Char('d'))
    result = now.addMSecs(-n * 86'400'000);
  else if (unit == QLatin1Char('w'))
    result = now.addMSecs(-n * 7 * 86'400'000);
  else
    result = monthsBefore(now, n);
  if (!result.isValid()) throw invalid;
  return NoteTime::local(result);
}

// The arguments are taken by value because they must outlive the suspension while the query is
// embedded.
QCoro::Task<QList<NoteHit>> searchNotes(std::optional<QString> category, QList<Note> notes, QString query,
                                        std::optional<NoteTime> since, int topK) {
  QList<NoteHit> hits;
  query = query.trimmed();
  if (query.isEmpty()) co_return hits;
  const QList<Note> wanted = filterNotes(notes, since, category);
  if (wanted.isEmpty()) co_return hits;
  QHash<QString, Note> byId;
  QList<DocumentChunk> chunks;
  QList<QPair<QString, QList<DocumentChunk>>> perNote;
  for (const Note& note : wanted) {
    byId.insert(note.id, note);
    const QList<DocumentChunk> own = NoteIndex::chunksFor(note);
    chunks.append(own);
    perNote.append({note.id, own});
  }
  if (chunks.isEmpty()) co_return hits;
  // Only the full corpus may use the shared key; statistics of a filtered set stored there would
  // skew later unfiltered searches.
  const std::optional<QString> cacheKey =
      !category && !since ? std::optional<QString>(NoteIndex::kCacheKey) : std::nullopt;

  auto embedding = RagEmbeddingManager::embed(query, EmbeddingTaskType::Query);
  const EmbeddingVector queryVector = co_await std::move(embedding);
  ChunkVectors vectors;
  bool anyVector = false;
  if (queryVector) {
    // A note listed twice has its vectors loaded once.
    QSet<QString> seen;
    for (const auto& [id, own] : perNote) {
      if (seen.contains(id)) continue;
      seen.insert(id);
      // Vectors made from another text of the note would rank the wrong chunks.
      if (NoteIndex::storedVectorFingerprint(id) != NoteIndex::vectorFingerprint(own)) continue;
      const auto stored = RagEmbeddingManager::loadEmbeddings(id);
      if (!stored) continue;
      // Vectors belong to chunks by position, so only the length both lists share is paired.
      const qsizetype n = std::min(own.size(), stored->size());
      for (qsizetype i = 0; i < n; ++i) {
        vectors.insert(own.at(i).id, stored->at(i));
        // Empty vectors are passed on but do not count; if there are no others, ranking falls back
        // to keywords.
        if (stored->at(i) && !stored->at(i)->isEmpty()) anyVector = true;
      }
    }
  }
  QList<SearchResult> results;
  if (!anyVector) {
    // The filter comes after the cut to topK, so fewer than topK hits may remain.
    for (const SearchResult& r : RAGSearchEngine::search(chunks, cacheKey, query, topK, 0))
      if (!r.matchedTerms.isEmpty()) results << r;
  } else {
    results = RAGSearchEngine::hybridSearch(vectors, chunks, cacheKey, query, *queryVector, topK, 0);
  }
  if (queryVector) RagEmbeddingManager::freeModel();
  for (const SearchResult& r : results) {
    const auto it = byId.constFind(r.chunk.documentId);
    if (it == byId.constEnd()) continue;
    hits << NoteHit{*it, r.chunk, r.score};
  }
  co_return hits;
}

// Takes its own copy of the note, since callers do not wait and theirs may be gone before the work
// ends.
QCoro::Task<> ensureNoteEmbeddings(Note note) {
  try {
    if (!RagEmbeddingManager::isAvailable()) co_return;
    const QList<DocumentChunk> chunks = NoteIndex::chunksFor(note);
    if (chunks.isEmpty()) co_return;
    // Taken before the wait, from the very chunks that are embedded. If the note is edited
    // meanwhile, the saved stamp no longer matches its new text and search ignores the vectors.
    const QString print = NoteIndex::vectorFingerprint(chunks);
    const auto stored = RagEmbeddingManager::loadEmbeddings(note.id);
    if (stored && stored->size() == chunks.size() && NoteIndex::storedVectorFingerprint(note.id) == print) co_return;
    QStringList texts;
    for (const DocumentChunk& chunk : chunks) texts << chunk.content;
    auto running = RagEmbeddingManager::embedBatch(texts);
    const QList<EmbeddingVector> vectors = co_await std::move(running);
    RagEmbeddingManager::freeModel();
    // A note deleted while its vectors were made keeps none.
    if (!QFileInfo::exists(NoteStore::documents().sidecarPath(note.id))) co_return;
    // The stamp goes first: vectors without a matching stamp are never used, so a failure
    // between the two writes leaves nothing that looks current.
    QFile::remove(NoteIndex::vectorStampPath(note.id));
    RagEmbeddingManager::saveEmbeddings(note.id, vectors);
    QString error;
    if (!platform::writeFileAtomically(NoteIndex::vectorStampPath(note.id), print.toLatin1(), &error))
      qWarning().noquote() << "[notes] vector stamp not saved:" << error;
  } catch (const std::exception& e) {
    // Failure is only logged; without current vectors the note is still found by keywords.
    qDebug().noquote() << "[notes] embedding the note failed:" << e.what();
  }
}

}  // namespace corvelle::app

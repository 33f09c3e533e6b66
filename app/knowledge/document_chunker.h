#pragma once

#include "knowledge/knowledge_records.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// Cuts a document's text into chunks of whole sentences, at most kMaxChunk UTF-16 units a
// chunk, each further chunk starting with up to kMaxOverlap units of the previous one's last
// sentences. A sentence too long for a chunk is sliced, never inside a surrogate pair.
class DocumentChunker {
 public:
  static constexpr qsizetype kMaxChunk = 2000;
  static constexpr qsizetype kMaxOverlap = 200;

  static QList<DocumentChunk> chunkDocument(const QString& text, const QString& documentId,
                                            const nlohmann::ordered_json& metadata);
  // Sentences keep their closing marks; the white space after them is dropped.
  static QStringList splitIntoSentences(const QString& text);
  static QString lastSentences(const QString& text);
};

// The first `limit` UTF-16 units of `text`, one fewer when the cut would split a pair.
qsizetype codePointCut(const QString& text, qsizetype from, qsizetype limit);

}  // namespace corvelle::app

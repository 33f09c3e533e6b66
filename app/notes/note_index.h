#pragma once

#include "knowledge/knowledge_records.h"
#include "notes/note.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace corvelle::app {

// A bad argument of a note search; the note tools report it to the model.
class NoteArgumentError : public NoteError {
 public:
  NoteArgumentError(const QString& argument, const QString& message)
      : NoteError(QStringLiteral("Invalid argument (") + argument + QStringLiteral("): ") + message),
        _argument(argument) {}
  QString argument() const { return _argument; }

 private:
  QString _argument;
};

// One ranked chunk of a note.
struct NoteHit {
  Note note;
  DocumentChunk chunk;
  double score = 0;

  // The chunk's "startMs", truncated; 0 when missing.
  qint64 startMs() const;
  // The chunk's "kind"; "transcript" when missing.
  QString kind() const;
};

// The search chunks of each note, cached per note id while the note's fingerprint stays the
// same, and the stored vectors of those chunks. Process-wide, UI thread only.
class NoteIndex {
 public:
  // The keyword statistics of the unfiltered note corpus are cached under this key.
  static inline const QString kCacheKey = QStringLiteral("voice-notes");

  static QList<DocumentChunk> chunksFor(const Note& note);
  // Drops the note's chunks and the cached keyword statistics of all notes.
  static void invalidate(const QString& noteId);
  static QString fingerprint(const Note& note);

  // The vectors of a note count as current only when the text they were made from, and the
  // model that made them, match; this stamp is kept in a file beside the vectors.
  static QString vectorFingerprint(const QList<DocumentChunk>& chunks);
  static QString vectorStampPath(const QString& noteId);
  static std::optional<QString> storedVectorFingerprint(const QString& noteId);
  // Removes the note's vector file and its stamp.
  static void deleteVectors(const QString& noteId);

  static void clearForTesting();

 private:
  static QHash<QString, std::pair<QString, QList<DocumentChunk>>>& cache();
};

// Transcript windows of at most 1200 UTF-16 units, then the summary and the action items.
QList<DocumentChunk> buildNoteChunks(const Note& note);

// The notes, in order, in that category (exact match) and created at or after `since`.
QList<Note> filterNotes(const QList<Note>& notes, const std::optional<NoteTime>& since,
                        const std::optional<QString>& category = std::nullopt);

// "7d", "2w", "3m" before now, or an ISO date or date-time; none for no text. Throws
// NoteArgumentError on the argument "since" for anything else.
std::optional<NoteTime> parseSince(const std::optional<QString>& text, const QDateTime& now);

// The hits for a query, best first: hybrid ranking where current vectors exist, else keywords
// (and then only chunks that matched a query word).
QCoro::Task<QList<NoteHit>> searchNotes(std::optional<QString> category, QList<Note> notes, QString query,
                                        std::optional<NoteTime> since, int topK);

// Embeds the note's chunks when the stored vectors are missing or were made from other text.
// Never fails; callers start it without waiting.
QCoro::Task<> ensureNoteEmbeddings(Note note);

}  // namespace corvelle::app

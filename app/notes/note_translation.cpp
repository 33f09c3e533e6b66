/*
 * Translates a transcript through a text generator, several segments per call. translateSegments
 * derives a size limit from the model's context, lets batchSegments cut the segments into runs,
 * and sends each run that has text as one prompt. A reply passes through reasoning removal and a
 * length check before it becomes one segment of the result.
 */
#include "notes/note_translation.h"

#include "notes/note_actions.h"
#include "notes/note_chunking.h"
#include "notes/note_languages.h"

#include <algorithm>

namespace corvelle::app::note_translation {

QList<SegmentBatch> batchSegments(const QStringList& texts, qsizetype limit) {
  QList<SegmentBatch> batches;
  SegmentBatch batch;
  qsizetype running = 0;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    const qsizetype length = texts.at(i).size();
    // `running + length` is the length of the joined text, blanks included. With limit 10 and
    // three texts of 4, the second makes 5 + 4 = 9 and fits; the third makes 10 + 4 = 14 and opens
    // a new batch.
    if (batch.count > 0 && running + length > limit) {
      batches << batch;
      batch = {};
      running = 0;
    }
    if (batch.count == 0) batch.first = i;
    ++batch.count;
    running += length + 1;
  }
  if (batch.count > 0) batches << batch;
  return batches;
}

// The floor serves short sources: 30 units allow 200 rather than 180, while 50 allow 300.
qsizetype longestReply(qsizetype sourceLength) { return std::max<qsizetype>(6 * sourceLength, 200); }

QString buildTranscriptTranslationPrompt(const QString& sourceText, const QString& targetCode) {
  const auto language = noteLanguageByCode(targetCode);
  const QString target =
      language ? language->englishName + QStringLiteral(" (") + language->nativeName + u')' : targetCode;
  return QStringLiteral("Translate the following transcript of spoken words into ") + target +
         QStringLiteral(
             ". Keep the speaker's meaning and order. If a passage is in that language already, repeat it "
             "unchanged.\nWrite only the translation. No preamble, no notes, no explanation of what you "
             "did.\n\nTranscript:\n") +
         sourceText;
}

// The parameters are taken by value because the coroutine still uses them after a suspension, when
// a caller's objects may be gone.
QCoro::Task<QList<NoteSegment>> translateSegments(NoteGenerator generator, QString targetCode,
                                                  std::optional<qint64> contextSize, QList<NoteSegment> segments) {
  QList<NoteSegment> translated;
  if (segments.isEmpty()) co_return translated;
  const qsizetype limit =
      note_chunking::partSize(note_chunking::budgetChars(contextSize), note_chunking::kTranslationBatchFloor);
  QStringList texts;
  for (const NoteSegment& segment : segments) texts << segment.text;
  for (const SegmentBatch& batch : batchSegments(texts, limit)) {
    const QString source = texts.mid(batch.first, batch.count).join(u' ').trimmed();
    if (source.isEmpty()) continue;
    auto asking = generator(buildTranscriptTranslationPrompt(source, targetCode));
    const QString raw = co_await std::move(asking);
    const QString reply = note_actions::stripReasoning(raw).trimmed();
    // A rejected reply leaves a gap: its batch adds no segment, and the later batches still run.
    if (reply.isEmpty() || reply.size() > longestReply(source.size())) continue;
    NoteSegment line;
    line.startMs = segments.at(batch.first).startMs;
    line.text = reply;
    translated << line;
  }
  co_return translated;
}

}  // namespace corvelle::app::note_translation

#pragma once

#include "notes/note.h"
#include "notes/note_generator.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app::note_translation {

// A run of consecutive segments translated in one model call.
struct SegmentBatch {
  qsizetype first = 0;
  qsizetype count = 0;
  bool operator==(const SegmentBatch&) const = default;
};

// Consecutive runs whose texts, one more unit each, stay within `limit`; a segment never
// waits for the next batch when the current one is empty, so a long one is sent whole.
QList<SegmentBatch> batchSegments(const QStringList& texts, qsizetype limit);
// The longest reply kept for a source text: six times its length, at least 200; a longer
// one ran away and is dropped.
qsizetype longestReply(qsizetype sourceLength);

QString buildTranscriptTranslationPrompt(const QString& sourceText, const QString& targetCode);

// One translated segment per batch that came back, at the time of the batch's first
// segment; empty when nothing was translated. Batches go one after another; an error of the
// model call ends the whole translation.
QCoro::Task<QList<NoteSegment>> translateSegments(NoteGenerator generator, QString targetCode,
                                                  std::optional<qint64> contextSize, QList<NoteSegment> segments);

}  // namespace corvelle::app::note_translation

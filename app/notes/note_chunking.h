#pragma once

#include "notes/note_actions.h"
#include "notes/note_generator.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app::note_chunking {

// Characters of transcript one model call may carry: 6000 without a context size, else 4 a
// token for the context less 2048 tokens, or the size itself for a context of 2048 or less.
qsizetype budgetChars(std::optional<qint64> contextSize);
// round(0.8 × budget) within floor … budget; the floor drops to the budget when the budget
// is the smaller one. Actions use a floor of 500, translation batches one of 200.
qsizetype partSize(qsizetype budget, qsizetype floor);
inline constexpr qsizetype kActionPartFloor = 500;
inline constexpr qsizetype kTranslationBatchFloor = 200;

// Whole words joined by single blanks, each part within the budget; a word at least as long
// as the budget becomes a part of its own and is never cut.
QStringList chunkTranscript(const QString& text, qsizetype budget);

// The action's result, "" when the model gave nothing. A transcript within one part takes
// one call. A longer one is mapped part by part; while the joined partial results are still
// longer than a part they are cut and mapped again, then reduced in one last call.
QCoro::Task<QString> runAction(NoteGenerator generator, NoteActionKind kind, std::optional<QString> languageCode,
                               std::optional<qint64> contextSize, QString transcript);

}  // namespace corvelle::app::note_chunking

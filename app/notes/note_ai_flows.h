#pragma once

#include "notes/note.h"
#include "notes/note_actions.h"
#include "notes/note_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// How an AI flow on one note ended. The screen shows `message` when it is not empty and
// takes `note` when there is one; the note is already written by then.
struct NoteAiOutcome {
  std::optional<Note> note;
  QString message;
};

// The AI flows of the note detail screen without the screen: the checks before the model
// is asked, the model calls, the storage rules and the texts to show. The screen keeps its
// busy marker and drops the outcome's display when it was closed meanwhile.
namespace note_ai_flows {

// The result stored under the kind and language (an existing entry keeps its place); the
// note's output language becomes the language when it had none.
Note withActionResult(const Note& note, NoteActionKind kind, const std::optional<QString>& language,
                      const QString& text);
// The answer in front of the earlier ones.
Note withAnswer(const Note& note, const QString& question, const QString& answer, const NoteTime& at);
// The translation into the language, replacing an earlier one into it.
Note withTranslation(const Note& note, const QString& language, const QList<NoteSegment>& lines);

// Runs an action on the note's transcript and logs its analytics outcome.
QCoro::Task<NoteAiOutcome> runAction(NoteStore store, Note note, NoteActionKind kind, std::optional<QString> language);
// Answers a question (already trimmed; an empty one does nothing) from the whole transcript.
QCoro::Task<NoteAiOutcome> ask(NoteStore store, Note note, QString question, std::optional<QString> language);
// Translates the original segments into the language.
QCoro::Task<NoteAiOutcome> translate(NoteStore store, Note note, std::optional<QString> language);

}  // namespace note_ai_flows

}  // namespace corvelle::app

/*
 * Runs the AI features of a note: deriving a result, answering a question and translating the
 * segments. Each flow checks its input, awaits a generator from NoteGeneratorFactory, awaits the
 * generated text, merges it into a copy of the note through one of the with... functions and
 * writes that copy to the store. Standard exceptions raised once the generator is requested end as
 * a message in the returned outcome. An outcome therefore carries the written note, a message to
 * show, or neither when there was nothing to do.
 */
#include "notes/note_ai_flows.h"

#include "l10n/localization.h"
#include "notes/note_chunking.h"
#include "notes/note_generator.h"
#include "notes/note_translation.h"
#include "telemetry/firebase_analytics_manager.h"

#include <exception>

namespace corvelle::app::note_ai_flows {

namespace {

const AppLocalizations& flowTexts() { return AppLocalizations::current(); }

// what() is read as UTF-8, the encoding in which NoteError keeps its message.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Called by runAction alone; questions and translations are not reported here. The kind goes out
// under the same key that stores its result.
void logAction(NoteActionKind kind, const char* outcome) {
  FirebaseAnalyticsManager::instance().logVoiceNoteAction(noteActionStorageKey(kind), QString::fromLatin1(outcome));
}

}  // namespace

Note withActionResult(const Note& note, NoteActionKind kind, const std::optional<QString>& language,
                      const QString& text) {
  NoteChanges changes;
  // NoteChanges replaces the whole map, so the existing results are copied first and the new one
  // set among them. A result for the same kind and language is overwritten in place.
  NoteActions actions = note.actions;
  actions.set(formatActionKey(noteActionStorageKey(kind), language), text);
  changes.actions = actions;
  // The first result made in a language fixes the note's output language. If a note has none, a
  // Spanish summary sets "es"; a later German one adds "summary@de" and leaves "es" as it is.
  if (!note.outputLanguage && language) changes.outputLanguage = *language;
  return note.copyWith(changes);
}

Note withAnswer(const Note& note, const QString& question, const QString& answer, const NoteTime& at) {
  QList<NoteQa> qa = note.qa;
  // Prepended because the list is kept newest first.
  qa.prepend(NoteQa{question, answer, at});
  NoteChanges changes;
  changes.qa = qa;
  return note.copyWith(changes);
}

Note withTranslation(const Note& note, const QString& language, const QList<NoteSegment>& lines) {
  NoteTranslations translations = note.translations;
  translations.set(language, lines);
  NoteChanges changes;
  changes.translations = translations;
  return note.copyWith(changes);
}

// The parameters are taken by value so that they live in the coroutine's frame; a reference could
// dangle once the caller moves on while an await is pending.
QCoro::Task<NoteAiOutcome> runAction(NoteStore store, Note note, NoteActionKind kind, std::optional<QString> language) {
  NoteAiOutcome outcome;
  const QString transcript = note.transcript();
  if (transcript.isEmpty()) {
    outcome.message = flowTexts().notesAiNoTranscriptForAction();
    co_return outcome;
  }
  try {
    auto creating = NoteGeneratorFactory::create();
    NoteGenerator generator = co_await std::move(creating);
    // The generator is moved into the chunking step, which may call it for parts of a long
    // transcript, and must not be used here afterwards.
    auto running = note_chunking::runAction(std::move(generator), kind, language,
                                            NoteGeneratorFactory::loadedContextSize(), transcript);
    const QString result = co_await std::move(running);
    // Trimming serves only this test; the result is stored as it was returned.
    if (result.trimmed().isEmpty()) {
      logAction(kind, "empty");
      outcome.message = flowTexts().notesAiActionEmpty();
      co_return outcome;
    }
    logAction(kind, "success");
    outcome.note = store.write(withActionResult(note, kind, language, result));
  } catch (const NoteGeneratorUnavailable& unavailable) {
    logAction(kind, "unavailable");
    outcome.message = unavailable.message();
  } catch (const std::exception& error) {
    logAction(kind, "error");
    outcome.message = flowTexts().notesAiActionFailed(errorText(error));
  }
  co_return outcome;
}

QCoro::Task<NoteAiOutcome> ask(NoteStore store, Note note, QString question, std::optional<QString> language) {
  NoteAiOutcome outcome;
  // An empty question ends quietly, with neither note nor message.
  if (question.isEmpty()) co_return outcome;
  const QString transcript = note.transcript();
  if (transcript.isEmpty()) {
    outcome.message = flowTexts().notesAiNoTranscriptForQuestion();
    co_return outcome;
  }
  try {
    auto creating = NoteGeneratorFactory::create();
    NoteGenerator generator = co_await std::move(creating);
    // The whole transcript goes into a single prompt; unlike runAction, nothing is split to fit
    // the context size.
    auto asking = generator(note_actions::buildAskPrompt(question, transcript, language));
    const QString reply = co_await std::move(asking);
    const QString answer = note_actions::stripReasoning(reply);
    // Tested after the reasoning is removed, so a reply that held only reasoning counts as empty
    // and is not saved.
    if (answer.isEmpty()) {
      outcome.message = flowTexts().notesAiQuestionEmpty();
      co_return outcome;
    }
    outcome.note = store.write(withAnswer(note, question, answer, NoteTime::local(QDateTime::currentDateTime())));
  } catch (const NoteGeneratorUnavailable& unavailable) {
    outcome.message = unavailable.message();
  } catch (const std::exception& error) {
    outcome.message = flowTexts().notesAiQuestionFailed(errorText(error));
  }
  co_return outcome;
}

QCoro::Task<NoteAiOutcome> translate(NoteStore store, Note note, std::optional<QString> language) {
  NoteAiOutcome outcome;
  if (!language) {
    outcome.message = flowTexts().noteNoLanguageSelected();
    co_return outcome;
  }
  // A note without text has nothing to translate and returns an empty outcome, where the other two
  // flows give a message for it.
  if (note.transcript().isEmpty()) co_return outcome;
  try {
    auto creating = NoteGeneratorFactory::create();
    NoteGenerator generator = co_await std::move(creating);
    auto translating = note_translation::translateSegments(std::move(generator), *language,
                                                           NoteGeneratorFactory::loadedContextSize(), note.segments);
    const QList<NoteSegment> lines = co_await std::move(translating);
    // An empty list means failure here. Returning before the write keeps any translation already
    // stored for this language from being replaced by nothing.
    if (lines.isEmpty()) {
      outcome.message = flowTexts().noteTranslationFailed();
      co_return outcome;
    }
    outcome.note = store.write(withTranslation(note, *language, lines));
  } catch (const NoteGeneratorUnavailable& unavailable) {
    outcome.message = unavailable.message();
  } catch (const std::exception& error) {
    outcome.message = flowTexts().noteTranslationFailed() + u' ' + errorText(error);
  }
  co_return outcome;
}

}  // namespace corvelle::app::note_ai_flows

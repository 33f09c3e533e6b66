/*
 * Holds one note for the detail screen and carries out its edits and model flows. Quick edits
 * build a changed copy and pass it to store(). The longer flows share one path: refuse while
 * another is busy, check what they need, copy it, set the busy marker, await the service, lay the
 * result over the note as read again from the store, write it and clear the marker. Once such a
 * flow has been suspended the model may be gone, so from then on it is reached only through a
 * QPointer.
 */
#include "notes/note_detail_model.h"

#include "l10n/localization.h"
#include "notes/note_languages.h"
#include "notes/note_store.h"
#include "notes/transcription/engine_labels.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QPointer>

#include <exception>

namespace corvelle::app {

namespace {

const AppLocalizations& l10n() { return AppLocalizations::current(); }

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

bool isNoteLanguage(const QString& code) { return noteLanguageByCode(code).has_value(); }

// Called by transcribe and runAction only; the other flows log nothing here.
void logAction(const QString& action, const char* outcome) {
  FirebaseAnalyticsManager::instance().logVoiceNoteAction(action, QString::fromLatin1(outcome));
}

}  // namespace

NoteDetailServices& NoteDetailServices::current() {
  // Created on first use and handed out by reference so that start-up can fill it in. A model
  // takes its own copy when constructed, so later changes here do not reach a model that already
  // exists.
  static NoteDetailServices services;
  return services;
}

NoteDetailModel::NoteDetailModel(Note note, NoteDetailServices services, QObject* parent)
    : QObject(parent), _note(std::move(note)), _services(std::move(services)) {
  // Reads _note because the parameter has been moved from. A locale name such as "pt_BR" is cut at
  // the underscore to "pt".
  _outputLanguage =
      resolveOutputLanguage(_note, Localization::instance().locale().name().section(QLatin1Char('_'), 0, 0));
}

QString NoteDetailModel::resolveOutputLanguage(const Note& note, const QString& interfaceLanguage) {
  // A stored code that is not a note language is passed over and the next source is tried, so an
  // outdated value cannot become the output language.
  if (note.outputLanguage && isNoteLanguage(*note.outputLanguage)) return *note.outputLanguage;
  if (isNoteLanguage(interfaceLanguage)) return interfaceLanguage;
  const QString last = TranslationManager::getLastTargetLanguage();
  if (isNoteLanguage(last)) return last;
  return QStringLiteral("en");
}

// Changes the display only; nothing is written to the note.
void NoteDetailModel::setViewLanguage(const std::optional<QString>& code) {
  _viewLanguage = code;
  Q_EMIT changed();
}

QList<NoteSegment> NoteDetailModel::shownSegments() const {
  if (_viewLanguage) {
    // A language without a stored translation shows the original segments instead of an empty
    // transcript.
    if (const auto* translated = _note.translations.find(*_viewLanguage)) return *translated;
  }
  return _note.segments;
}

QString NoteDetailModel::engineLabel() const {
  return _services.engineLabel ? _services.engineLabel(_note.engineId) : noteEngineLabel(_note.engineId);
}

// The note as stored now, or none when it was deleted while a flow ran: a late result must not
// bring it back, nor undo what was saved meanwhile (a rename, a deleted recording).
std::optional<Note> NoteDetailModel::stillStored(const QString& id) { return NoteStore::documents().read(id); }

// _note is replaced only after the write has returned, so a failed write leaves the shown note as
// it was. The note shown is the one write() gave back, not the one passed in.
std::optional<QString> NoteDetailModel::store(const Note& note) {
  try {
    const Note written = NoteStore::documents().write(note);
    _note = written;
    Q_EMIT changed();
    return std::nullopt;
  } catch (const std::exception& e) {
    return errorText(e);
  }
}

void NoteDetailModel::setBusy(const std::optional<QString>& busy) {
  _busy = busy;
  Q_EMIT changed();
}

QString NoteDetailModel::rename(const QString& title, const std::optional<QString>& category) {
  const QString trimmed = title.trimmed();
  // A blank title is ignored without a message and the old one stays.
  if (trimmed.isEmpty()) return {};
  NoteChanges changes;
  changes.title = trimmed;
  changes.titleSource = TitleSource::User;
  if (category)
    changes.category = category;
  else
    changes.clearCategory = true;
  if (auto failed = store(_note.copyWith(changes))) return l10n().noteDetailSaveFailed(*failed);
  return {};
}

QString NoteDetailModel::chooseOutputLanguage(const QString& code) {
  NoteChanges changes;
  changes.outputLanguage = code;
  if (auto failed = store(_note.copyWith(changes))) return l10n().noteDetailSaveFailed(*failed);
  // Set only after the save succeeded. store() has already sent changed() with the old language
  // still in place, so a second signal is needed for the new one.
  _outputLanguage = code;
  Q_EMIT changed();
  return {};
}

QString NoteDetailModel::removeAnswer(const NoteQa& answer) {
  QList<NoteQa> kept;
  // Compares by value, so every entry equal to the answer goes, and the rest keep their order.
  for (const NoteQa& qa : _note.qa)
    if (!(qa == answer)) kept << qa;
  NoteChanges changes;
  changes.qa = kept;
  if (auto failed = store(_note.copyWith(changes))) return l10n().noteDetailSaveFailed(*failed);
  return {};
}

std::pair<QString, QString> NoteDetailModel::copyTranscript() const {
  return {_note.transcript(), l10n().noteDetailCopied()};
}

QString NoteDetailModel::deleteAudio() {
  try {
    NoteStore::documents().deleteAudio(_note.id);
  } catch (const std::exception& e) {
    // Show what is on disk now: the recording may be gone although the rewrite failed.
    try {
      if (auto reread = NoteStore::documents().read(_note.id)) _note = *reread;
    } catch (const std::exception&) {
      // The sidecar cannot be read either: keep the note as shown.
    }
    Q_EMIT changed();
    return l10n().noteDetailDeleteAudioFailed(errorText(e));
  }
  NoteChanges changes;
  changes.clearAudioPath = true;
  _note = _note.copyWith(changes);
  // Sent before changed(), so a directly connected screen lets go of its player before it
  // refreshes.
  Q_EMIT audioGone();
  Q_EMIT changed();
  return l10n().noteDetailAudioDeleted();
}

std::pair<bool, QString> NoteDetailModel::deleteNote() {
  try {
    NoteStore::documents().deleteNote(_note.id);
    // _note still holds the title in memory after the files are gone, so the message can name it.
    return {true, l10n().notesDeleted(_note.title)};
  } catch (const std::exception& e) {
    return {false, l10n().notesListDeleteFailed(errorText(e))};
  }
}

QCoro::Task<QString> NoteDetailModel::transcribe() {
  // The checks run before the busy marker is set, so an early return has nothing to clear. A call
  // during another flow ends with no message.
  if (_busy) co_return QString();
  if (!_note.audioPath) co_return l10n().noteDetailNoAudio();
  const std::optional<QString> engine = _services.resolveEngine ? _services.resolveEngine() : std::nullopt;
  if (!engine || !_services.transcribe) co_return l10n().noteDetailNoEngine();
  // Becomes null if the model is destroyed during the await; from there on a plain member access
  // would touch freed memory.
  QPointer<NoteDetailModel> self(this);
  const Note before = _note;
  // The copy lives in the coroutine's frame and keeps the service functions, and whatever they
  // captured, alive until the flow ends, even without the model.
  const NoteDetailServices services = _services;
  setBusy(QStringLiteral("transcribe"));
  QString message;
  try {
    auto run = services.transcribe(*before.audioPath);
    const auto [segments, engineId] = co_await std::move(run);
    // An empty result writes nothing, so an earlier transcript survives a run that found no
    // speech.
    if (segments.isEmpty()) {
      logAction(QStringLiteral("transcribe"), "empty");
      message = l10n().noteDetailNoSpeech();
    } else {
      // Logged before the note is looked up, so a run whose note was deleted meanwhile still
      // counts as a success. runAction logs its success only when the note is still there.
      logAction(QStringLiteral("transcribe"), "success");
      NoteChanges changes;
      changes.segments = segments;
      changes.engineId = engineId;
      // Written even when the screen closed meanwhile, over the note as it is on disk now.
      if (const auto base = stillStored(before.id)) {
        Note updated = base->copyWith(changes);
        // Runs after the new segments are in the copy, so the title is made from them and both are
        // saved in one write.
        if (services.retitle) updated = services.retitle(updated);
        const Note written = NoteStore::documents().write(updated);
        if (self) {
          self->_note = written;
          Q_EMIT self->changed();
        }
        message = l10n().noteDetailTranscribed();
      }
    }
  } catch (const std::exception& e) {
    logAction(QStringLiteral("transcribe"), "error");
    message = l10n().noteDetailTranscribeFailed(errorText(e));
  }
  // Reached after a result and after a caught error alike; without it every later flow would
  // return at its busy check.
  if (self) self->setBusy(std::nullopt);
  co_return message;
}

QCoro::Task<QString> NoteDetailModel::renameWithAi() {
  if (_busy) co_return QString();
  if (!hasTranscript()) co_return l10n().noteDetailRenameNoTranscript();
  if (!_services.name) co_return l10n().noteDetailUnavailable();
  QPointer<NoteDetailModel> self(this);
  const Note before = _note;
  const NoteDetailServices services = _services;
  const QString language = _outputLanguage;
  setBusy(QStringLiteral("rename"));
  QString message;
  try {
    auto naming = services.name(before.transcript(), language);
    const auto [category, title] = co_await std::move(naming);
    // Without a usable title nothing is saved, not even a category that came with it.
    if (!title || title->trimmed().isEmpty()) {
      message = l10n().noteDetailRenameNoName();
    } else {
      NoteChanges changes;
      changes.title = *title;
      changes.titleSource = TitleSource::Ai;
      if (category) changes.category = category;
      if (const auto base = stillStored(before.id)) {
        const Note written = NoteStore::documents().write(base->copyWith(changes));
        if (self) {
          self->_note = written;
          Q_EMIT self->changed();
        }
        message = l10n().noteDetailRenamed();
      }
    }
  } catch (const NoteServiceUnavailable& e) {
    message = errorText(e);
  } catch (const std::exception& e) {
    message = l10n().noteDetailRenameFailed(errorText(e));
  }
  if (self) self->setBusy(std::nullopt);
  co_return message;
}

QCoro::Task<QString> NoteDetailModel::runAction(QString kind) {
  if (_busy) co_return QString();
  if (!hasTranscript()) co_return l10n().noteDetailActionNoTranscript();
  if (!_services.runAction) co_return l10n().noteDetailUnavailable();
  QPointer<NoteDetailModel> self(this);
  const Note before = _note;
  const NoteDetailServices services = _services;
  const QString language = _outputLanguage;
  // The kind serves as busy marker, analytics name and part of the storage key alike.
  setBusy(kind);
  QString message;
  try {
    auto running = services.runAction(kind, language, before.transcript());
    const QString result = co_await std::move(running);
    if (result.trimmed().isEmpty()) {
      logAction(kind, "empty");
      message = l10n().noteDetailActionEmpty();
    } else if (const auto base = stillStored(before.id)) {
      logAction(kind, "success");
      // The note as it is now: a manual rename meanwhile is kept.
      NoteActions actions = base->actions;
      // The key holds kind and language together, so a summary in one language does not replace
      // the summary in another.
      actions.set(formatActionKey(kind, language), result);
      NoteChanges changes;
      changes.actions = actions;
      // Checked on the note just read, not on the copy from the start, so a language chosen while
      // the model was working is not overwritten.
      if (!base->outputLanguage) changes.outputLanguage = language;
      const Note written = NoteStore::documents().write(base->copyWith(changes));
      if (self) {
        self->_note = written;
        Q_EMIT self->changed();
      }
    }
  } catch (const NoteServiceUnavailable& e) {
    logAction(kind, "unavailable");
    message = errorText(e);
  } catch (const std::exception& e) {
    logAction(kind, "error");
    message = l10n().noteDetailActionFailed(errorText(e));
  }
  if (self) self->setBusy(std::nullopt);
  co_return message;
}

QCoro::Task<QString> NoteDetailModel::ask(QString question) {
  // Trimmed before the check, so a question made of blanks counts as empty.
  question = question.trimmed();
  if (_busy || question.isEmpty()) co_return QString();
  if (!hasTranscript()) co_return l10n().noteDetailAskNoTranscript();
  if (!_services.ask) co_return l10n().noteDetailUnavailable();
  QPointer<NoteDetailModel> self(this);
  const Note before = _note;
  const NoteDetailServices services = _services;
  const QString language = _outputLanguage;
  setBusy(QStringLiteral("ask"));
  QString message;
  try {
    auto asking = services.ask(question, before.transcript(), language);
    const QString answer = (co_await std::move(asking)).trimmed();
    if (answer.isEmpty()) {
      message = l10n().noteDetailAskEmpty();
    } else if (const auto base = stillStored(before.id)) {
      QList<NoteQa> qa = base->qa;
      // Newest first, stamped with the time the answer arrived. The list comes from the stored
      // note, so an answer removed during the wait stays removed.
      qa.prepend(NoteQa{question, answer, NoteTime::local(QDateTime::currentDateTime())});
      NoteChanges changes;
      changes.qa = qa;
      const Note written = NoteStore::documents().write(base->copyWith(changes));
      if (self) {
        self->_note = written;
        Q_EMIT self->changed();
      }
    }
  } catch (const NoteServiceUnavailable& e) {
    message = errorText(e);
  } catch (const std::exception& e) {
    message = l10n().noteDetailAskFailed(errorText(e));
  }
  if (self) self->setBusy(std::nullopt);
  co_return message;
}

QCoro::Task<QString> NoteDetailModel::translate() {
  if (_busy) co_return QString();
  if (_outputLanguage.isEmpty()) co_return l10n().noteNoLanguageSelected();
  // Ends without a message, unlike the other flows that need a transcript.
  if (!hasTranscript()) co_return QString();
  if (!_services.translate) co_return l10n().noteDetailUnavailable();
  QPointer<NoteDetailModel> self(this);
  const Note before = _note;
  const NoteDetailServices services = _services;
  // Fixed at the start, so the result is stored under the language it was made in even if another
  // one is chosen during the wait.
  const QString language = _outputLanguage;
  setBusy(QStringLiteral("translate"));
  QString message;
  try {
    auto translating = services.translate(before.segments, language);
    const QList<NoteSegment> translated = co_await std::move(translating);
    if (translated.isEmpty()) {
      message = l10n().noteTranslationFailed();
    } else if (const auto base = stillStored(before.id)) {
      NoteTranslations translations = base->translations;
      translations.set(language, translated);
      NoteChanges changes;
      changes.translations = translations;
      const Note written = NoteStore::documents().write(base->copyWith(changes));
      if (self) {
        self->_note = written;
        // Set before the signal, so a single refresh shows the new translation and switches to it.
        self->_viewLanguage = language;
        Q_EMIT self->changed();
      }
    }
  } catch (const NoteServiceUnavailable& e) {
    message = errorText(e);
  } catch (const std::exception& e) {
    message = l10n().noteTranslationFailed() + QLatin1Char(' ') + errorText(e);
  }
  if (self) self->setBusy(std::nullopt);
  co_return message;
}

// Takes no busy marker, so it can run beside another flow and does not lock the screen.
QCoro::Task<> NoteDetailModel::loadActiveModel() {
  if (!_services.describeActiveModel) co_return;
  QPointer<NoteDetailModel> self(this);
  auto describing = _services.describeActiveModel();
  const QString label = co_await std::move(describing);
  // There is no result to save here, so a vanished model simply ends the flow.
  if (!self) co_return;
  self->_activeModel = label;
  Q_EMIT self->changed();
}

}  // namespace corvelle::app

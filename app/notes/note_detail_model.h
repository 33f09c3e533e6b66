#pragma once

#include "notes/note.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvelle::app {

// A service the note flows need cannot serve now (no model loaded, no server chosen); its
// message is shown as it is.
class NoteServiceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the note detail screen asks of transcription and of the active model. Each is set by
// the start-up wiring; an unset one counts as unavailable.
struct NoteDetailServices {
  // The engine a transcription would use now, or none when no engine can run.
  std::function<std::optional<QString>()> resolveEngine;
  // The segments of the recording and the id of the engine that made them.
  std::function<QCoro::Task<std::pair<QList<NoteSegment>, QString>>(QString audioPath)> transcribe;
  // A title the person did not type, made again from the new transcript.
  std::function<Note(const Note&)> retitle;
  // The result of an AI action ("summary", "action_items", "key_points") in a language; empty
  // when the model gave nothing. Throws NoteServiceUnavailable or another error.
  std::function<QCoro::Task<QString>(QString kind, QString language, QString transcript)> runAction;
  std::function<QCoro::Task<QString>(QString question, QString transcript, QString language)> ask;
  std::function<QCoro::Task<QList<NoteSegment>>(QList<NoteSegment> segments, QString language)> translate;
  // The model's name for a transcript: category and title, each possibly none.
  std::function<QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>>(QString transcript,
                                                                                       QString language)>
      name;
  // Where the AI actions run; never fails.
  std::function<QCoro::Task<QString>()> describeActiveModel;
  std::function<QString(const QString& engineId)> engineLabel;

  // The services of this build, as the start-up wiring set them.
  static NoteDetailServices& current();
};

// The state and flows of the note detail screen. Every change is written to the note's files
// first and then shown. A flow that finishes after the model is gone still writes its result.
// UI thread only.
class NoteDetailModel : public QObject {
  Q_OBJECT
 public:
  NoteDetailModel(Note note, NoteDetailServices services = NoteDetailServices::current(), QObject* parent = nullptr);

  const Note& note() const { return _note; }
  const NoteDetailServices& services() const { return _services; }
  // The running model flow: "summary", "action_items", "key_points", "ask", "translate",
  // "transcribe" or "rename".
  std::optional<QString> busy() const { return _busy; }
  bool hasTranscript() const { return !_note.transcript().isEmpty(); }
  bool locked() const { return _busy.has_value() || !hasTranscript(); }
  QString outputLanguage() const { return _outputLanguage; }
  std::optional<QString> viewLanguage() const { return _viewLanguage; }
  void setViewLanguage(const std::optional<QString>& code);
  std::optional<QString> activeModel() const { return _activeModel; }
  // The segments the transcript shows: the translation chosen, else the original.
  QList<NoteSegment> shownSegments() const;
  QString engineLabel() const;

  // The note's own output language, else the interface's, else the last translation target,
  // else English; each only when it is a note language.
  static QString resolveOutputLanguage(const Note& note, const QString& interfaceLanguage);

  // Each flow answers the message to show, or an empty text for none.
  QString rename(const QString& title, const std::optional<QString>& category);
  QString chooseOutputLanguage(const QString& code);
  QString removeAnswer(const NoteQa& answer);
  // The transcript text for the clipboard and the message saying so.
  std::pair<QString, QString> copyTranscript() const;
  // Deletes the recording only; the transcript stays.
  QString deleteAudio();
  // Deletes the note's files; true when they are gone and the screen may close.
  std::pair<bool, QString> deleteNote();

  QCoro::Task<QString> transcribe();
  QCoro::Task<QString> renameWithAi();
  QCoro::Task<QString> runAction(QString kind);
  QCoro::Task<QString> ask(QString question);
  QCoro::Task<QString> translate();
  // Fetches the active-model label once; changed() follows.
  QCoro::Task<> loadActiveModel();

 Q_SIGNALS:
  void changed();
  // The recording was deleted: the screen drops its player.
  void audioGone();

 private:
  // Writes the note, then shows it; the error's text when the write failed.
  std::optional<QString> store(const Note& note);
  static std::optional<Note> stillStored(const QString& id);
  void setBusy(const std::optional<QString>& busy);

  Note _note;
  NoteDetailServices _services;
  std::optional<QString> _busy;
  QString _outputLanguage;
  std::optional<QString> _viewLanguage;
  std::optional<QString> _activeModel;
};

}  // namespace corvelle::app

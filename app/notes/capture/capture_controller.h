#pragma once

#include "notes/capture/note_recorder.h"
#include "notes/note.h"
#include "notes/note_store.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace corvelle::app {

class SpeechRecognizer;

enum class CaptureState { Idle, Recording, Stopping, Saved, Denied };

// The recording of one note: start, stop (which writes the note without a transcript) and
// discard. Notifies changed() on every change of state. UI thread only.
class CaptureController : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<QDateTime()>;

  // `engineId` is the live engine chosen at set-up; it is only held (nothing is recognised
  // while recording). The recorder stays the caller's.
  CaptureController(NoteRecorder* recorder, QString engineId, NoteStore store, QObject* parent = nullptr);

  void setClock(Clock clock) { _clock = std::move(clock); }
  // Words heard while recording become the live text and the note's segments, one per
  // utterance; none keeps the recording silent until its file is transcribed.
  void setLiveRecognizer(SpeechRecognizer* recognizer) { _live = recognizer; }

  CaptureState state() const { return _state; }
  std::optional<QString> noteId() const { return _noteId; }
  std::optional<QDateTime> startTime() const { return _startTime; }
  const QList<NoteSegment>& segments() const { return _segments; }
  QString engineId() const { return _engineId; }

  // Starts a recording; nothing while recording; state Denied without microphone
  // permission. Errors of the recorder or the store reach the caller.
  void start();
  // Ends the recording and writes the note (the live segments, if any, with engine
  // "platform_stt", else engine "none"; the title from the live text or the time):
  // the note, or none when nothing was recording. A failed write reaches the caller and
  // leaves the state Stopping with the start time and id kept.
  std::optional<Note> stop();
  // Throws the recording away; no note is written.
  void cancel();
  // Leaving the app saves a running recording.
  void onBackgrounded();
  // Drops every listener; the recorder is not touched.
  void dispose();

  // Zero without a start time.
  qint64 elapsedMs() const;
  QString liveText() const;

  // The automatic title: the first six words of `text`, cut to 57 characters and "..." when
  // longer than 60; without words, "Recording " and the start time to the minute.
  static QString titleFrom(const QString& text, const QDateTime& start);
  // MM:SS, minutes at least two digits and not wrapped at 60.
  static QString clockText(qint64 elapsedMs);

 Q_SIGNALS:
  void changed();

 private:
  void setState(CaptureState state);
  void listenLive();
  void endLive();

  QPointer<NoteRecorder> _recorder;
  QString _engineId;
  NoteStore _store;
  Clock _clock;
  CaptureState _state = CaptureState::Idle;
  QList<NoteSegment> _segments;
  std::optional<QString> _noteId;
  std::optional<QDateTime> _startTime;
  SpeechRecognizer* _live = nullptr;
  quint64 _liveRun = 0;     // results of an earlier utterance or recording are dropped
  qint64 _utteranceMs = 0;  // where the utterance being heard began
  QString _pending;         // its words so far
};

}  // namespace corvelle::app

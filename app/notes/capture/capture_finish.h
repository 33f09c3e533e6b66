#pragma once

#include "notes/capture/note_recorder.h"
#include "notes/note.h"
#include "notes/note_store.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

// What a transcription of a recording gave: its segments (none when nothing was heard or it
// failed) and the id of the engine that made them.
struct CaptureTranscript {
  QList<NoteSegment> segments;
  QString engineId;
};

// The services a capture uses. The app's own are filled in by withAppServices(); tests give
// their own.
struct CaptureServices {
  // The live engine chosen when the capture screen opens, none when speech recognition is
  // unavailable.
  std::function<std::optional<QString>()> selectEngine;
  // The recorder the screen records with; without one, the system microphone.
  std::function<std::unique_ptr<NoteRecorder>()> makeRecorder;
  // The speech engine that would transcribe the note, none when no speech model is
  // downloaded and no loaded chat model accepts audio.
  std::function<QCoro::Task<std::optional<QString>>()> resolveModel;
  // Transcribes a WAV file (an empty path when the note has no audio).
  std::function<QCoro::Task<CaptureTranscript>(QString audioPath)> transcribe;
  // Gives a transcribed note its automatic title.
  std::function<Note(const Note&)> retitle;
  // The longest recording, in minutes.
  std::function<int()> maxMinutes;
  // The recorded-note analytics event: duration in whole seconds and outcome.
  std::function<void(qint64, const QString&)> logRecorded;
};

enum class CaptureOutcome { NoSpeechModel, NoSpeech, Transcribed, Failed };

// After a recording was saved: finds a model, transcribes the audio and, when there was
// speech, writes the note again with the transcript, the engine's id and a new automatic
// title (a title the person typed stays). `transcribing` is called just before the
// transcription starts. A transcription that failed (a model that did not load) is Failed
// with its reason in `failure`. A failure to write passes to the caller.
QCoro::Task<CaptureOutcome> finishCapture(Note note, CaptureServices services, NoteStore store,
                                          std::function<void()> transcribing = {},
                                          std::shared_ptr<QString> failure = {});

// `given` with every service it leaves unset taken from the app: the transcription registry's
// engine, the speech models in the documents folder and the file transcriber, the automatic
// titles, the notes' maximum length and the analytics event.
CaptureServices withAppServices(CaptureServices given);

}  // namespace corvelle::app

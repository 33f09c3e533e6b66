#include "notes/capture/capture_finish.h"

#include "notes/capture/capture_controller.h"

#include <QDebug>

namespace corvelle::app {

Note retitleFromTranscriptWords(const Note& note) {
  const QString transcript = note.transcript();
  if (note.titleSource == TitleSource::User || transcript.isEmpty()) return note;
  NoteChanges changes;
  changes.title = CaptureController::titleFrom(transcript, note.createdAt.time.toLocalTime());
  changes.titleSource = TitleSource::Auto;
  return note.copyWith(changes);
}

QCoro::Task<CaptureOutcome> finishCapture(Note note, CaptureServices services, NoteStore store,
                                          std::function<void()> transcribing) {
  const qint64 seconds = note.durationMs / 1000;
  auto log = [&services, seconds](const QString& outcome) {
    if (services.logRecorded) services.logRecorded(seconds, outcome);
  };

  std::optional<QString> model;
  if (services.resolveModel) {
    auto resolving = services.resolveModel();
    model = co_await std::move(resolving);
  }
  if (!model || !services.transcribe) {
    log(QStringLiteral("no_speech_model"));
    co_return CaptureOutcome::NoSpeechModel;
  }

  if (transcribing) transcribing();
  const QString audio = note.audioPath.value_or(QString());
  CaptureTranscript transcript;
  try {
    auto running = services.transcribe(audio);
    transcript = co_await std::move(running);
  } catch (const std::exception& e) {
    // A failed transcription leaves the note as saved; it can be transcribed again later.
    qWarning().noquote() << "transcribing" << note.id << "failed:" << e.what();
  }

  if (transcript.segments.isEmpty()) {
    log(QStringLiteral("no_speech"));
    co_return CaptureOutcome::NoSpeech;
  }
  log(QStringLiteral("transcribed"));

  NoteChanges changes;
  changes.segments = transcript.segments;
  changes.engineId = transcript.engineId;
  Note transcribed = note.copyWith(changes);
  transcribed = services.retitle ? services.retitle(transcribed) : retitleFromTranscriptWords(transcribed);
  store.write(transcribed);
  co_return CaptureOutcome::Transcribed;
}

}  // namespace corvelle::app

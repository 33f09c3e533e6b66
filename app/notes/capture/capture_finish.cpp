/*
 * Turns a saved recording into a transcribed note, reaching the speech model, transcriber, title
 * maker and analytics through replaceable functions. withAppServices() supplies the app's own
 * versions, and finishCapture() uses them in order: find a model, transcribe, retitle, store. Each
 * outcome is logged before it is returned. The store is written only on the way to Transcribed, so
 * the other three outcomes leave the stored note as it was.
 */
#include "notes/capture/capture_finish.h"

#include "notes/capture/record_recorder.h"
#include "notes/note_naming.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/transcription_engine.h"
#include "platform/app_paths.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

namespace corvelle::app {

// Fills only the functions left empty, so a caller can replace one and keep the app's defaults for
// the rest. The defaults look up their singletons and folders when called, not here.
CaptureServices withAppServices(CaptureServices given) {
  if (!given.selectEngine)
    given.selectEngine = []() -> std::optional<QString> {
      const auto engine = TranscriptionRegistry::instance().select();
      return engine ? std::optional<QString>(engine->id()) : std::nullopt;
    };
  if (!given.makeRecorder) given.makeRecorder = [] { return std::unique_ptr<NoteRecorder>(new RecordRecorder()); };
  if (!given.resolveModel)
    given.resolveModel = []() -> QCoro::Task<std::optional<QString>> {
      co_return FileTranscriber::resolveModel(AsrModelStore(platform::AppPaths::documentsDir()).downloadedIds());
    };
  if (!given.transcribe)
    given.transcribe = [](QString audioPath) -> QCoro::Task<CaptureTranscript> {
      auto running = FileTranscriber::transcribeWith(AsrModelStore(platform::AppPaths::documentsDir()), audioPath);
      QList<NoteSegment> segments = co_await std::move(running);
      // The engine id is not part of the awaited result; it comes from a second, static call made
      // once the segments have arrived.
      co_return CaptureTranscript{segments, FileTranscriber::lastEngineId()};
    };
  if (!given.retitle) given.retitle = [](const Note& note) { return note_naming::retitleFromTranscript(note); };
  if (!given.maxMinutes) given.maxMinutes = [] { return NotesFeature::maxDurationMinutes(); };
  if (!given.logRecorded)
    given.logRecorded = [](qint64 seconds, const QString& outcome) {
      FirebaseAnalyticsManager::instance().logVoiceNoteRecorded(seconds, outcome);
    };
  return given;
}

QCoro::Task<CaptureOutcome> finishCapture(Note note, CaptureServices services, NoteStore store,
                                          std::function<void()> transcribing, std::shared_ptr<QString> failure) {
  // Whole seconds, rounded down: 1999 ms is logged as 1.
  const qint64 seconds = note.durationMs / 1000;
  // Capturing services by reference works across suspensions because the parameter lives in the
  // coroutine frame, as does this lambda.
  auto log = [&services, seconds](const QString& outcome) {
    if (services.logRecorded) services.logRecorded(seconds, outcome);
  };

  std::optional<QString> model;
  if (services.resolveModel) {
    auto resolving = services.resolveModel();
    model = co_await std::move(resolving);
  }
  // The model id serves only as a gate and is not passed on to transcribe. A missing resolveModel
  // function counts as having no model.
  if (!model || !services.transcribe) {
    log(QStringLiteral("no_speech_model"));
    co_return CaptureOutcome::NoSpeechModel;
  }

  // Called only once a model is known, so a caller that shows progress does not show it for
  // NoSpeechModel.
  if (transcribing) transcribing();
  const QString audio = note.audioPath.value_or(QString());
  CaptureTranscript transcript;
  try {
    auto running = services.transcribe(audio);
    transcript = co_await std::move(running);
  } catch (const std::exception& e) {
    // A failed transcription leaves the note as saved; it can be transcribed again later.
    qWarning().noquote() << "transcribing" << note.id << "failed:" << e.what();
    // Set before the return, so the caller can read the message as soon as it receives Failed.
    // Other outcomes leave the string untouched.
    if (failure) *failure = QString::fromUtf8(e.what());
    log(QStringLiteral("failed"));
    co_return CaptureOutcome::Failed;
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
  // Runs after the segments are in the note, because the default retitling works from the
  // transcript.
  if (services.retitle) transcribed = services.retitle(transcribed);
  // Outside the try block above, so a failed write reaches whoever awaits the task as an
  // exception, not as Failed.
  store.write(transcribed);
  co_return CaptureOutcome::Transcribed;
}

}  // namespace corvelle::app

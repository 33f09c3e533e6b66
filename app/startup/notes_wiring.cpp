#include "startup/notes_wiring.h"

#include "notes/capture/capture_finish.h"
#include "notes/capture/ui/screen_note_capture.h"
#include "notes/note_actions.h"
#include "notes/note_chunking.h"
#include "notes/note_detail_model.h"
#include "notes/note_generator.h"
#include "notes/note_naming.h"
#include "notes/note_translation.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/engine_labels.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/transcription_engine.h"
#include "notes/ui/language_picker.h"
#include "notes/ui/screen_note_detail.h"
#include "notes/ui/screen_notes.h"
#include "notes/ui/transcription_model_sheet.h"
#include "platform/app_paths.h"

namespace corvelle::app {

namespace {

AsrModelStore speechModels() { return AsrModelStore(platform::AppPaths::documentsDir()); }

std::optional<NoteActionKind> actionKind(const QString& key) {
  for (NoteActionKind kind : {NoteActionKind::summary, NoteActionKind::actionItems, NoteActionKind::keyPoints})
    if (noteActionStorageKey(kind) == key) return kind;
  return std::nullopt;
}

// A generator for one flow; an unusable back end becomes the screens' own "unavailable".
QCoro::Task<NoteGenerator> generator(qint64 maxTokens = NoteGeneratorFactory::kDefaultMaxTokens) {
  try {
    auto making = NoteGeneratorFactory::create(maxTokens);
    co_return co_await std::move(making);
  } catch (const NoteGeneratorUnavailable& e) {
    throw NoteServiceUnavailable(e.what());
  }
}

std::optional<QString> resolveEngine() { return FileTranscriber::resolveModel(speechModels().downloadedIds()); }

QCoro::Task<std::pair<QList<NoteSegment>, QString>> transcribe(QString path) {
  auto running = FileTranscriber::transcribeWith(speechModels(), path);
  QList<NoteSegment> segments = co_await std::move(running);
  co_return std::pair{segments, FileTranscriber::lastEngineId()};
}

CaptureServices captureServices() {
  CaptureServices services;
  services.resolveModel = []() -> QCoro::Task<std::optional<QString>> { co_return resolveEngine(); };
  services.transcribe = [](QString path) -> QCoro::Task<CaptureTranscript> {
    auto running = transcribe(path);
    auto [segments, engineId] = co_await std::move(running);
    co_return CaptureTranscript{segments, engineId};
  };
  services.retitle = note_naming::retitleFromTranscript;
  services.maxMinutes = []() { return NotesFeature::maxDurationMinutes(); };
  return services;
}

}  // namespace

void wireNotes() {
  registerPlatformSpeechEngine();
  NoteDetailServices& services = NoteDetailServices::current();
  services.resolveEngine = resolveEngine;
  services.transcribe = transcribe;
  services.retitle = note_naming::retitleFromTranscript;
  services.engineLabel = [](const QString& id) { return noteEngineLabel(id); };
  services.describeActiveModel = []() { return NoteGeneratorFactory::describeActiveModel(); };
  services.runAction = [](QString key, QString language, QString transcript) -> QCoro::Task<QString> {
    const auto kind = actionKind(key);
    if (!kind) co_return QString();
    auto making = generator();
    NoteGenerator generate = co_await std::move(making);
    auto running =
        note_chunking::runAction(generate, *kind, language, NoteGeneratorFactory::loadedContextSize(), transcript);
    co_return co_await std::move(running);
  };
  services.ask = [](QString question, QString transcript, QString language) -> QCoro::Task<QString> {
    auto making = generator();
    NoteGenerator generate = co_await std::move(making);
    auto answering = generate(note_actions::buildAskPrompt(question, transcript, language));
    const QString reply = co_await std::move(answering);
    co_return note_actions::stripReasoning(reply);
  };
  services.translate = [](QList<NoteSegment> segments, QString language) -> QCoro::Task<QList<NoteSegment>> {
    auto making = generator();
    NoteGenerator generate = co_await std::move(making);
    auto translating =
        note_translation::translateSegments(generate, language, NoteGeneratorFactory::loadedContextSize(), segments);
    co_return co_await std::move(translating);
  };
  services.name = [](QString transcript,
                     QString language) -> QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> {
    auto making = generator(64);
    NoteGenerator generate = co_await std::move(making);
    auto naming = generate(note_naming::buildNamingPrompt(transcript, language));
    const QString reply = co_await std::move(naming);
    const auto parsed = note_naming::parseNamingResponse(note_actions::stripReasoning(reply));
    co_return std::pair{parsed.category, parsed.title};
  };
  ScreenNotes::openCapture = [](QWidget* context) { return openNoteCaptureScreen(context, captureServices()); };
  ScreenNoteDetail::openModelSheet = [](QWidget* context) { return TranscriptionModelSheet::show(context); };
  ScreenNoteDetail::chooseLanguage = [](QWidget* context) -> QCoro::Task<std::optional<QString>> {
    auto choosing = showLanguageSelector(context);
    const std::optional<TranslationLanguage> chosen = co_await std::move(choosing);
    if (!chosen) co_return std::nullopt;
    const QString code = chosen->code;
    co_return code;
  };
}

QCoro::Task<> refreshNotesFeature() {
  auto refreshing = NotesFeature::refresh();
  co_await std::move(refreshing);
}

}  // namespace corvelle::app

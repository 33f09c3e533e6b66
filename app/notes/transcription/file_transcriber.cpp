/*
 * Chooses an engine for a recorded WAV file and returns what it heard as segments. transcribeWith
 * resolves the choice against the downloaded models and awaits the speech model; transcribe, the
 * chat-model path, takes over when that was the choice, when the id is not in the catalogue or
 * when the speech model returned no segments. The engine ids go into one process-wide value that a
 * later run overwrites.
 */
#include "notes/transcription/file_transcriber.h"

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/transcription_choice.h"

#include "local_inference/local_inference.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QFile>

namespace corvelle::app {

namespace {

// The last sentence matters to transcribe: a blank reply becomes an empty list, while a remark
// such as "no speech" would be kept as the transcript.
constexpr const char* kTranscribePrompt =
    "Transcribe this audio verbatim. Write only the words spoken, with no commentary, no summary and no speaker "
    "labels. If there is no speech, reply with nothing at all.";

// Built on first use, so it does not depend on the initialisation order of statics in other files.
QString& lastEngine() {
  static QString id = QLatin1String(FileTranscriber::kChatModelEngineId);
  return id;
}

}  // namespace

QString FileTranscriber::lastEngineId() { return lastEngine(); }

void FileTranscriber::resetForTesting() { lastEngine() = QLatin1String(kChatModelEngineId); }

bool FileTranscriber::chatModelAcceptsAudio() {
  try {
    const LocalInference& facade = LocalInference::instance();
    return facade.isModelLoaded() && facade.supportsAudioInput();
  } catch (...) {
    // A facade that throws counts as no audio support, so resolveModel still goes on to the saved
    // choice.
    return false;
  }
}

std::optional<QString> FileTranscriber::loadedChatModelName() {
  try {
    const LocalInference& facade = LocalInference::instance();
    if (!facade.isModelLoaded()) return std::nullopt;
    return facade.loadedModelId();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<QString> FileTranscriber::resolveModel(const QStringList& downloadedIds) {
  const bool audio = chatModelAcceptsAudio();
  try {
    TranscriptionChoice choice(platform::Preferences::instance());
    return choice.resolve(audio, downloadedIds);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Notes: the saved transcription choice could not be read -" << e.what();
    // With the choice unreadable, the loaded chat model is still used if it takes audio; otherwise
    // no engine is named.
    return audio ? std::optional<QString>(QLatin1String(TranscriptionChoice::kLoadedChatModel)) : std::nullopt;
  }
}

QCoro::Task<QList<NoteSegment>> FileTranscriber::transcribeWith(AsrModelStore store, QString wavPath) {
  const std::optional<QString> choice = resolveModel(store.downloadedIds());
  if (!choice) co_return QList<NoteSegment>{};
  if (*choice != QLatin1String(TranscriptionChoice::kLoadedChatModel)) {
    if (const auto model = AsrCatalog::byId(*choice)) {
      auto running = SherpaTranscriber::transcribe(store.filesFor(*model), wavPath);
      QList<NoteSegment> segments = co_await std::move(running);
      // The speech model's id is recorded only with segments in hand; an empty result falls
      // through to the chat model below.
      if (!segments.isEmpty()) {
        lastEngine() = model->id;
        co_return segments;
      }
    }
  }
  lastEngine() = QLatin1String(kChatModelEngineId);
  auto chat = transcribe(wavPath);
  QList<NoteSegment> segments = co_await std::move(chat);
  co_return segments;
}

QCoro::Task<QList<NoteSegment>> FileTranscriber::transcribe(QString wavPath) {
  if (!chatModelAcceptsAudio()) co_return QList<NoteSegment>{};
  lastEngine() = QLatin1String(kChatModelEngineId);
  QFile file(wavPath);
  if (!file.open(QIODevice::ReadOnly)) co_return QList<NoteSegment>{};
  const QByteArray bytes = file.readAll();
  file.close();
  if (bytes.size() <= 44) co_return QList<NoteSegment>{};  // a bare WAV header holds no audio
  QString text;
  try {
    LocalInference& facade = LocalInference::instance();
    // One generation at a time on the loaded model: a chat turn waits for this one and back.
    auto acquiring = facade.generationQueue()->acquire(nullptr);
    // The turn stays in scope until the stream has been read to its end; an empty one ends the run
    // without segments.
    const auto turn = co_await std::move(acquiring);
    if (!turn) co_return QList<NoteSegment>{};
    CompleteStreamOptions options;
    options.audio = {bytes};
    auto stream = facade.completeStream(QString::fromLatin1(kTranscribePrompt), 2048, 0.2, options);
    auto it = co_await stream.begin();
    for (; it != stream.end(); co_await ++it) text += (*it).content;
  } catch (const std::exception& e) {
    // Text streamed before the failure is dropped, not returned as a partial transcript.
    qWarning().noquote() << "Notes: the chat model did not transcribe" << wavPath << "-" << e.what();
    co_return QList<NoteSegment>{};
  }
  text = text.trimmed();
  if (text.isEmpty()) co_return QList<NoteSegment>{};
  co_return QList<NoteSegment>{NoteSegment{0, text}};
}

}  // namespace corvelle::app

#include "notes/transcription/file_transcriber.h"

#include "notes/transcription/transcription_choice.h"

#include "local_inference/local_inference.h"
#include "platform/preferences.h"

#include <QDebug>

namespace corvelle::app {

namespace {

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
    return audio ? std::optional<QString>(QLatin1String(TranscriptionChoice::kLoadedChatModel)) : std::nullopt;
  }
}

}  // namespace corvelle::app

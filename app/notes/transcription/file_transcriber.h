#pragma once

// Turns a recorded WAV file into transcript segments, with a downloaded speech model or with the
// loaded chat model when it accepts audio.

#include "notes/transcription/asr_model_store.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

class FileTranscriber {
 public:
  static constexpr const char* kChatModelEngineId = "local_audio_model";
  static constexpr const char* kNoEngineId = "none";

  // The engine of the last run that reached one; "local_audio_model" at start. Callers read it
  // right after their own run returns.
  static QString lastEngineId();

  // The choice id that would run with these downloaded models, or none.
  static std::optional<QString> resolveModel(const QStringList& downloadedIds);
  static bool chatModelAcceptsAudio();
  static std::optional<QString> loadedChatModelName();

  static void resetForTesting();
};

}  // namespace corvelle::app

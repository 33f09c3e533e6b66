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

  // Transcribes the WAV file with the engine the choice resolves to: a downloaded speech model
  // (handing over to the chat model when it hears nothing), or the chat model. An empty list
  // when no engine can run or nothing was recognised; sets lastEngineId when an engine ran.
  static QCoro::Task<QList<NoteSegment>> transcribeWith(AsrModelStore store, QString wavPath);
  // The chat-model path: at most one segment, from 0 ms, with the whole reply.
  static QCoro::Task<QList<NoteSegment>> transcribe(QString wavPath);

  // The choice id that would run with these downloaded models, or none.
  static std::optional<QString> resolveModel(const QStringList& downloadedIds);
  static bool chatModelAcceptsAudio();
  static std::optional<QString> loadedChatModelName();

  static void resetForTesting();
};

}  // namespace corvelle::app

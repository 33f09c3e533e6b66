#pragma once

#include "app_services/cancel_token.h"
#include "local_inference/generation_queue.h"
#include "local_inference/runtimes/inference_runtime.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace corvelle::app::local_api {

// One generation as the API asks for it: the prompt and its sampling values (the
// engine's one record; minP and the frequency penalty keep their defaults). Stop
// strings are applied by the API itself.
struct GenerationRequest : InferenceParams {
  GenerationRequest() { maxTokens = 512; }
  QString prompt;
  // Decoded media of the last user message.
  QList<QByteArray> images;
  QList<QByteArray> audio;
  // The client's: when it goes away the engine stops, also while it still reads the
  // prompt (a long prompt takes a while before the first piece).
  std::shared_ptr<CancelToken> cancel;
};

// One piece of a generation and the tokens it counts as.
struct GeneratedPiece {
  QString text;
  qint64 tokens = 1;
  // The prompt's tokens, when the engine reports them.
  std::optional<qint64> promptTokens;
};

// What the local API needs of the engine facade that owns the loaded model. UI thread
// only; generation happens in the engine's own workers.
class LocalApiEngine {
 public:
  virtual ~LocalApiEngine() = default;

  virtual ModelLoadingState loadingState() const = 0;
  // A model counts as loaded (also while a new load begins and the old one is still in).
  virtual bool isModelLoaded() const = 0;
  // The loaded model's file name without its extension.
  virtual std::optional<QString> loadedModelId() const = 0;
  virtual std::optional<QString> loadedModelPath() const = 0;
  // Empty when no runtime is active.
  virtual QString activeRuntimeId() const = 0;
  virtual bool supportsVisionInput() const = 0;
  virtual bool supportsAudioInput() const = 0;
  virtual QStringList stopSequences() const = 0;
  // The loaded model's context in tokens; none when the engine decides it.
  virtual std::optional<qint64> contextSize() const = 0;

  // (role, content) pairs in the loaded model's chat template, thinking off.
  virtual QCoro::Task<QString> formatChatPrompt(QList<QPair<QString, QString>> messages) = 0;
  // The pieces as they are produced (empty ones too); errors are thrown from the
  // iteration. Destroying the generator before its end stops the generation.
  virtual QCoro::AsyncGenerator<GeneratedPiece> completeStream(GenerationRequest request) = 0;
  // The exact token count of `text` for the loaded model; throws when the active
  // runtime cannot count exactly.
  // A count the cancel reaches before it starts is not made (it throws).
  virtual QCoro::Task<qint64> countTokens(QString text, std::shared_ptr<CancelToken> cancel = nullptr) = 0;
  // The queue every generation on the loaded model waits in (one at a time across the app).
  virtual std::shared_ptr<GenerationQueue> generationQueue() = 0;
};

}  // namespace corvelle::app::local_api

/*
 * Gives the local API an engine without a model: state queries answer unloaded, false or empty,
 * while formatting, completing, streaming and counting tokens fail with InferenceError.
 */
#include "local_inference_api_engine.h"

namespace corvelle::app::local_api {

namespace {

// Until the local inference facade is part of the build, the API answers that no model is loaded.
class NoModelEngine final : public LocalApiEngine {
 public:
  ModelLoadingState loadingState() const override { return ModelLoadingState::Unloaded; }
  bool isModelLoaded() const override { return false; }
  std::optional<QString> loadedModelId() const override { return std::nullopt; }
  std::optional<QString> loadedModelPath() const override { return std::nullopt; }
  QString activeRuntimeId() const override { return {}; }
  bool supportsVisionInput() const override { return false; }
  bool supportsAudioInput() const override { return false; }
  QStringList stopSequences() const override { return {}; }
  QCoro::Task<QString> formatChatPrompt(QList<QPair<QString, QString>>) override {
    throw InferenceError(QStringLiteral("No model loaded"));
    // Never reached, but co_return makes this function a coroutine: the error is stored in the
    // task and surfaces when the caller awaits it, not from the call itself.
    co_return QString();
  }
  QCoro::Task<QString> complete(GenerationRequest) override {
    throw InferenceError(QStringLiteral("No model loaded. Call loadModel() first."));
    co_return QString();
  }
  QCoro::AsyncGenerator<QString> completeStream(GenerationRequest) override {
    throw InferenceError(QStringLiteral("No model loaded. Call loadModel() first."));
    // Keeps this a generator, whose body starts only once the consumer awaits begin(); the error
    // therefore appears there, before any piece is yielded.
    co_return;
  }
  QCoro::Task<qint64> countTokens(QString) override {
    throw InferenceError(QStringLiteral("No model loaded"));
    co_return 0;
  }
};

}  // namespace

std::shared_ptr<LocalApiEngine> makeLocalInferenceApiEngine() { return std::make_shared<NoModelEngine>(); }

}  // namespace corvelle::app::local_api

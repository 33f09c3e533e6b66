/*
 * Adapts the app's single local inference facade to the engine interface that the API handlers
 * use. Most calls pass straight through; completeStream also ties a request's cancel token to the
 * facade's active inference, and countTokens runs the tokenizer on the loaded model's file. The
 * adapter keeps no state of its own, so its answers follow whatever model the facade has loaded at
 * that moment.
 */
#include "local_api/local_inference_api_engine.h"

#include "local_inference/local_inference.h"

#include "tamsel/binding/io/tamsel_io_tokenize.h"

namespace corvelle::app::local_api {

namespace {

// The local API's view of the app's one local inference facade.
class LocalInferenceApiEngine final : public LocalApiEngine {
 public:
  ModelLoadingState loadingState() const override { return facade().loadingState(); }
  bool isModelLoaded() const override { return facade().isModelLoaded(); }
  std::optional<QString> loadedModelId() const override { return facade().loadedModelId(); }
  std::optional<QString> loadedModelPath() const override { return facade().loadedModelPath(); }
  QString activeRuntimeId() const override {
    // With no active runtime the id is an empty string, not an error.
    const auto runtime = facade().activeRuntime();
    return runtime ? runtime->runtimeId() : QString();
  }
  bool supportsVisionInput() const override { return facade().supportsVisionInput(); }
  bool supportsAudioInput() const override { return facade().supportsAudioInput(); }
  QStringList stopSequences() const override { return facade().getStopSequences(); }
  std::optional<qint64> contextSize() const override { return facade().loadedContextSize(); }

  QCoro::Task<QString> formatChatPrompt(QList<QPair<QString, QString>> messages) override {
    QList<ChatPromptMessage> chat;
    chat.reserve(messages.size());
    for (const auto& [role, content] : messages) chat.append(ChatPromptMessage{role, content});
    auto formatting = facade().formatChatPrompt(std::move(chat), false);
    co_return co_await std::move(formatting);
  }

  QCoro::AsyncGenerator<GeneratedPiece> completeStream(GenerationRequest request) override {
    CompleteStreamOptions options;
    // Assigns just the InferenceParams base of the options. Images and audio are copied separately
    // below, while prompt, token limit and temperature travel as arguments.
    static_cast<InferenceParams&>(options) = request;
    options.images = request.images;
    options.audio = request.audio;
    // The engine hears of a client that left only through a cancel: the pieces stop
    // arriving, so the generator is never dropped while its prompt is read. One generation
    // runs at a time, so stopping the active one stops this one; once this generator has
    // ended, a late cancel stops nothing.
    auto alive = std::make_shared<bool>(true);
    int callback = 0;
    if (request.cancel)
      callback = request.cancel->onCancel([alive]() {
        if (*alive) facade().stopActiveInference();
      });
    // Its destructor runs on every way out: normal end, exception, or a generator destroyed early.
    // The flag is cleared before the callback is removed, so a cancel arriving between the two
    // finds false and leaves the next generation alone. Being declared before `records`, it is
    // destroyed after it, which keeps cancelling possible until the inner stream is gone.
    struct Forget {
      std::shared_ptr<bool> alive;
      std::shared_ptr<CancelToken> cancel;
      int callback;
      ~Forget() {
        *alive = false;
        if (cancel) cancel->removeCallback(callback);
      }
    } forget{alive, request.cancel, callback};
    auto records = facade().completeStream(request.prompt, request.maxTokens, request.temperature, std::move(options));
    auto it = co_await records.begin();
    // Pulls one record per piece: the next is requested after the consumer resumes this generator.
    while (it != records.end()) {
      GeneratedPiece piece{(*it).content, (*it).tokenCount, (*it).promptTokens};
      co_yield std::move(piece);
      co_await ++it;
    }
  }

  std::shared_ptr<GenerationQueue> generationQueue() override { return facade().generationQueue(); }

  QCoro::Task<qint64> countTokens(QString text, std::shared_ptr<CancelToken> cancel) override {
    const auto path = facade().loadedModelPath();
    if (!path) throw InferenceError(QStringLiteral("No model loaded"));
    // Stays an empty function when the caller gave no token. The lambda holds its own reference,
    // so the token outlives the caller's.
    std::function<bool()> dropped;
    if (cancel) dropped = [cancel]() { return cancel->isCancelled(); };
    auto counting = tamsel::tamselTokenize(tamsel::TamselTokenizeRequest{text, *path}, dropped);
    const qint64 count = co_await std::move(counting);
    // A negative count is the tokenizer's failure result; it becomes an exception so that callers
    // do not calculate with it.
    if (count < 0) throw InferenceError(QStringLiteral("The tokenizer failed"));
    co_return count;
  }

 private:
  static LocalInference& facade() { return LocalInference::instance(); }
};

}  // namespace

std::shared_ptr<LocalApiEngine> makeLocalInferenceApiEngine() { return std::make_shared<LocalInferenceApiEngine>(); }

}  // namespace corvelle::app::local_api

#pragma once

#include "local_api/local_api_engine.h"

#include <QCoroTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace corvelle::test {

// A stand-in for the engine facade whose timing and answers a test sets: the server's
// routing, turn-taking and cancelling are checked against it; the real engine runs in the
// tiny-model tests.
class FakeEngine final : public app::local_api::LocalApiEngine {
 public:
  using Request = app::local_api::GenerationRequest;

  app::ModelLoadingState state = app::ModelLoadingState::Ready;
  bool loaded = true;
  std::optional<QString> modelId = QStringLiteral("tiny-model");
  std::optional<QString> modelPath = QStringLiteral("/models/tiny-model.gguf");
  QString runtimeId = QStringLiteral("tamsel");
  bool vision = false;
  bool audio = false;
  QStringList stops = {QStringLiteral("</s>")};
  std::optional<qint64> context;
  // The pieces a generation yields, one token each; by default one per character of
  // "reply to " and the prompt.
  std::function<QStringList(const Request&)> piecesFor = [](const Request& r) {
    QStringList pieces;
    for (QChar c : QStringLiteral("reply to ") + r.prompt) pieces.append(QString(c));
    return pieces;
  };
  std::chrono::milliseconds pieceDelay{0};
  bool endless = false;
  // Thrown by the generation after this many pieces.
  std::optional<app::InferenceError> failure;
  int failAfter = 0;
  std::optional<qint64> exactTokens;
  // The tokens each piece stands for (a piece that completes a character may be several),
  // and the prompt's count, as an engine reports them.
  qint64 tokensPerPiece = 1;
  std::optional<qint64> promptTokens;
  // The model is unloaded when this many pieces are out: the generation ends there.
  std::optional<int> unloadAfter;
  // While set, counts wait (as behind a long one) until it is cleared or their client goes.
  bool holdCounts = false;
  int countsWaiting = 0;

  QList<Request> requests;
  int running = 0;
  int mostAtOnce = 0;
  int cutShort = 0;
  int finished = 0;

  std::shared_ptr<app::GenerationQueue> queue = std::make_shared<app::GenerationQueue>();

  std::shared_ptr<app::GenerationQueue> generationQueue() override { return queue; }
  app::ModelLoadingState loadingState() const override { return state; }
  bool isModelLoaded() const override { return loaded; }
  std::optional<QString> loadedModelId() const override { return modelId; }
  std::optional<QString> loadedModelPath() const override { return modelPath; }
  QString activeRuntimeId() const override { return runtimeId; }
  bool supportsVisionInput() const override { return vision; }
  bool supportsAudioInput() const override { return audio; }
  QStringList stopSequences() const override { return stops; }
  std::optional<qint64> contextSize() const override { return context; }

  QCoro::Task<QString> formatChatPrompt(QList<QPair<QString, QString>> messages) override {
    QString prompt;
    for (const auto& [role, content] : messages) prompt += role + QLatin1Char(':') + content + QLatin1Char('|');
    co_return prompt;
  }

  QCoro::AsyncGenerator<app::local_api::GeneratedPiece> completeStream(Request request) override {
    requests.append(request);
    Presence presence(this);
    const QStringList pieces = piecesFor(request);
    // As a real engine, it ends at the token limit (an endless one ignores it).
    for (int i = 0; endless || (i < pieces.size() && i * tokensPerPiece < request.maxTokens); ++i) {
      if (unloadAfter && i == *unloadAfter) {
        loaded = false;
        modelPath.reset();
        co_return;
      }
      if (failure && i == failAfter) throw *failure;
      if (pieceDelay.count() > 0) {
        auto pause = QCoro::sleepFor(pieceDelay);
        co_await std::move(pause);
      }
      app::local_api::GeneratedPiece piece{endless ? QStringLiteral("x") : pieces[i], tokensPerPiece, promptTokens};
      co_yield std::move(piece);
    }
    if (failure && failAfter >= std::min<qint64>(pieces.size(), request.maxTokens)) throw *failure;
    presence.done = true;
  }

  QCoro::Task<qint64> countTokens(QString text, std::shared_ptr<app::CancelToken> cancel) override {
    ++countsWaiting;
    while (holdCounts && !(cancel && cancel->isCancelled())) {
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    --countsWaiting;
    if (cancel && cancel->isCancelled()) throw app::InferenceError(QStringLiteral("count dropped"));
    if (!exactTokens) throw app::InferenceError(QStringLiteral("tokenizer failed"));
    co_return *exactTokens;
  }

 private:
  // Counts generations at once, and those that ended before their last piece.
  struct Presence {
    explicit Presence(FakeEngine* e) : engine(e) {
      ++engine->running;
      engine->mostAtOnce = std::max(engine->mostAtOnce, engine->running);
    }
    ~Presence() {
      --engine->running;
      if (done)
        ++engine->finished;
      else
        ++engine->cutShort;
    }
    FakeEngine* engine;
    bool done = false;
  };
};

}  // namespace corvelle::test

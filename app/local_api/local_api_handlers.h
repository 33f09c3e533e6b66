#pragma once

#include "local_api/api_reply.h"
#include "local_api/local_api_engine.h"
#include "local_inference/generation_queue.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app::local_api {

// A request field of the wrong JSON type; answered with 400.
class FieldTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The token estimate of the usage figures: UTF-16 length / 4, halves away from zero.
qint64 estimateTokens(const QString& text);

// The request body as text, in the charset its content type names (UTF-8 otherwise),
// then as UTF-8 for the JSON parser.
std::string bodyAsUtf8(const ApiRequest& request);

// The handlers behind the routes. They run on the UI thread and answer for whatever
// model the engine holds. Generations for that one model take turns in arrival order,
// so concurrent requests never share a reply; past kMaxWaitingGenerations waiting, new
// ones are turned away with 503. A cancelled token (the client went away) drops a
// request while it waits, while its prompt is built and while it generates.
class LocalApiHandlers {
 public:
  // Generations that may wait for the model behind the running one.
  static constexpr qsizetype kMaxWaitingGenerations = 8;
  // Messages a chat request may carry.
  static constexpr qsizetype kMaxMessages = 400;

  explicit LocalApiHandlers(std::shared_ptr<LocalApiEngine> engine);

  ApiReply handleHealth() const;
  ApiReply handleModels() const;
  ApiReply handleEmbeddings() const;
  QCoro::Task<ApiReply> handleTokenize(ApiRequest request, std::shared_ptr<CancelToken> cancel = nullptr);

  // The generation routes' check before the body is read: a reply when no model is ready.
  std::optional<ApiReply> readinessGate() const;
  // As many generations wait for the model as may.
  bool queueIsFull() const;
  QCoro::Task<ApiReply> handleCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel);
  QCoro::Task<ApiReply> handleChatCompletions(ApiRequest request, std::shared_ptr<CancelToken> cancel);

  const std::shared_ptr<LocalApiEngine>& engine() const { return _engine; }
  // The loaded model's generation turns, shared with the chat turns of the app.
  std::shared_ptr<GenerationQueue> turns() const { return _engine->generationQueue(); }

 private:
  std::shared_ptr<LocalApiEngine> _engine;
};

}  // namespace corvelle::app::local_api

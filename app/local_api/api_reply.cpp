/*
 * Builds the API's replies and carries event streams from the thread that writes them to the one
 * that sends them. Fixed replies come down to a JSON or a text body, and the JSON errors share one
 * shape. A stream is a queue under a mutex: a write or the finish changes it and then calls the
 * notifier, after which the other side can drain it.
 */
#include "local_api/api_reply.h"

#include "local_inference/runtimes/inference_runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <nlohmann/json.hpp>

namespace corvelle::app::local_api {

using json = nlohmann::ordered_json;

void SseStream::write(std::string event) {
  {
    std::lock_guard lock(_mutex);
    // Events after the finish are dropped, so once drain() has returned true no more can turn up.
    if (_finished) return;
    _events.push_back(std::move(event));
  }
  notify();
}

void SseStream::finish() {
  {
    std::lock_guard lock(_mutex);
    _finished = true;
  }
  notify();
}

void SseStream::notify() {
  std::function<void()> notifier;
  {
    std::lock_guard lock(_mutex);
    notifier = _notifier;
  }
  // Called with the mutex released, since a notifier that calls drain() would otherwise lock it
  // twice. Because a copy is called, a notifier that was just replaced may still run once.
  if (notifier) notifier();
}

bool SseStream::drain(std::vector<std::string>& out) {
  std::lock_guard lock(_mutex);
  while (!_events.empty()) {
    out.push_back(std::move(_events.front()));
    _events.pop_front();
  }
  // True can come together with the last events, so the caller has to take care of `out` before it
  // ends the reply.
  return _finished;
}

void SseStream::setNotifier(std::function<void()> notifier) {
  std::lock_guard lock(_mutex);
  _notifier = std::move(notifier);
}

// With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ApiReply jsonReply(int status, const json& body) {
  ApiReply reply;
  reply.status = status;
  reply.contentType = "application/json";
  reply.body = dumpJson(body);
  return reply;
}

ApiReply textReply(int status, const std::string& text) {
  ApiReply reply;
  reply.status = status;
  reply.contentType = "text/plain";
  reply.body = text;
  return reply;
}

ApiReply errorResponse(int status, const QString& message, const QString& type, const std::optional<QString>& code) {
  json error = json::object();
  error["message"] = message.toStdString();
  error["type"] = type.toStdString();
  error["code"] = code ? json(code->toStdString()) : json(nullptr);
  return jsonReply(status, json{{"error", error}});
}

ApiReply noModelResponse() {
  return errorResponse(503, QStringLiteral("No model loaded"), QStringLiteral("service_unavailable"));
}

ApiReply modelLoadingResponse() {
  return errorResponse(503, QStringLiteral("Model is loading, try again shortly"),
                       QStringLiteral("service_unavailable"));
}

ApiReply engineNotReadyResponse() {
  return errorResponse(503, QStringLiteral("Model engine not ready — retry after the model finishes loading"),
                       QStringLiteral("service_unavailable"));
}

ApiReply internalServerError() { return textReply(500, "Internal Server Error"); }

ApiReply routeNotFound() { return textReply(404, "Route not found"); }

bool isEngineNotReady(const std::exception& error) {
  const auto* inference = dynamic_cast<const InferenceError*>(&error);
  return inference && inference->code() == QStringLiteral("NOT_INITIALIZED");
}

QString apiErrorText(const std::exception& error) {
  if (const auto* inference = dynamic_cast<const InferenceError*>(&error)) return inference->text();
  return QString::fromUtf8(error.what());
}

}  // namespace corvelle::app::local_api

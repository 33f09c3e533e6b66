#pragma once

#include "app_services/cancel_token.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvelle::app::local_api {

struct ParsedJsonBody;

// A request as the handlers see it: plain data, copied off the connection thread.
struct ApiRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  // The body already parsed by the server's worker, so the UI thread does not parse it;
  // the handler takes the value out. Null when the handler is to parse the body itself.
  std::shared_ptr<ParsedJsonBody> parsed;
};

using corvelle::app::CancelToken;

// The body of an event-stream reply: the UI thread writes events, the server thread sends
// them as they come. Either side may end it: the writer with finish(), the connection
// (client gone, server stopping) through the cancel token, which is the request's own.
class SseStream {
 public:
  explicit SseStream(std::shared_ptr<CancelToken> cancel = CancelToken::create()) : _cancel(std::move(cancel)) {}

  // UI thread.
  void write(std::string event);
  void finish();

  // Server thread: moves the events written so far into `out`; true once the stream is
  // finished and everything has been taken.
  bool drain(std::vector<std::string>& out);
  // Runs (on the writing thread) after each write and at the finish; null stops it.
  void setNotifier(std::function<void()> notifier);

  const std::shared_ptr<CancelToken>& cancelToken() const { return _cancel; }
  bool isCancelled() const { return _cancel->isCancelled(); }

 private:
  void notify();

  std::mutex _mutex;
  std::deque<std::string> _events;
  bool _finished = false;
  std::function<void()> _notifier;
  std::shared_ptr<CancelToken> _cancel;
};

// What a handler answers: a status, a content type and either a body or an event stream.
struct ApiReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<SseStream> stream;
};

// JSON text as the API writes it: UTF-8, nothing escaped that need not be.
std::string dumpJson(const nlohmann::ordered_json& value);

ApiReply jsonReply(int status, const nlohmann::ordered_json& body);
ApiReply textReply(int status, const std::string& text);

// {"error": {"message", "type", "code"}} with the given status.
ApiReply errorResponse(int status, const QString& message, const QString& type,
                       const std::optional<QString>& code = std::nullopt);
ApiReply noModelResponse();
ApiReply modelLoadingResponse();
ApiReply engineNotReadyResponse();
// The server's own reply to a handler failure it did not turn into a reply.
ApiReply internalServerError();
ApiReply routeNotFound();

// An engine answered that it has not been initialised (a channel error "NOT_INITIALIZED").
bool isEngineNotReady(const std::exception& error);

// The text of an error as the API shows it.
QString apiErrorText(const std::exception& error);

}  // namespace corvelle::app::local_api

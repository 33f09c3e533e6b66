#include "local_api/api_http_server.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

namespace corvelle::app::local_api {

using namespace std::chrono_literals;

namespace {

// How often a waiting connection thread looks whether its client is still there.
constexpr auto kPollInterval = 50ms;
// After an early reply to a request whose body was not read, the rest is read and thrown
// away for at most this long, so the client sees the reply instead of a reset.
constexpr int kLingerSlices = 20;
constexpr auto kLingerSlice = 100ms;
constexpr size_t kLingerMaxBytes = 64u * 1024 * 1024;

bool hasUnreadBody(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  const auto length = declaredLength(request.has_header("Content-Length")
                                         ? std::optional<std::string>(request.get_header_value("Content-Length"))
                                         : std::nullopt);
  return length && *length > 0;
}

}  // namespace

namespace {

// The connection the current thread serves.
struct Connection {
  int fd = -1;
  // The rest of the request was not read: the connection closes after the reply.
  bool mustClose = false;
};

thread_local Connection* tConnection = nullptr;

}  // namespace

struct ApiHttpServer::Hop {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ApiReply> reply;

  void fulfil(ApiReply value) {
    {
      std::lock_guard lock(mutex);
      reply = std::move(value);
    }
    cv.notify_all();
  }
};

namespace {

// Runs one handler on the UI thread and hands its reply (or the generic failure) over.
template <typename HopPtr>
QCoro::Task<> runHop(HopPtr hop, std::function<QCoro::Task<ApiReply>()> job) {
  ApiReply reply;
  bool failed = false;
  try {
    auto task = job();
    reply = co_await std::move(task);
  } catch (...) {
    failed = true;
  }
  hop->fulfil(failed ? internalServerError() : std::move(reply));
}

}  // namespace

ApiHttpServer::ApiHttpServer(std::string apiKey, std::shared_ptr<LocalApiHandlers> handlers, QObject* uiContext)
    : _apiKey(std::move(apiKey)), _handlers(std::move(handlers)), _uiContext(uiContext) {
  new_task_queue = [] { return new httplib::ThreadPool(kThreadCount); };
  set_address_family(AF_INET);
  // Events are small writes that must leave at once.
  set_tcp_nodelay(true);
  // Only SO_REUSEADDR: a port that another listener holds must fail to bind.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) { return preRoute(request, response); });
  for (Route route : {Route::ChatCompletions, Route::Completions, Route::Embeddings, Route::Tokenize}) {
    static const char* const paths[] = {
        "", "", "/v1/chat/completions", "/v1/completions", "/v1/embeddings", "/v1/tokenize"};
    Post(paths[static_cast<int>(route)],
         [this, route](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader) { handlePost(route, request, response, reader); });
  }
}

ApiHttpServer::~ApiHttpServer() { dropConnections(); }

void ApiHttpServer::dropConnections() {
  _closing = true;
  std::lock_guard lock(_connectionsMutex);
  for (int fd : _connections) ::shutdown(fd, SHUT_RDWR);
}

bool ApiHttpServer::registerConnection(int fd) {
  std::lock_guard lock(_connectionsMutex);
  if (_closing) return false;
  _connections.insert(fd);
  return true;
}

void ApiHttpServer::unregisterConnection(int fd) {
  std::lock_guard lock(_connectionsMutex);
  _connections.erase(fd);
}

bool ApiHttpServer::process_and_close_socket(socket_t sock) {
  if (!registerConnection(sock)) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }
  Connection connection{sock};
  tConnection = &connection;
  const bool result = httplib::detail::process_client_socket(
      sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
      [&](httplib::Stream& stream) {
        size_t remaining = keep_alive_max_count_;
        bool ok = false;
        while (svr_sock_ != INVALID_SOCKET && remaining > 0 && !_closing) {
          pollfd ready{sock, POLLIN, 0};
          if (::poll(&ready, 1, static_cast<int>(keep_alive_timeout_sec_ * 1000)) <= 0) break;
          bool connectionClosed = false;
          connection.mustClose = false;
          ok = process_request(stream, remaining == 1, connectionClosed, nullptr);
          if (!ok || connectionClosed || connection.mustClose) break;
          --remaining;
        }
        return ok;
      });
  tConnection = nullptr;

  if (connection.mustClose && !_closing) {
    ::shutdown(sock, SHUT_WR);
    char buffer[16384];
    size_t drained = 0;
    for (int slice = 0; slice < kLingerSlices && !_closing && drained < kLingerMaxBytes; ++slice) {
      pollfd readable{sock, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(kLingerSlice.count())) < 0) break;
      if (!(readable.revents & POLLIN)) continue;
      const ssize_t n = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  unregisterConnection(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return result;
}

bool ApiHttpServer::clientGone() const {
  if (_closing) return true;
  if (!tConnection) return false;
  pollfd state{tConnection->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  if (state.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (state.revents & POLLIN) {
    char c;
    const ssize_t n = ::recv(tConnection->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

std::optional<ApiReply> ApiHttpServer::waitForHop(const std::shared_ptr<Hop>& hop,
                                                  const std::shared_ptr<CancelToken>& cancel) {
  std::unique_lock lock(hop->mutex);
  for (;;) {
    if (hop->cv.wait_for(lock, kPollInterval, [&]() { return hop->reply.has_value(); })) return std::move(*hop->reply);
    lock.unlock();
    const bool gone = clientGone();
    lock.lock();
    if (gone && !hop->reply) {
      if (cancel) cancel->cancel();
      return std::nullopt;
    }
  }
}

std::optional<ApiReply> ApiHttpServer::callOnUi(std::function<QCoro::Task<ApiReply>()> job,
                                                const std::shared_ptr<CancelToken>& cancel) {
  auto hop = std::make_shared<Hop>();
  QMetaObject::invokeMethod(
      _uiContext, [hop, job = std::move(job)]() mutable { runHop(hop, std::move(job)); }, Qt::QueuedConnection);
  return waitForHop(hop, cancel);
}

std::optional<ApiReply> ApiHttpServer::callOnUiSync(std::function<ApiReply()> job) {
  auto hop = std::make_shared<Hop>();
  QMetaObject::invokeMethod(
      _uiContext,
      [hop, job = std::move(job)]() {
        try {
          hop->fulfil(job());
        } catch (...) {
          hop->fulfil(internalServerError());
        }
      },
      Qt::QueuedConnection);
  return waitForHop(hop, nullptr);
}

void ApiHttpServer::respond(httplib::Response& response, ApiReply reply) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (!reply.stream) {
    response.set_content(reply.body, reply.contentType);
    return;
  }
  auto sse = reply.stream;
  auto delivered = std::make_shared<bool>(false);
  response.set_chunked_content_provider(
      reply.contentType,
      [this, sse, delivered](size_t, httplib::DataSink& sink) {
        if (_closing) return false;
        std::vector<std::string> events;
        const auto state = sse->take(events, kPollInterval);
        for (const auto& event : events) {
          if (!sink.write(event.data(), event.size())) return false;
        }
        if (state == SseStream::Wait::End) {
          sink.done();
          *delivered = true;
          return true;
        }
        return !(state == SseStream::Wait::Timeout && clientGone());
      },
      // However the reply ended short of its last event (client gone, write failed,
      // server stopping), the generation behind it stops.
      [sse, delivered](bool) {
        if (!*delivered) sse->cancelToken()->cancel();
      });
}

httplib::Server::HandlerResponse ApiHttpServer::preRoute(const httplib::Request& request, httplib::Response& response) {
  try {
    // Replies go out uncompressed: a compressed event stream would hold its events back.
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");

    const auto length = declaredLength(request.has_header("Content-Length")
                                           ? std::optional<std::string>(request.get_header_value("Content-Length"))
                                           : std::nullopt);
    std::optional<ApiReply> early = maxBodySizeMiddleware(length);
    if (!early)
      early = apiKeyMiddleware(request.method, request.path, request.get_header_value("Authorization"), _apiKey);
    const auto route = findRoute(request.method, request.path);
    if (!early && !route) early = routeNotFound();
    if (early) {
      if (hasUnreadBody(request) && tConnection) tConnection->mustClose = true;
      respond(response, std::move(*early));
      return HandlerResponse::Handled;
    }
    if (isPostRoute(*route)) return HandlerResponse::Unhandled;  // the body is read by its handler

    if (hasUnreadBody(request) && tConnection) tConnection->mustClose = true;
    auto handlers = _handlers;
    const bool health = *route == Route::Health;
    auto reply =
        callOnUiSync([handlers, health]() { return health ? handlers->handleHealth() : handlers->handleModels(); });
    if (!reply) {
      if (tConnection) tConnection->mustClose = true;
      reply = internalServerError();
    }
    respond(response, std::move(*reply));
  } catch (...) {
    response = httplib::Response();
    respond(response, internalServerError());
  }
  return HandlerResponse::Handled;
}

void ApiHttpServer::handlePost(Route route, const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
  try {
    auto handlers = _handlers;
    const bool generation = route == Route::ChatCompletions || route == Route::Completions;

    std::optional<ApiReply> early;
    if (route == Route::Embeddings) early = handlers->handleEmbeddings();
    if (!early && generation) {
      // Status 0 stands for "ready": the gate has nothing to say.
      auto gate = callOnUiSync([handlers]() {
        auto notReady = handlers->readinessGate();
        ApiReply pass;
        pass.status = 0;
        return notReady ? *notReady : pass;
      });
      if (!gate) gate = internalServerError();
      if (gate->status != 0) early = std::move(gate);
    }

    // The body, read with a hard cap whether its length was declared or not; the cap
    // also applies after a compressed body is unpacked.
    ApiRequest api;
    api.method = request.method;
    api.path = request.path;
    api.contentType = request.get_header_value("Content-Type");
    bool tooLarge = false;
    size_t received = 0;
    const bool complete = reader([&](const char* data, size_t length) {
      received += length;
      if (received > kMaxBodyBytes) {
        tooLarge = true;
        return false;
      }
      if (!early) api.body.append(data, length);
      return true;
    });
    if (!complete) {
      if (tConnection) tConnection->mustClose = true;
      if (!early) early = tooLarge ? requestTooLarge() : textReply(400, "Bad Request");
    }
    if (early) {
      respond(response, std::move(*early));
      return;
    }

    auto cancel = CancelToken::create();
    std::function<QCoro::Task<ApiReply>()> job;
    switch (route) {
      case Route::ChatCompletions:
        job = [handlers, api, cancel]() { return handlers->handleChatCompletions(api, cancel); };
        break;
      case Route::Completions:
        job = [handlers, api, cancel]() { return handlers->handleCompletions(api, cancel); };
        break;
      default:
        job = [handlers, api]() { return handlers->handleTokenize(api); };
        break;
    }
    auto reply = callOnUi(std::move(job), cancel);
    if (!reply) {
      if (tConnection) tConnection->mustClose = true;
      reply = internalServerError();
    }
    respond(response, std::move(*reply));
  } catch (...) {
    response = httplib::Response();
    respond(response, internalServerError());
  }
}

}  // namespace corvelle::app::local_api

#include "local_api/api_http_server.h"

#include "local_api/api_middleware.h"
#include "local_api/content_decoding.h"
#include "local_api/http_request_reader.h"
#include "local_api/json_depth.h"
#include "platform/worker_thread.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace corvelle::app::local_api {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Output waiting for a slow reader beyond which events are left with the stream.
constexpr std::size_t kMaxPendingOutput = 1024 * 1024;
// After an early reply to a request whose body was not read, the rest is read and thrown
// away for this long at most, so the client sees the reply instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerMaxBytes = 33554432;
// A client that closes its sending side this soon after its request has half-closed and
// still reads the reply; later, it has gone away and its generation stops.
constexpr auto kHalfCloseGrace = 250ms;
// Request bodies held while they are read, all connections together; past it, new body
// bytes are turned away with 503 rather than letting many large uploads exhaust memory.
constexpr std::size_t kMaxBufferedBodies = 256u * 1024 * 1024;
// While out of file descriptors, accepting pauses this long.
constexpr auto kAcceptPause = 100ms;
constexpr auto kSweepInterval = 100ms;
// A compressed body may unpack to this many times its size (at least kMinDecodedLimit):
// real JSON stays far below, a bomb is stopped early.
constexpr std::size_t kMaxDecodeRatio = 200;
constexpr std::size_t kMinDecodedLimit = 1024 * 1024;
// A whole (not streamed) reply must be taken by the client within this time, however it
// trickles its reading.
constexpr auto kWholeReplyTimeout = 60s;
// When every slot is taken, a connection whose reply has not moved for this long gives its
// slot to a new one.
constexpr auto kStalledWriterGrace = 1s;
// A connection not yet answered is not given up this soon after it came: a real client
// sends its request at once, and newcomers pushing each other out would starve them all.
constexpr auto kNewcomerGrace = 250ms;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

ApiReply readerError(const HttpError& error) {
  if (error.status == 413) return requestTooLarge();
  const QString type =
      error.status == 505 ? QStringLiteral("not_implemented") : QStringLiteral("invalid_request_error");
  return errorResponse(error.status, QString::fromStdString(error.message), type, QString::fromStdString(error.code));
}

ApiReply requestTimeout() {
  return errorResponse(408, QStringLiteral("The request did not arrive in time."),
                       QStringLiteral("invalid_request_error"), QStringLiteral("request_timeout"));
}

std::string chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

std::vector<std::string> listOwnAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

// What the UI thread shares with the server thread: replies coming back and the wake-up.
struct ApiHttpServer::Core : std::enable_shared_from_this<ApiHttpServer::Core> {
  Core(Settings s, std::shared_ptr<LocalApiHandlers> h, QObject* ui)
      : settings(std::move(s)), handlers(std::move(h)), uiContext(ui) {}
  ~Core() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof(one));
  }

  // Any thread: the reply of connection `id`'s request in flight.
  void deliver(std::uint64_t id, ApiReply reply) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        replies.emplace_back(id, std::move(reply));
      } else if (reply.stream) {
        reply.stream->cancelToken()->cancel();
        return;
      } else {
        return;
      }
    }
    wake();
  }

  void run();

  const Settings settings;
  const std::shared_ptr<LocalApiHandlers> handlers;
  QObject* const uiContext;  // lives on the UI thread and outlives the server

  int listenFd = -1;
  int wakeFd = -1;
  int epollFd = -1;

  std::mutex mutex;
  bool stopping = false;
  std::deque<std::pair<std::uint64_t, ApiReply>> replies;
};

namespace {

struct Connection {
  enum class Phase {
    Reading,    // reading a request (or waiting for one)
    Waiting,    // a handler is answering
    Writing,    // a whole reply is queued
    Streaming,  // an event stream is being relayed
    Lingering,  // the reply is out; the unread rest of the request is thrown away
  };

  std::uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::Reading;
  HttpRequestReader reader;
  std::string input;  // read from the socket, not yet taken by the reader
  std::string output;
  std::size_t outputSent = 0;
  std::uint32_t events = 0;  // the epoll interest now registered
  bool registered = false;

  Clock::time_point phaseSince;  // when waiting for this request (or lingering) began
  std::optional<Clock::time_point> headSince;
  std::optional<Clock::time_point> bodySince;
  Clock::time_point lastInput;
  Clock::time_point lastOutput;
  Clock::time_point replySince;  // when the reply in the output began

  bool peerClosed = false;       // the client sends nothing more
  bool closeAfterReply = false;  // no further request on this connection
  bool unreadBody = false;       // the reply went out before the body was read
  bool headOnly = false;         // a HEAD request: headers without the body
  bool http10 = false;
  Clock::time_point requestDone;  // when the request in flight was read whole
  bool halfClosedWithRequest = false;
  std::shared_ptr<CancelToken> cancel;  // generations only
  std::shared_ptr<SseStream> stream;
  bool streamEnded = false;
  bool chunkedStream = true;
  std::size_t lingered = 0;
  std::size_t bodyCounted = 0;  // of this connection's body, what the shared budget holds
  bool holdsWaitSlot = false;   // its request counts against kMaxWaitingRequests
  Clock::time_point acceptedAt;
  std::uint64_t answered = 0;  // replies written whole on this connection
};

class Loop {
 public:
  explicit Loop(ApiHttpServer::Core& core) : _core(core) {}
  void run();

 private:
  void acceptAll();
  void pauseAccepting();
  void resumeAccepting();
  bool evictOne();
  void onEvents(Connection& c, std::uint32_t events);
  void readFrom(Connection& c);
  void advance(Connection& c);
  void onHead(Connection& c);
  void dispatch(Connection& c);
  void reply(Connection& c, ApiReply reply);
  void takeReplies();
  void pumpStream(Connection& c);
  void flush(Connection& c);
  void afterReply(Connection& c);
  void onPeerClosed(Connection& c);
  void sweep();
  void updateInterest(Connection& c);
  // Gives the connection's share of the body budget back.
  void releaseBody(Connection& c);
  void releaseWaitSlot(Connection& c);
  void close(Connection& c);
  void closeAll();
  std::optional<ApiReply> checkHead(const HttpRequestReader& reader, Route* route);
  const std::vector<std::string>& ownAddresses(bool refresh);

  ApiHttpServer::Core& _core;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> _connections;
  std::uint64_t _nextId = 1;
  std::size_t _bufferedBodies = 0;
  std::size_t _waitingRequests = 0;
  bool _acceptPaused = false;
  bool _stopping = false;
  Clock::time_point _acceptPausedUntil;
  Clock::time_point _lastSweep;
  std::vector<std::string> _own;
  Clock::time_point _ownListedAt;
  bool _ownListed = false;
};

// Runs one handler on the UI thread and hands its reply (or the generic failure) back.
QCoro::Task<> runOnUi(std::weak_ptr<ApiHttpServer::Core> core, std::uint64_t id,
                      std::function<QCoro::Task<ApiReply>()> job) {
  ApiReply result;
  bool failed = false;
  try {
    auto task = job();
    result = co_await std::move(task);
  } catch (...) {
    failed = true;
  }
  if (auto alive = core.lock()) alive->deliver(id, failed ? internalServerError() : std::move(result));
}

QCoro::Task<ApiReply> readyReply(ApiReply reply) { co_return reply; }

// Unpacks and parses request bodies, in the order they came, for every server.
platform::WorkerThread& preparationWorker() {
  // Never destroyed: a static worker that waits for its thread at exit can hang the process.
  static platform::WorkerThread& worker = *new platform::WorkerThread(QStringLiteral("local-api-bodies"));
  return worker;
}

}  // namespace

void releaseOffUiThread(std::shared_ptr<ParsedJsonBody> body) {
  if (!body) return;
  preparationWorker().post([body = std::move(body)]() mutable { body.reset(); });
}

void ApiHttpServer::Core::run() {
  Loop loop(*this);
  loop.run();
}

void Loop::run() {
  _lastSweep = Clock::now();
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(_core.mutex);
      if (_core.stopping) break;
    }
    const int count = ::epoll_wait(_core.epollFd, events, 64, static_cast<int>(kSweepInterval.count()));
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == 0) {
        acceptAll();
      } else if (key == 1) {
        std::uint64_t value;
        [[maybe_unused]] const auto got = ::read(_core.wakeFd, &value, sizeof(value));
      } else if (auto it = _connections.find(key); it != _connections.end()) {
        onEvents(*it->second, events[i].events);
      }
    }
    takeReplies();
    std::vector<std::uint64_t> streaming;
    for (auto& [id, connection] : _connections) {
      if (connection->phase == Connection::Phase::Streaming) streaming.push_back(id);
    }
    for (const auto id : streaming) {
      if (auto it = _connections.find(id); it != _connections.end()) pumpStream(*it->second);
    }
    if (Clock::now() - _lastSweep >= kSweepInterval) sweep();
  }
  closeAll();
}

void Loop::acceptAll() {
  // A bounded number at a time, so a storm of connections cannot hold the thread.
  for (int accepted = 0; accepted < 256; ++accepted) {
    // A slot is made before the connection is taken, so while none can be made the
    // newcomers wait in the system's queue instead of being accepted and dropped.
    if (_connections.size() >= ApiHttpServer::kMaxConnections) {
      // Room is made only for a newcomer that is there: one more connection is not given
      // up for nothing when the queue is empty.
      pollfd pending{_core.listenFd, POLLIN, 0};
      if (::poll(&pending, 1, 0) <= 0) return;
      if (!evictOne()) {
        pauseAccepting();
        return;
      }
    }
    const int fd = ::accept4(_core.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (evictOne()) continue;
        // Nothing to give up: stop accepting for a moment instead of spinning.
        pauseAccepting();
      }
      return;  // EAGAIN, or an error that the next connection may not have
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto connection = std::make_unique<Connection>();
    connection->id = ++_nextId;
    connection->fd = fd;
    connection->acceptedAt = connection->phaseSince = connection->lastInput = connection->lastOutput = Clock::now();
    Connection& c = *connection;
    _connections.emplace(c.id, std::move(connection));
    updateInterest(c);
  }
}

void Loop::pauseAccepting() {
  if (_acceptPaused) return;
  ::epoll_ctl(_core.epollFd, EPOLL_CTL_DEL, _core.listenFd, nullptr);
  _acceptPaused = true;
  _acceptPausedUntil = Clock::now() + kAcceptPause;
}

void Loop::resumeAccepting() {
  if (!_acceptPaused) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  ::epoll_ctl(_core.epollFd, EPOLL_CTL_ADD, _core.listenFd, &event);
  _acceptPaused = false;
}

// When every slot is taken, gives up the connection that costs others least to lose: one
// that is lingering, then one idle between requests, then one waiting for the UI thread
// or trickling a request, then a writer whose reader stalled; the oldest of its kind first.
// A connection that has had a reply is given up before one that has not yet had its first
// turn, and a newcomer not at all for a moment, so it is not pushed out by a crowd that
// reconnects as fast as it is cut.
// A client that reads none of its replies gives up its slot once that has lasted a moment.
bool Loop::evictOne() {
  const auto now = Clock::now();
  Connection* chosen = nullptr;
  int chosenRank = 0;
  Clock::time_point chosenSince;
  for (auto& [id, connection] : _connections) {
    Connection& c = *connection;
    int rank = -1;
    Clock::time_point since = c.phaseSince;
    switch (c.phase) {
      case Connection::Phase::Lingering:
        rank = 0;
        break;
      case Connection::Phase::Reading:
        rank = c.reader.started() ? 2 : 1;
        break;
      case Connection::Phase::Waiting:
        // One waiting for the model keeps its place, as giving it up throws its answer
        // away; only kMaxWaitingRequests of them can wait at once.
        if (c.cancel) break;
        rank = 2;
        break;
      case Connection::Phase::Writing:
      case Connection::Phase::Streaming:
        if (c.outputSent < c.output.size() && now - c.lastOutput >= kStalledWriterGrace) {
          rank = 3;
          since = c.lastOutput;
        }
        break;
    }
    if (rank < 0) continue;
    // Not yet served: only after every served one, and not while it is new.
    if (c.answered == 0 && c.phase != Connection::Phase::Lingering) {
      if (now - c.acceptedAt < kNewcomerGrace) continue;
      rank += 4;
    }
    if (!chosen || rank < chosenRank || (rank == chosenRank && since < chosenSince)) {
      chosen = &c;
      chosenRank = rank;
      chosenSince = since;
    }
  }
  if (!chosen) return false;
  close(*chosen);
  return true;
}

void Loop::updateInterest(Connection& c) {
  std::uint32_t wanted = 0;
  if (c.phase == Connection::Phase::Reading || c.phase == Connection::Phase::Lingering) wanted |= EPOLLIN;
  if (!c.peerClosed) wanted |= EPOLLRDHUP;
  if (c.outputSent < c.output.size()) wanted |= EPOLLOUT;
  if (c.registered && c.events == wanted) return;
  // Errors and hang-ups are reported whatever the interest, also with none.
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = c.id;
  ::epoll_ctl(_core.epollFd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
  c.registered = true;
  c.events = wanted;
}

void Loop::releaseBody(Connection& c) {
  _bufferedBodies -= c.bodyCounted;
  c.bodyCounted = 0;
}

void Loop::releaseWaitSlot(Connection& c) {
  if (!c.holdsWaitSlot) return;
  c.holdsWaitSlot = false;
  --_waitingRequests;
}

void Loop::close(Connection& c) {
  releaseBody(c);
  releaseWaitSlot(c);
  if (c.cancel) c.cancel->cancel();
  if (c.stream) c.stream->cancelToken()->cancel();
  if (c.stream) c.stream->setNotifier(nullptr);
  ::epoll_ctl(_core.epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  _connections.erase(c.id);  // destroys `c`
  // A slot is free: the newcomers that waited in the system's queue come in.
  if (_acceptPaused && !_stopping) resumeAccepting();
}

void Loop::closeAll() {
  _stopping = true;
  while (!_connections.empty()) close(*_connections.begin()->second);
}

void Loop::onEvents(Connection& c, std::uint32_t events) {
  const std::uint64_t id = c.id;
  if (events & (EPOLLERR | EPOLLHUP)) {
    // Reset or fully gone: nobody reads a reply any more.
    close(c);
    return;
  }
  if (events & EPOLLIN) {
    readFrom(c);
    if (!_connections.count(id)) return;
  } else if (events & EPOLLRDHUP) {
    onPeerClosed(c);
    if (!_connections.count(id)) return;
  }
  if (events & EPOLLOUT) flush(c);
}

void Loop::readFrom(Connection& c) {
  const std::uint64_t id = c.id;
  if (c.phase == Connection::Phase::Lingering) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        c.lingered += static_cast<std::size_t>(n);
        if (c.lingered > kLingerMaxBytes) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;
    }
    close(c);
    return;
  }

  // Read what is there (a bounded amount, so one client cannot hold the thread), then
  // hand it to the reader.
  std::size_t got = 0;
  while (got < 4 * kReadChunk) {
    const std::size_t before = c.input.size();
    c.input.resize(before + kReadChunk);
    const ssize_t n = ::recv(c.fd, c.input.data() + before, kReadChunk, 0);
    c.input.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      c.lastInput = Clock::now();
      continue;
    }
    if (n == 0) {
      c.peerClosed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close(c);
    return;
  }
  advance(c);
  if (!_connections.count(id)) return;
  if (c.peerClosed && c.phase == Connection::Phase::Reading) {
    // Nothing more will come: a request that is not whole never will be.
    close(c);
    return;
  }
  updateInterest(c);
}

void Loop::onPeerClosed(Connection& c) {
  c.peerClosed = true;
  switch (c.phase) {
    case Connection::Phase::Reading:
      readFrom(c);  // takes the rest, then closes
      return;
    case Connection::Phase::Waiting:
    case Connection::Phase::Streaming:
      // A generation whose client went away stops, queued, building or running; one
      // whose client only closed its sending side with the request is answered.
      if (c.cancel && !c.halfClosedWithRequest && Clock::now() - c.requestDone > kHalfCloseGrace) {
        close(c);
        return;
      }
      break;
    case Connection::Phase::Lingering:
      close(c);
      return;
    case Connection::Phase::Writing:
      break;  // writing shows whether the client is still there
  }
  updateInterest(c);
}

// Feeds buffered input to the reader and acts on what it finds, request after request,
// as long as nothing is in flight.
void Loop::advance(Connection& c) {
  const std::uint64_t id = c.id;
  while (_connections.count(id) && c.phase == Connection::Phase::Reading) {
    const std::size_t used = c.input.empty() ? 0 : c.reader.feed(c.input);
    c.input.erase(0, used);
    if (!c.headSince && c.reader.started()) c.headSince = Clock::now();
    switch (c.reader.state()) {
      case HttpRequestReader::State::Failed:
        // Whatever follows cannot be framed: it is read and thrown away after the reply.
        c.closeAfterReply = true;
        c.unreadBody = true;
        reply(c, readerError(c.reader.error()));
        return;
      case HttpRequestReader::State::HeadReady:
        onHead(c);
        continue;
      case HttpRequestReader::State::Complete:
        dispatch(c);
        return;
      case HttpRequestReader::State::Body: {
        const std::size_t held = c.reader.body().size();
        _bufferedBodies += held - c.bodyCounted;
        c.bodyCounted = held;
        if (_bufferedBodies > kMaxBufferedBodies) {
          c.closeAfterReply = true;
          c.unreadBody = true;
          ApiReply busy = errorResponse(503, QStringLiteral("Too many large requests at once, try again shortly"),
                                        QStringLiteral("service_unavailable"), QStringLiteral("server_busy"));
          busy.headers.emplace_back("Retry-After", "5");
          reply(c, std::move(busy));
          return;
        }
        if (used == 0 || c.input.empty()) return;
        continue;
      }
      case HttpRequestReader::State::Head:
        if (used == 0 || c.input.empty()) return;
        continue;
    }
  }
}

const std::vector<std::string>& Loop::ownAddresses(bool refresh) {
  if (_core.settings.ownAddresses) return *_core.settings.ownAddresses;
  const auto now = Clock::now();
  if (!_ownListed || (refresh && now - _ownListedAt > 5s)) {
    _own = listOwnAddresses();
    _ownListed = true;
    _ownListedAt = now;
  }
  return _own;
}

std::optional<ApiReply> Loop::checkHead(const HttpRequestReader& reader, Route* route) {
  const HttpHead& head = reader.head();
  // Who is asking comes first: a page of another site learns nothing, not even a 404.
  auto denied = hostAndOriginCheck(head, ownAddresses(false));
  if (denied && denied->status == 403 && !_core.settings.ownAddresses)
    denied = hostAndOriginCheck(head, ownAddresses(true));
  if (denied) return denied;
  const bool declared = reader.framing() == BodyFraming::Length;
  if (auto early =
          maxBodySizeMiddleware(declared ? std::optional<std::uint64_t>(reader.contentLength()) : std::nullopt))
    return early;
  const std::string* authorization = head.find("Authorization");
  if (auto early = apiKeyMiddleware(head.method, head.path, authorization ? *authorization : std::string(),
                                    _core.settings.apiKey))
    return early;
  const auto found = findRoute(head.method, head.path);
  if (!found) return routeNotFound();
  *route = *found;
  if (isPostRoute(*found)) return contentTypeCheck(head);
  return std::nullopt;
}

void Loop::onHead(Connection& c) {
  const HttpHead& head = c.reader.head();
  c.http10 = head.minorVersion == 0;
  c.headOnly = head.method == "HEAD";
  if (!head.keepAlive()) c.closeAfterReply = true;
  Route route = Route::Health;
  if (auto early = checkHead(c.reader, &route)) {
    c.unreadBody = c.reader.framing() == BodyFraming::Chunked ||
                   (c.reader.framing() == BodyFraming::Length && c.reader.contentLength() > 0);
    if (c.unreadBody) c.closeAfterReply = true;
    reply(c, std::move(*early));
    return;
  }
  c.reader.readBody();
  if (c.reader.state() == HttpRequestReader::State::Body) {
    c.bodySince = Clock::now();
    if (head.expectsContinue() && !c.http10) {
      c.output += "HTTP/1.1 100 Continue\r\n\r\n";
      flush(c);
    }
  }
}

void Loop::dispatch(Connection& c) {
  const HttpHead& head = c.reader.head();
  const auto route = findRoute(head.method, head.path);
  if (!route) {  // checked with the head; kept for safety
    reply(c, routeNotFound());
    return;
  }
  c.requestDone = Clock::now();
  c.halfClosedWithRequest = c.peerClosed;

  ApiRequest request;
  request.method = head.method;
  request.path = head.path;
  if (const std::string* type = head.find("Content-Type")) request.contentType = *type;
  request.body = c.reader.takeBody();
  releaseBody(c);
  std::vector<ContentCoding> codings;
  if (const auto parsed = parseContentEncoding(head.list("Content-Encoding")); parsed) codings = *parsed;

  auto handlers = _core.handlers;
  std::function<QCoro::Task<ApiReply>(ApiRequest)> job;
  bool parsesJson = false;
  switch (*route) {
    case Route::Health:
      job = [handlers](ApiRequest) { return readyReply(handlers->handleHealth()); };
      break;
    case Route::Models:
      job = [handlers](ApiRequest) { return readyReply(handlers->handleModels()); };
      break;
    case Route::Embeddings:
      reply(c, handlers->handleEmbeddings());
      return;
    case Route::Tokenize: {
      parsesJson = true;
      // A count queued behind a long one is not made for a client that went away.
      c.cancel = CancelToken::create();
      auto cancel = c.cancel;
      job = [handlers, cancel](ApiRequest r) { return handlers->handleTokenize(std::move(r), cancel); };
      break;
    }
    case Route::ChatCompletions:
    case Route::Completions: {
      parsesJson = true;
      c.cancel = CancelToken::create();
      auto cancel = c.cancel;
      const bool chat = *route == Route::ChatCompletions;
      job = [handlers, cancel, chat](ApiRequest r) {
        return chat ? handlers->handleChatCompletions(std::move(r), cancel)
                    : handlers->handleCompletions(std::move(r), cancel);
      };
      break;
    }
  }
  if (*route == Route::Tokenize || *route == Route::ChatCompletions || *route == Route::Completions) {
    // Waiting costs the client nothing, so many could wait at once and hold every slot.
    if (_waitingRequests >= ApiHttpServer::kMaxWaitingRequests) {
      c.cancel.reset();
      ApiReply busy =
          errorResponse(503, QStringLiteral("Too many requests are waiting for an answer, try again shortly"),
                        QStringLiteral("service_unavailable"), QStringLiteral("too_many_waiting_requests"));
      busy.headers.emplace_back("Retry-After", "5");
      reply(c, std::move(busy));
      return;
    }
    c.holdsWaitSlot = true;
    ++_waitingRequests;
  }
  c.phase = Connection::Phase::Waiting;
  updateInterest(c);
  std::weak_ptr<ApiHttpServer::Core> core = _core.shared_from_this();
  const std::uint64_t id = c.id;
  QObject* const ui = _core.uiContext;
  auto toUi = [core, id, ui](std::function<QCoro::Task<ApiReply>(ApiRequest)> job, ApiRequest request) {
    QMetaObject::invokeMethod(
        ui,
        [core, id, job = std::move(job), request = std::move(request)]() mutable {
          runOnUi(core, id,
                  [job = std::move(job), request = std::move(request)]() mutable { return job(std::move(request)); });
        },
        Qt::QueuedConnection);
  };
  if (codings.empty() && !parsesJson) {
    toUi(std::move(job), std::move(request));
    return;
  }
  // Unpacking and parsing take time in proportion to the body: neither this thread (every
  // connection waits on it) nor the UI thread does them.
  preparationWorker().post([core, id, toUi, job = std::move(job), request = std::move(request),
                            codings = std::move(codings), parsesJson]() mutable {
    auto alive = core.lock();
    if (!alive) return;
    if (!codings.empty()) {
      const std::size_t limit =
          std::min<std::size_t>(kMaxBodyBytes, std::max(kMinDecodedLimit, request.body.size() * kMaxDecodeRatio));
      const DecodeStatus status = decodeContent(request.body, codings, limit);
      if (status == DecodeStatus::TooLarge) {
        alive->deliver(id, requestTooLarge());
        return;
      }
      if (status == DecodeStatus::Invalid) {
        alive->deliver(
            id, errorResponse(400, QStringLiteral("The request body could not be decoded."),
                              QStringLiteral("invalid_request_error"), QStringLiteral("invalid_content_encoding")));
        return;
      }
    }
    if (parsesJson) {
      request.parsed = std::make_shared<ParsedJsonBody>();
      request.parsed->status = parseJsonWithin(bodyAsUtf8(request), kMaxJsonDepth, request.parsed->value);
      std::string().swap(request.body);  // the parsed value is what the handler reads
    }
    alive.reset();
    toUi(std::move(job), std::move(request));
  });
}

void Loop::takeReplies() {
  std::deque<std::pair<std::uint64_t, ApiReply>> ready;
  {
    std::lock_guard lock(_core.mutex);
    ready.swap(_core.replies);
  }
  for (auto& [id, answer] : ready) {
    auto it = _connections.find(id);
    if (it == _connections.end()) {
      // The client is gone; a stream that was started for it stops.
      if (answer.stream) answer.stream->cancelToken()->cancel();
      continue;
    }
    if (it->second->phase != Connection::Phase::Waiting) continue;
    reply(*it->second, std::move(answer));
  }
}

void Loop::reply(Connection& c, ApiReply answer) {
  releaseBody(c);
  releaseWaitSlot(c);
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  if (!answer.contentType.empty()) text += "Content-Type: " + answer.contentType + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    if (equalsIgnoringCase(name, "connection")) continue;  // this side decides
    text += name + ": " + value + "\r\n";
  }
  if (answer.stream) {
    c.stream = answer.stream;
    c.streamEnded = false;
    // HTTP/1.0 has no chunks: the stream's end is the connection's end.
    c.chunkedStream = !c.http10;
    if (c.chunkedStream)
      text += "Transfer-Encoding: chunked\r\n";
    else
      c.closeAfterReply = true;
  } else {
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  // The last reply on the connection says so: the client asked, or it sends nothing more.
  if (c.closeAfterReply || (c.peerClosed && c.input.empty()))
    text += "Connection: close\r\n";
  else if (c.http10)
    text += "Connection: keep-alive\r\n";
  text += "\r\n";
  if (c.headOnly) {
    if (c.stream) c.stream->cancelToken()->cancel();
    c.stream.reset();
  } else if (!answer.stream) {
    text += answer.body;
  }
  c.output += text;
  c.lastOutput = c.replySince = Clock::now();
  if (c.stream) {
    c.phase = Connection::Phase::Streaming;
    std::weak_ptr<ApiHttpServer::Core> core = _core.shared_from_this();
    c.stream->setNotifier([core]() {
      if (auto alive = core.lock()) alive->wake();
    });
    pumpStream(c);
    return;
  }
  c.phase = Connection::Phase::Writing;
  flush(c);
}

void Loop::pumpStream(Connection& c) {
  if (!c.stream || c.streamEnded) return;
  const std::uint64_t id = c.id;
  if (c.output.size() - c.outputSent < kMaxPendingOutput) {
    std::vector<std::string> events;
    const bool ended = c.stream->drain(events);
    for (const auto& event : events) c.output += c.chunkedStream ? chunk(event) : event;
    if (ended) {
      c.streamEnded = true;
      if (c.chunkedStream) c.output += "0\r\n\r\n";
      c.stream->setNotifier(nullptr);
      c.stream.reset();
      c.phase = Connection::Phase::Writing;
    }
  }
  flush(c);
  if (_connections.count(id)) updateInterest(c);
}

void Loop::flush(Connection& c) {
  const std::uint64_t id = c.id;
  while (c.outputSent < c.output.size()) {
    const ssize_t n = ::send(c.fd, c.output.data() + c.outputSent, c.output.size() - c.outputSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outputSent += static_cast<std::size_t>(n);
      c.lastOutput = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close(c);  // the client is gone
    return;
  }
  if (c.outputSent == c.output.size()) {
    c.output.clear();
    c.outputSent = 0;
    if (c.phase == Connection::Phase::Writing) {
      afterReply(c);
      if (!_connections.count(id)) return;
    }
  } else if (c.outputSent > kReadChunk && c.outputSent * 2 > c.output.size()) {
    c.output.erase(0, c.outputSent);
    c.outputSent = 0;
  }
  updateInterest(c);
}

void Loop::afterReply(Connection& c) {
  c.cancel.reset();
  ++c.answered;
  if (c.closeAfterReply) {
    if (c.unreadBody && !c.peerClosed) {
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Connection::Phase::Lingering;
      c.phaseSince = Clock::now();
      c.input.clear();
      updateInterest(c);
      return;
    }
    close(c);
    return;
  }
  c.reader.reset();
  c.phase = Connection::Phase::Reading;
  c.phaseSince = Clock::now();
  c.headSince.reset();
  c.bodySince.reset();
  c.unreadBody = false;
  c.headOnly = false;
  const std::uint64_t id = c.id;
  advance(c);  // a pipelined request may be waiting already
  if (!_connections.count(id)) return;
  if (c.peerClosed && c.phase == Connection::Phase::Reading) close(c);
}

void Loop::sweep() {
  const auto now = Clock::now();
  _lastSweep = now;
  if (_acceptPaused && now >= _acceptPausedUntil) resumeAccepting();
  std::vector<std::uint64_t> expired;
  std::vector<std::uint64_t> timedOut;
  for (auto& [id, connection] : _connections) {
    Connection& c = *connection;
    switch (c.phase) {
      case Connection::Phase::Reading:
        if (c.reader.state() == HttpRequestReader::State::Body) {
          if (now - c.lastInput > ApiHttpServer::kBodyStallTimeout ||
              (c.bodySince && now - *c.bodySince > ApiHttpServer::kBodyTimeout))
            timedOut.push_back(id);
        } else if (c.headSince) {
          if (now - *c.headSince > ApiHttpServer::kHeadTimeout) timedOut.push_back(id);
        } else if (now - c.phaseSince > ApiHttpServer::kIdleTimeout) {
          expired.push_back(id);
        }
        break;
      case Connection::Phase::Writing:
        if (c.outputSent < c.output.size() &&
            (now - c.lastOutput > ApiHttpServer::kWriteStallTimeout || now - c.replySince > kWholeReplyTimeout))
          expired.push_back(id);
        break;
      case Connection::Phase::Streaming:
        if (c.outputSent < c.output.size() && now - c.lastOutput > ApiHttpServer::kWriteStallTimeout)
          expired.push_back(id);
        break;
      case Connection::Phase::Lingering:
        if (now - c.phaseSince > kLingerTime) expired.push_back(id);
        break;
      case Connection::Phase::Waiting:
        break;
    }
  }
  for (const auto id : expired) {
    if (auto it = _connections.find(id); it != _connections.end()) close(*it->second);
  }
  for (const auto id : timedOut) {
    auto it = _connections.find(id);
    if (it == _connections.end()) continue;
    Connection& c = *it->second;
    // The client may still be sending: what it sends is thrown away after the reply.
    c.closeAfterReply = true;
    c.unreadBody = true;
    reply(c, requestTimeout());
  }
}

ApiHttpServer::ApiHttpServer(Settings settings, std::shared_ptr<LocalApiHandlers> handlers, QObject* uiContext)
    : _core(std::make_shared<Core>(std::move(settings), std::move(handlers), uiContext)) {
  preparationWorker();  // made here, on the UI thread, rather than on the server's own
}

ApiHttpServer::~ApiHttpServer() { stop(); }

bool ApiHttpServer::bind(const std::string& host, int port, std::string* error, bool* addressInUse) {
  *addressInUse = false;
  const auto failWith = [&](const char* step) {
    const int code = errno;
    *addressInUse = code == EADDRINUSE;
    *error = std::string(step) + ": " + std::strerror(code);
    return false;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "invalid address " + host;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith("socket");
  _core->listenFd = fd;
  // Only SO_REUSEADDR: a port that another listener holds must fail to bind.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return failWith("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen");
  _core->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  _core->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (_core->wakeFd < 0 || _core->epollFd < 0) return failWith("epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  ::epoll_ctl(_core->epollFd, EPOLL_CTL_ADD, fd, &event);
  event.data.u64 = 1;
  ::epoll_ctl(_core->epollFd, EPOLL_CTL_ADD, _core->wakeFd, &event);
  return true;
}

void ApiHttpServer::start() {
  if (_thread.joinable() || _core->epollFd < 0) return;
  auto core = _core;
  _thread = std::thread([core]() { core->run(); });
}

void ApiHttpServer::stop() {
  {
    std::lock_guard lock(_core->mutex);
    _core->stopping = true;
    // Streams that were answered but never picked up stop with everything else.
    for (auto& [id, reply] : _core->replies) {
      if (reply.stream) reply.stream->cancelToken()->cancel();
    }
    _core->replies.clear();
  }
  if (_core->wakeFd >= 0) _core->wake();
  if (_thread.joinable()) _thread.join();
  if (_core->listenFd >= 0) {
    ::close(_core->listenFd);
    _core->listenFd = -1;
  }
}

}  // namespace corvelle::app::local_api

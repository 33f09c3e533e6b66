#include "server_fixture.h"

#include "common/await_result.h"
#include "common/gzip_body.h"

#include "local_api/api_http_server.h"
#include "local_api/local_api_handlers.h"

#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace corvelle::test {
namespace {

using app::local_api::LocalApiHandlers;

const std::string kHost = "Host: 127.0.0.1\r\n";

// A request that asks the server to close after its reply.
std::string req(const std::string& method, const std::string& path, const std::string& headers,
                const std::string& body = {}) {
  return method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::string postJson(const std::string& path, const std::string& body, const std::string& extra = kHost,
                     const std::string& type = "application/json") {
  std::string headers = extra;
  if (!type.empty()) headers += "Content-Type: " + type + "\r\n";
  return req("POST", path, headers + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string gzip(const std::string& data) { return gzipped(data, Z_BEST_SPEED); }

std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

std::string code(const RawResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"]["code"].is_string()) return {};
  return body["error"]["code"];
}

// Many clients at once on their own thread, as a load tool drives a server: each keeps its
// connection busy (pipelining a stream of requests without waiting, or sending the next as
// soon as the last is answered) and connects again whenever the server closes it.
class Flood {
 public:
  Flood(int port, int connections, bool pipelining) : _port(port), _pipelining(pipelining) {
    for (int i = 0; i < 400; ++i) _burst += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    _clients.resize(size_t(connections));
    for (auto& c : _clients) open(c);
    _thread = std::thread([this]() { run(); });
  }
  ~Flood() {
    _stop = true;
    _thread.join();
    for (auto& c : _clients) ::close(c.fd);
  }
  long replies() const { return _replies; }
  long reconnects() const { return _reconnects; }

 private:
  struct Client {
    int fd = -1;
    std::string out;
    size_t sent = 0;
    std::string in;
  };

  void open(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Client{};
    c.fd = connectTo(_port);
    if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.out = _pipelining ? _burst : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  // Counts whole replies in what came and, when each waits for its answer, asks again.
  void consume(Client& c) {
    for (;;) {
      const size_t head = c.in.find("\r\n\r\n");
      if (head == std::string::npos) return;
      size_t length = 0;
      const size_t at = c.in.find("Content-Length: ");
      if (at != std::string::npos && at < head) length = std::stoul(c.in.substr(at + 16));
      if (c.in.size() < head + 4 + length) return;
      c.in.erase(0, head + 4 + length);
      ++_replies;
      if (!_pipelining) {
        c.out = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        c.sent = 0;
      }
    }
  }

  void run() {
    std::vector<pollfd> fds(_clients.size());
    char buffer[65536];
    while (!_stop) {
      for (size_t i = 0; i < _clients.size(); ++i) {
        fds[i] = pollfd{_clients[i].fd, short(POLLIN | (_clients[i].sent < _clients[i].out.size() ? POLLOUT : 0)), 0};
      }
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      for (size_t i = 0; i < _clients.size() && !_stop; ++i) {
        Client& c = _clients[i];
        bool closed = c.fd < 0 || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL));
        if (!closed && (fds[i].revents & POLLIN)) {
          const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
          if (n > 0) {
            // A pipelining client reads what comes but only needs the count now and then.
            c.in.append(buffer, size_t(n));
            consume(c);
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed = true;
          }
        }
        if (!closed && (fds[i].revents & POLLOUT)) {
          const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += size_t(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
          if (_pipelining && c.sent == c.out.size()) c.sent = 0;  // and again, without waiting
        }
        if (closed) {
          ++_reconnects;
          open(c);
        }
      }
    }
  }

  const int _port;
  const bool _pipelining;
  std::string _burst;
  std::vector<Client> _clients;
  std::atomic<bool> _stop{false};
  std::atomic<long> _replies{0};
  std::atomic<long> _reconnects{0};
  std::thread _thread;
};

class HostileRequestsTest : public LocalApiServerTest {
 protected:
  void SetUp() override {
    LocalApiServerTest::SetUp();
    startServer();
  }
  // Runs `work` off this thread while the UI thread keeps answering.
  std::vector<RawResponse> exchange(const std::string& bytes, bool halfClose = false) {
    const int p = port;
    return offThread([p, bytes, halfClose]() { return exchangeAll(p, bytes, halfClose); });
  }
  int health() {
    const int p = port;
    return offThread([p]() { return healthStatusWithin(p, 4000); });
  }
};

TEST_F(HostileRequestsTest, EveryHostileRequestGetsItsStatusAndTheServerStaysUp) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    std::string code;  // "error.code" of the first reply, when set
    bool halfClose = false;
  };
  const std::string p = std::to_string(port);
  const std::string completion = R"({"prompt":"x"})";
  std::string headerFlood;
  for (int i = 0; i < 101; ++i) headerFlood += "X-Filler-" + std::to_string(i) + ": a\r\n";
  json manyMessages = json::array();
  for (int i = 0; i < 401; ++i) manyMessages.push_back(json{{"role", "user"}, {"content", "hi"}});
  const std::string deepType =
      R"({"messages":[{"role":"user","content":[{"type":)" + nested("[", "]", 100000) + "}]}]}";
  const std::string zipped = gzip(completion);
  const std::string bomb = gzip(std::string(33 * 1024 * 1024, ' '));
  const std::string gzipHeaders = kHost + "Content-Encoding: gzip\r\n";

  const std::vector<Case> cases = {
      // Who is asking.
      {"a page's own name (DNS rebinding)",
       req("GET", "/", "Host: attacker.example:" + p + "\r\n"),
       {403},
       "forbidden_host"},
      {"a rebound name on a keyed route", req("GET", "/v1/models", "Host: attacker.example\r\n"), {403}},
      {"a loopback address with the port", req("GET", "/", "Host: 127.0.0.1:" + p + "\r\n"), {200}},
      {"a name under .localhost", req("GET", "/", "Host: app.localhost:" + p + "\r\n"), {200}},
      {"the IPv6 loopback", req("GET", "/", "Host: [::1]:" + p + "\r\n"), {200}},
      {"no Host in HTTP/1.1", req("GET", "/", ""), {400}, "invalid_host"},
      {"two Hosts", req("GET", "/", kHost + kHost), {400}, "invalid_host"},
      {"an absolute target naming another host", req("GET", "http://attacker.example/", kHost), {403}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {200}},
      {"a page of another site",
       req("GET", "/", kHost + "Origin: https://attacker.example\r\n"),
       {403},
       "forbidden_origin"},
      {"an opaque origin", req("GET", "/", kHost + "Origin: null\r\n"), {403}},
      {"a cross-site fetch", req("GET", "/", kHost + "Sec-Fetch-Site: cross-site\r\n"), {403}},
      {"a page on this machine", req("GET", "/", kHost + "Origin: http://localhost:3000\r\n"), {200}},
      // What is sent.
      {"a text/plain POST",
       postJson("/v1/completions", completion, kHost, "text/plain"),
       {415},
       "unsupported_media_type"},
      {"a form POST", postJson("/v1/chat/completions", "a=b", kHost, "application/x-www-form-urlencoded"), {415}},
      {"no content type", postJson("/v1/completions", completion, kHost, ""), {415}},
      {"JSON with a charset", postJson("/v1/completions", completion, kHost, "application/json; charset=utf-8"), {200}},
      {"a 200,000-deep messages array",
       postJson("/v1/chat/completions", R"({"messages":)" + nested("[", "]", 200000) + "}"),
       {400},
       "json_too_deep"},
      {"a deep content-part type", postJson("/v1/chat/completions", deepType), {400}, "json_too_deep"},
      {"a string for temperature", postJson("/v1/completions", R"({"temperature":"hot"})"), {400}, "invalid_type"},
      {"401 messages",
       postJson("/v1/chat/completions", json{{"messages", manyMessages}}.dump()),
       {400},
       "too_many_messages"},
      // Heads and framing.
      {"101 header fields", req("GET", "/", kHost + headerFlood), {431}, "request_header_fields_too_large"},
      {"a 70 KB header", req("GET", "/", kHost + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), {431}},
      {"two different lengths",
       req("POST", "/v1/completions",
           kHost + "Content-Type: application/json\r\nContent-Length: 14\r\nContent-Length: 15\r\n", completion),
       {400},
       "invalid_content_length"},
      {"two equal lengths",
       req("POST", "/v1/completions",
           kHost + "Content-Type: application/json\r\nContent-Length: 14\r\nContent-Length: 14\r\n", completion),
       {200}},
      {"a signed length",
       req("POST", "/v1/completions", kHost + "Content-Type: application/json\r\nContent-Length: +14\r\n", completion),
       {400},
       "invalid_content_length"},
      {"a length that is no number",
       req("POST", "/v1/completions", kHost + "Content-Type: application/json\r\nContent-Length: abc\r\n", completion),
       {400},
       "invalid_content_length"},
      {"length and chunks together",
       req("POST", "/v1/completions",
           kHost + "Content-Type: application/json\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
           "0\r\n\r\n"),
       {400},
       "invalid_framing"},
      {"an unknown transfer coding",
       req("POST", "/v1/completions", kHost + "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n"),
       {400},
       "invalid_framing"},
      {"a chunk size that is no number",
       req("POST", "/v1/completions", kHost + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
           "zz\r\n{}\r\n0\r\n\r\n"),
       {400},
       "invalid_framing"},
      {"a folded header", req("GET", "/", kHost + "X-A: b\r\n c\r\n"), {400}, "malformed_request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + kHost + "\r\n", {505}},
      // Encodings.
      {"an unknown content encoding",
       postJson("/v1/completions", completion, kHost + "Content-Encoding: compress\r\n"),
       {415},
       "unsupported_content_encoding"},
      {"a gzip body", postJson("/v1/completions", zipped, gzipHeaders), {200}},
      {"a gzip body that is not gzip",
       postJson("/v1/completions", completion, gzipHeaders),
       {400},
       "invalid_content_encoding"},
      {"a gzip body past 32 MB unpacked", postJson("/v1/completions", bomb, gzipHeaders), {413}, "request_too_large"},
      // Connections.
      {"three pipelined requests",
       "GET / HTTP/1.1\r\n" + kHost + "\r\n" + "POST /v1/completions HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n" + completion +
           req("GET", "/v1/models", kHost),
       {200, 200, 200}},
      {"a half-closed health check", "GET / HTTP/1.1\r\n" + kHost + "\r\n", {200}, "", true},
      {"a half-closed completion",
       "POST /v1/completions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n" +
           completion,
       {200},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = exchange(c.bytes, c.halfClose);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses);
    if (!c.code.empty() && !replies.empty()) {
      EXPECT_EQ(code(replies.front()), c.code) << replies.front().body;
      EXPECT_EQ(replies.front().headers.at("content-type"), "application/json");
    }
    EXPECT_EQ(health(), 200);
  }
  // The pipelined and half-closed completions reached the engine, and only they.
  EXPECT_EQ(engine->requests.size(), 5);
}

TEST_F(HostileRequestsTest, IdleAndTricklingConnectionsDoNotLockOthersOut) {
  // Far more idle sockets and half-sent heads than the server keeps.
  std::vector<int> sockets;
  for (int i = 0; i < 300; ++i) sockets.push_back(connectTo(port));
  const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
  for (int i = 0; i < 600; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    sockets.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(health(), 200);

  // A client that keeps trickling its head is cut off at the head deadline.
  const int p = port;
  const bool cutOff = offThread(
      [p, half]() {
        const int fd = connectTo(p);
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        std::string received;
        for (int second = 0; second < 20; ++second) {
          ::send(fd, "a", 1, MSG_NOSIGNAL);
          timeval wait{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
          char buffer[4096];
          const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
          if (n > 0) received.append(buffer, static_cast<size_t>(n));
          if (n == 0) break;
        }
        ::close(fd);
        return received.rfind("HTTP/1.1 408 ", 0) == 0;
      },
      30000);
  EXPECT_TRUE(cutOff);
  for (int fd : sockets) ::close(fd);
}

// Every slot taken by clients that keep their connections busy: a newcomer's health check,
// model list and root are still answered within the client's own one-second limit. The
// plain load is wrk's, whose 300 connections reconnect as fast as they are let go.
TEST_F(HostileRequestsTest, ANewcomerIsAnsweredUnderAFloodOfBusyConnections) {
  const int p = port;
  const auto probe = [p]() {
    const int probes = 12;
    int count = 0;
    for (int i = 0; i < probes; ++i) {
      const std::string path = i % 3 == 0 ? "/" : i % 3 == 1 ? "/v1/models" : "/health";
      const auto replies =
          exchangeAll(p, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false, 1000);
      if (replies.size() == 1 && replies.front().status == (i % 3 == 2 ? 404 : 200)) ++count;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return count;
  };
  {
    SCOPED_TRACE("256 pipelining connections");
    Flood flood(p, int(app::local_api::ApiHttpServer::kMaxConnections), true);
    ASSERT_TRUE(waitUntil([&]() { return flood.replies() > 2000; }, 30000)) << "the flood did not get going";
    EXPECT_EQ(offThread(probe, 60000), 12)
        << flood.replies() << " flood replies, " << flood.reconnects() << " reconnects";
  }
  {
    SCOPED_TRACE("wrk -c300");
    const QString wrk = QStandardPaths::findExecutable(QStringLiteral("wrk"));
    ASSERT_FALSE(wrk.isEmpty()) << "wrk is not installed (scripts/bootstrap installs it)";
    QProcess load;
    load.start(wrk, {QStringLiteral("-t4"), QStringLiteral("-c300"), QStringLiteral("-d60s"),
                     QStringLiteral("http://127.0.0.1:%1/").arg(p)});
    ASSERT_TRUE(load.waitForStarted());
    waitUntil([]() { return false; }, 1000);  // every slot taken
    EXPECT_EQ(offThread(probe, 60000), 12);
    load.kill();
    load.waitForFinished();
  }
  EXPECT_EQ(health(), 200);
}

TEST_F(HostileRequestsTest, WaitingGenerationsNeitherHoldOtherRoutesNorQueueWithoutEnd) {
  engine->endless = true;
  engine->pieceDelay = std::chrono::milliseconds(5);
  const int p = port;
  // One stream holds the model; as many plain requests as may wait queue behind it.
  std::vector<std::future<RawResponse>> clients;
  clients.push_back(std::async(std::launch::async, [p]() {
    return rawExchange(p, request("POST", "/v1/completions", {}, R"({"prompt":"x","stream":true})"));
  }));
  ASSERT_TRUE(waitUntil([&]() { return engine->running == 1; }));
  for (qsizetype i = 0; i < LocalApiHandlers::kMaxWaitingGenerations; ++i) {
    clients.push_back(std::async(std::launch::async, [p]() {
      return rawExchange(p, request("POST", "/v1/chat/completions", {}, R"({"messages":[]})"));
    }));
  }
  ASSERT_TRUE(waitUntil(
      [&]() { return server().handlers()->turns()->waitingCount() == LocalApiHandlers::kMaxWaitingGenerations; }));

  EXPECT_EQ(health(), 200);
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);
  for (const std::string body : {R"({"prompt":"y"})", R"({"prompt":"y","stream":true})"}) {
    RawResponse busy = post("/v1/completions", json::parse(body));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers["retry-after"], "5");
    EXPECT_EQ(code(busy), "too_many_waiting_requests");
  }
  EXPECT_EQ(engine->requests.size(), 1);

  // Stopping ends the stream and drops the waiting ones.
  ASSERT_TRUE(runTask(server().stop()));
  for (auto& client : clients) {
    EXPECT_TRUE(waitUntil([&]() { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
  EXPECT_TRUE(waitUntil([&]() { return engine->running == 0; }));
  EXPECT_EQ(engine->requests.size(), 1);
}

// Clients whose requests wait (behind a busy model, or a long token count) cost the server
// nothing of their own: as many as there are slots could hold every one. Past the bound
// they are told to come back, others still get in, and those waiting are answered after.
TEST_F(HostileRequestsTest, WaitingClientsCannotHoldEverySlot) {
  // The model is busy with another turn (a chat in the app), and counting is slow.
  auto turn = resultOf(server().handlers()->turns()->acquire(nullptr));
  ASSERT_TRUE(turn);
  engine->holdCounts = true;
  engine->exactTokens = 7;

  std::vector<int> sockets;
  const std::size_t clients = app::local_api::ApiHttpServer::kMaxConnections;
  for (std::size_t i = 0; i < clients; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const bool generation = i < std::size_t(LocalApiHandlers::kMaxWaitingGenerations);
    const std::string text = generation ? request("POST", "/v1/completions", {}, R"({"prompt":"x"})")
                                        : request("POST", "/v1/tokenize", {}, R"({"prompt":"count me"})");
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    sockets.push_back(fd);
  }
  // Every client is either waiting or has been answered and let go.
  std::vector<bool> answered(clients, false);
  const auto settled = [&]() {
    std::size_t done = 0;
    for (std::size_t i = 0; i < clients; ++i) {
      char byte;
      if (!answered[i] && ::recv(sockets[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) answered[i] = true;
      done += answered[i];
    }
    return done + std::size_t(engine->countsWaiting) + std::size_t(server().handlers()->turns()->waitingCount()) ==
           clients;
  };
  ASSERT_TRUE(waitUntil(settled, 30000));
  EXPECT_EQ(health(), 200) << "waiting clients hold every slot";

  engine->holdCounts = false;
  turn.reset();
  std::map<int, int> statuses;
  for (int fd : sockets) {
    const int p = fd;
    const auto replies = offThread([p]() { return repliesOn(p); });
    ::close(fd);
    ASSERT_EQ(replies.size(), 1u);
    const RawResponse& r = replies.front();
    ++statuses[r.status];
    if (r.status == 503) {
      EXPECT_EQ(code(r), "too_many_waiting_requests");
      EXPECT_EQ(r.headers.at("retry-after"), "5");
    }
  }
  EXPECT_EQ(statuses[200], int(app::local_api::ApiHttpServer::kMaxWaitingRequests));
  EXPECT_EQ(statuses[503], int(clients - app::local_api::ApiHttpServer::kMaxWaitingRequests));
  EXPECT_EQ(post("/v1/completions", json{{"prompt", "after"}}).status, 200);
}

// Load that arrives from outside, as one table against the real server: each probe ends
// (with the status it should get) within its bound, and a plain request from someone else
// still gets through after it.
TEST_F(HostileRequestsTest, HostileLoadLeavesTheServerToOthers) {
  const int p = port;
  const std::string gzipHeaders = kHost + "Content-Encoding: gzip\r\n";
  // Valid JSON that unpacks to a thousand times its compressed size, yet stays under the
  // size limit: only the ratio stops it.
  const std::string ratioBomb = gzip(R"({"prompt":"x","pad":")" + std::string(4 * 1024 * 1024, ' ') + R"("})");
  std::string smallObjects = R"({"prompt":"x","extra":[)";
  for (int i = 0; i < 200000; ++i) smallObjects += i ? R"(,{"a":1})" : R"({"a":1})";
  smallObjects += "]}";

  struct Probe {
    const char* name;
    std::function<bool()> run;  // off the UI thread; true when the server answered as it should
    int boundMs;
  };
  const std::vector<Probe> probes = {
      {"a compressed body far beyond the unpacking ratio",
       [&]() {
         const auto r = exchangeAll(p, postJson("/v1/completions", ratioBomb, gzipHeaders));
         return r.size() == 1 && r[0].status == 413;
       },
       20000},
      {"200,000 small objects in one body",
       [&]() {
         const auto r = exchangeAll(p, postJson("/v1/completions", smallObjects), false, 30000);
         return r.size() == 1 && r[0].status == 200;
       },
       40000},
      {"pipelining clients that never read fill every slot",
       [&]() {
         // Each asks for many replies (answered by the server thread alone) and reads none,
         // with a tiny receive window so the replies back up at once.
         std::string pipeline;
         for (int i = 0; i < 4000; ++i) pipeline += "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         std::vector<int> sockets;
         for (std::size_t i = 0; i < app::local_api::ApiHttpServer::kMaxConnections; ++i) {
           const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
           const int small = 2048;
           ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
           sockaddr_in address{};
           address.sin_family = AF_INET;
           address.sin_port = htons(static_cast<uint16_t>(p));
           address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
           if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
           ::fcntl(fd, F_SETFL, O_NONBLOCK);
           ::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
           sockets.push_back(fd);
         }
         // A writer counts as stalled after a short grace; until then a newcomer may still be
         // turned away, so it tries again for a while.
         int status = 0;
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         while (status != 200 && std::chrono::steady_clock::now() < deadline) {
           status = healthStatusWithin(p, 2000);
           if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
         for (int fd : sockets) ::close(fd);
         return status == 200;
       },
       40000},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    EXPECT_TRUE(offThread(probe.run, probe.boundMs));
    EXPECT_EQ(health(), 200);
  }
}

}  // namespace
}  // namespace corvelle::test

/*
 * Drives the web tools' GET, POST and page reading against a real HTTP peer on loopback, and
 * checks what the peer received as well as what the tool returned. Each test registers its
 * handlers, calls startPeer(), then compares the text from outcomeOf(), where a failure shows as a
 * string starting with "ERR ". The guard stays active throughout: the peer is reachable only
 * because its name and port are the exempt origin, so the same peer under another address serves
 * as a forbidden target. Handlers run on server threads, so much of the state they share with a
 * test is atomic or held under a mutex.
 */
#include "tools_web_support.h"

#include "agents/tools/web_tools.h"
#include "common/http_peer.h"
#include "tools/tool_http.h"

#include <QCoroTimer>

#include <mutex>
#include <optional>
#include <thread>

namespace corvelle::test {
namespace {

using app::ToolArgs;
using app::UrlGuard;
using app::WebTools;

// A peer reached through the guarded path as "peer.test" at its port.
class WebToolsTest : public WebToolTest {
 protected:
  // Call this after registering the handlers, because httplib does not lock its handler lists
  // against a running server. The exemption comes last since it needs the peer's port; without it
  // "peer.test" resolves to loopback and every request is refused.
  void startPeer() {
    // One request a connection: the peer then stops at once at the end of a test.
    peer.server.set_keep_alive_max_count(1);
    peer.start();
    UrlGuard::setExemptOriginForTesting(QStringLiteral("peer.test"), peer.port);
  }
  // Usable only after startPeer(), as it reads the port; the path must begin with a slash.
  std::string at(const char* path) const { return "http://peer.test:" + std::to_string(peer.port) + path; }
  // Null headers leave the key out altogether, so the tool sees an absent argument rather than a
  // null one.
  QString get(const std::string& url, ToolArgs headers = nullptr) {
    ToolArgs args{{"url", url}};
    if (!headers.is_null()) args["headers"] = std::move(headers);
    return outcomeOf(WebTools::httpGet(std::move(args)));
  }
  // gtest builds a new fixture for each test, so handlers registered in one test do not reach the
  // next.
  HttpPeer peer;
};

// The connection goes to the address that was checked, once, however the name resolves later;
// the server still sees the name it serves.
TEST_F(WebToolsTest, ConnectsToTheCheckedAddressOnce) {
  std::string host;
  peer.server.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("hello", "text/plain");
  });
  startPeer();
  // The first lookup still answers loopback; from the second on the resolver gives 10.0.0.9. A
  // client that resolved the name again to connect would miss the peer and raise the count to 2.
  rebind = true;
  EXPECT_EQ(get(at("/page")), "hello");
  // The connection is made by address, yet the Host header must carry the name and port from the
  // URL.
  EXPECT_EQ(host, "peer.test:" + std::to_string(peer.port));
  EXPECT_EQ(lookups, 1);
}

// Redirects are followed here, each hop judged: a hop to the machine, its network or another
// scheme ends the call, and the target is never reached.
TEST_F(WebToolsTest, EveryRedirectHopPassesTheGuard) {
  std::atomic<int> secretHits{0};
  std::string location;
  // Guards location, which the test rewrites between requests while server threads read it.
  std::mutex lock;
  peer.server.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard guard(lock);
    res.status = 302;
    res.set_header("Location", location);
  });
  peer.server.Get("/final",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
  peer.server.Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++secretHits;
    res.set_content("secret", "text/plain");
  });
  startPeer();
  const std::string p = std::to_string(peer.port);
  {
    std::lock_guard guard(lock);
    // A relative target resolves against the current URL, so this hop stays on the exempt origin
    // and is allowed.
    location = "/final";
  }
  EXPECT_EQ(get(at("/hop")), "landed");
  // Most targets name this same peer in a form the exemption does not cover. The ftp one uses the
  // exempt name and port, which shows that the exemption does not lift the scheme rule.
  for (const std::string& target : std::vector<std::string>{
           "http://127.0.0.1:" + p + "/secret", "http://127.1:" + p + "/secret", "http://[::1]:" + p + "/secret",
           "http://[::ffff:127.0.0.1]:" + p + "/secret", "http://loop.test:" + p + "/secret",
           "http://localhost:" + p + "/secret", "http://169.254.169.254/latest", "ftp://peer.test:" + p + "/secret",
           std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(target);
    {
      std::lock_guard guard(lock);
      location = target;
    }
    // The streamed get() is evaluated only when the check fails, so a passing row sends one
    // request to /hop, not two.
    EXPECT_TRUE(get(at("/hop")).startsWith("ERR Blocked URL \"")) << get(at("/hop")).toStdString();
  }
  EXPECT_EQ(secretHits, 0);

  // A loop ends after a few hops.
  {
    std::lock_guard guard(lock);
    location = "/hop";
  }
  // Each hop here is on the exempt origin and passes the guard, so only the redirect limit can end
  // the loop.
  EXPECT_EQ(get(at("/hop")), "ERR Exception: Too many redirects");
}

// The argument cases aim at /missing on purpose: had the arguments been accepted, the outcome
// would be the 404 text, so the other prefix proves they were refused first.
TEST_F(WebToolsTest, StatusesAndArgumentsFailTheCall) {
  peer.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  startPeer();
  EXPECT_EQ(get(at("/missing")), "ERR Exception: HTTP 404: Not Found");
  EXPECT_TRUE(outcomeOf(WebTools::httpGet(ToolArgs::object())).startsWith("ERR Invalid argument(s): "));
  EXPECT_TRUE(outcomeOf(WebTools::httpGet(ToolArgs{{"url", 42}})).startsWith("ERR Invalid argument(s): "));
  EXPECT_TRUE(get(at("/missing"), {{"X-Count", 1}}).startsWith("ERR Invalid argument(s): "));
  // A line break in a value would start a second header line in the request, so it is refused
  // rather than sent.
  EXPECT_TRUE(get(at("/missing"), {{"X-A", "ok\r\nX-Injected: 1"}}).startsWith("ERR Invalid argument(s): "));
  EXPECT_TRUE(get(at("/missing"), {{"Bad Name", "x"}}).startsWith("ERR Invalid argument(s): "));
}

// Bodies are capped as they arrive: an endless body ends the call at the cap.
TEST_F(WebToolsTest, BodiesAreCappedWhileReading) {
  // Past the byte cap, which falls inside a two-byte character: it is dropped, not an error.
  peer.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // The single leading byte puts every two-byte character at an odd offset (bytes 1 and 2, then
    // 3 and 4), so a cut after an even number of bytes splits one. The body is 2,200,001 bytes
    // long.
    std::string body = "a";
    for (int i = 0; i < 1100000; ++i) body += "\xC3\xA9";
    res.set_content(body, "text/plain; charset=utf-8");
  });
  std::atomic<bool> stop{false};
  peer.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked reply announces no length, so the client cannot tell that the body is too long
    // before reading it. Each call adds 65536 bytes until the test stops it or the client hangs
    // up.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      const std::string chunk(65536, 'z');
      if (stop || !sink.is_writable()) return false;
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  startPeer();
  // The result is exactly kHttpBodyCap characters, one 'a' and the rest U+00E9, with no
  // replacement character at the end.
  EXPECT_EQ(get(at("/big")), u'a' + QString(WebTools::kHttpBodyCap - 1, QChar(0xE9)));
  // A tool that waited for the end of the body would never return here.
  EXPECT_EQ(get(at("/endless")), QString(WebTools::kHttpBodyCap, u'z'));
  // Makes the provider return false on its next call, so the server thread can leave the stream.
  stop = true;
}

TEST_F(WebToolsTest, BodiesDecodeByTheirDeclaredOrImpliedCharset) {
  struct Reply {
    std::string path, body, type;
    QString expected;
  };
  // The byte E9 alone is not valid UTF-8. With no charset or an unknown one it falls back to one
  // character per byte and reads as é, but under a declared utf-8 it is an error. Text with no
  // charset is still read as UTF-8 when it is valid, while octet-stream is not: there C3 A9
  // becomes two characters.
  const std::vector<Reply> replies = {
      {"/json", "{\"city\":\"Z\xC3\xBCrich\"}", "application/json", QString::fromUtf8("{\"city\":\"Zürich\"}")},
      {"/text", "caf\xC3\xA9", "text/plain", QString::fromUtf8("café")},
      {"/latin", "caf\xE9", "text/plain; charset=ISO-8859-1", QString::fromUtf8("café")},
      {"/unnamed", "caf\xE9", "text/plain", QString::fromUtf8("café")},
      {"/unknown", "caf\xE9", "text/plain; charset=x-nothing", QString::fromUtf8("café")},
      {"/quoted", "caf\xC3\xA9", "text/html; charset=\"utf-8\"", QString::fromUtf8("café")},
      {"/bytes", "\xC3\xA9", "application/octet-stream", QString::fromUtf8("Ã©")},
      {"/broken", "caf\xE9!", "text/plain; charset=utf-8", QStringLiteral("ERR ")},
  };
  // The captured reference is to the element in the vector, not to a loop copy, so it stays valid
  // after the loop ends.
  for (const Reply& r : replies)
    peer.server.Get(r.path, [&r](const httplib::Request&, httplib::Response& res) { res.set_content(r.body, r.type); });
  startPeer();
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.path);
    // Here "ERR " stands for any failure, so only the prefix is compared.
    if (r.expected == u"ERR ")
      EXPECT_TRUE(get(at(r.path.c_str())).startsWith("ERR "));
    else
      EXPECT_EQ(get(at(r.path.c_str())), r.expected);
  }
}

TEST_F(WebToolsTest, PostSendsOneContentTypeAndUtf8) {
  std::vector<std::pair<std::string, std::string>> seen;  // content types, body
  std::mutex lock;
  peer.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    std::string types;
    // Walks all headers instead of asking for one by name, so a duplicate shows: two types would
    // be recorded as "application/json|text/plain|".
    for (const auto& [name, value] : req.headers)
      if (QString::fromStdString(name).compare("content-type", Qt::CaseInsensitive) == 0) types += value + "|";
    seen.emplace_back(types, req.body);
    res.set_content("ok", "text/plain");
  });
  startPeer();
  // Holds a two-byte and a three-byte character; comparing raw bytes at the peer proves the body
  // was neither re-encoded nor escaped.
  const std::string body = "{\"note\":\"caf\xC3\xA9 \xE2\x9C\x93\"}";
  EXPECT_EQ(outcomeOf(WebTools::httpPost(ToolArgs{{"url", at("/echo")}, {"body", body}})), "ok");
  // The caller's content type must replace the default application/json, not join it.
  EXPECT_EQ(outcomeOf(WebTools::httpPost(
                ToolArgs{{"url", at("/echo")}, {"body", "hi"}, {"headers", {{"Content-Type", "text/plain"}}}})),
            "ok");
  EXPECT_EQ(outcomeOf(WebTools::httpPost(ToolArgs{{"url", at("/echo")}})), "ok");
  // An assertion, because the lines below index into seen.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("application/json|"), body));
  EXPECT_EQ(seen[1], std::make_pair(std::string("text/plain|"), std::string("hi")));
  EXPECT_EQ(seen[2].second, "");
}

// A 303 (and a 301 or 302 after a POST) turns into a GET without the body; 307 and 308
// repeat the POST as it was.
TEST_F(WebToolsTest, RedirectsKeepOrDropTheBodyByStatus) {
  std::vector<std::string> seen;
  std::mutex lock;
  // Each status has its own path, and status is captured by value because the loop variable is
  // gone when the handler runs.
  for (const int status : {301, 302, 303, 307, 308})
    peer.server.Post("/moved" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/landing");
    });
  // Registered for both GET and POST, so the entry records which method the client chose after the
  // redirect.
  const auto land = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    seen.push_back(req.method + " " + req.body);
    res.set_content("landed", "text/plain");
  };
  peer.server.Get("/landing", land);
  peer.server.Post("/landing", land);
  startPeer();
  for (const int status : {301, 302, 303, 307, 308})
    EXPECT_EQ(outcomeOf(WebTools::httpPost(
                  ToolArgs{{"url", at(("/moved" + std::to_string(status)).c_str())}, {"body", "{\"a\":1}"}})),
              "landed");
  // "GET " with nothing after the space means the body was dropped. The order matches the list of
  // statuses because each call finishes before the next begins.
  EXPECT_EQ(seen, std::vector<std::string>({"GET ", "GET ", "GET ", "POST {\"a\":1}", "POST {\"a\":1}"}));
}

TEST_F(WebToolsTest, ReadUrlGoesThroughTheReaderAndCutsLongPages) {
  std::string asked;
  std::string accept;
  std::atomic<int> length{9000};
  std::atomic<int> secretHits{0};
  // The page address is appended to the reader's base URL, so the part captured after /reader/ is
  // the page that was asked for.
  peer.server.Get(R"(/reader/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.matches[1];
    accept = req.get_header_value("Accept");
    res.set_content(std::string(length, 'p'), "text/plain");
  });
  peer.server.Get(R"(/to-file/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/hostname");
  });
  peer.server.Get(R"(/to-local/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(peer.port) + "/secret");
  });
  peer.server.Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++secretHits;
    res.set_content("admin page", "text/plain");
  });
  startPeer();
  const auto read = [](const char* url) { return outcomeOf(WebTools::readUrl(ToolArgs{{"url", url}})); };
  // The base must end with a slash, since the page address follows it directly.
  const auto reader = [&](const char* path) {
    prefs().setString("chat.page_reader_base_url", QStringLiteral("http://peer.test:%1%2").arg(peer.port).arg(path));
  };
  // No reader chosen: nothing is sent.
  EXPECT_EQ(read("https://example.org/a"), "ERR Exception: No page reader service is set up");
  reader("/reader/");
  // The peer sends 9000 characters; the first 4000 are kept and the marker is added after them.
  EXPECT_EQ(read("https://example.org/a?b=1"), QString(4000, u'p') + "\n\n[Content truncated]");
  // httplib matches routes against the path without its query, so this checks only the part of the
  // page address before the question mark.
  EXPECT_EQ(asked, "https://example.org/a");
  EXPECT_EQ(accept, "text/plain");
  length = 4000;
  // A page of exactly 4000 characters is returned whole, without the marker.
  EXPECT_EQ(read("https://example.org/a"), QString(4000, u'p'));
  // The reader is guarded like any address: neither it nor a hop it redirects to reaches this
  // machine, and it cannot lead to a local file.
  reader("/to-local/");
  // The refusal names the redirect target, not the page or the reader that led there.
  EXPECT_EQ(read("https://example.org/a"),
            QStringLiteral("ERR Blocked URL \"http://127.0.0.1:%1/secret\": private or reserved address 127.0.0.1")
                .arg(peer.port));
  EXPECT_EQ(secretHits, 0);
  // The same peer by its literal address is not the exempt origin, so the configured reader itself
  // is refused.
  prefs().setString("chat.page_reader_base_url", QStringLiteral("http://127.0.0.1:%1/reader/").arg(peer.port));
  EXPECT_TRUE(read("https://example.org/a").startsWith("ERR Blocked URL \"http://127.0.0.1:"));
  reader("/to-file/");
  EXPECT_TRUE(read("https://example.org/a").startsWith("ERR Blocked URL \"file:///etc/hostname\""));
  reader("/reader/");
  // The page's own address is judged first.
  asked.clear();
  // A working reader is set again beforehand, so an empty asked shows that the page address was
  // refused before any request went out.
  EXPECT_EQ(read("http://10.0.0.1/admin"),
            "ERR Blocked URL \"http://10.0.0.1/admin\": private or reserved address 10.0.0.1");
  EXPECT_TRUE(asked.empty());
}

// A cancel reaches the page reader's request too. The real lookup of the page's host suspends
// the call before the reader is asked, so the call's token must outlive that first suspension.
TEST_F(WebToolsTest, ACancelEndsAPageReaderThatNeverAnswers) {
  std::atomic<bool> asked{false};
  std::atomic<bool> release{false};
  peer.server.Get(R"(/hang/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    // Holds the reply back until released, but for about 30 seconds at most (3000 waits of 10 ms),
    // so a broken cancel fails the test rather than hanging it.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  startPeer();
  // A lookup that answers on a later turn, as the system's does.
  UrlGuard::setResolverForTesting([](QString host) -> QCoro::Task<QList<QHostAddress>> {
    // The sleep forces a real suspension, which the fixture's resolver, answering at once, would
    // not.
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return QList<QHostAddress>{host == u"peer.test" ? QHostAddress(QHostAddress::LocalHost)
                                                       : QHostAddress("93.184.216.34")};
  });
  prefs().setString("chat.page_reader_base_url", QStringLiteral("http://peer.test:%1/hang/").arg(peer.port));
  auto token = std::make_shared<app::ToolCancelToken>();
  // Optional so that the task can be created inside the scope below and awaited after it has
  // closed.
  std::optional<QCoro::Task<QString>> reading;
  {
    // The token is current only while the call starts. The scope closes with the call still
    // suspended in its lookup, so the call must have kept the token itself.
    app::ToolCancelToken::Scope current(token);
    reading.emplace(WebTools::readUrl(ToolArgs{{"url", "https://example.org/a"}}));
  }
  // Waiting for the peer to see the request makes the cancel land on a request in flight, not on
  // the lookup.
  ASSERT_TRUE(waitUntil([&] { return asked.load(); }));
  token->cancel();
  const QString outcome = outcomeOf(std::move(*reading));
  // Released only after the outcome is known; earlier, the reply "late" could arrive and hide a
  // cancel that did nothing.
  release = true;
  EXPECT_TRUE(outcome.contains("Cancelled")) << outcome.toStdString();
}

}  // namespace
}  // namespace corvelle::test

/*
 * Checks the local API server from the outside: raw requests go to a real listener, and the tests
 * compare statuses, bodies, server states and the fake engine's counters. Settings and keys are
 * written before the server starts, since a start or restart is what applies them. The server is a
 * singleton, so each fixture test leaves it stopped. The broken crypto check needs a process of
 * its own: an outer test stores a key and then runs the inner test with the damaged library.
 */
#include "broken_crypto_run.h"
#include "server_fixture.h"

#include "local_api/api_http_server.h"
#include "local_api/local_api_key.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <gtest/gtest.h>

using corvelle::app::LocalApiKey;

namespace corvelle::test {
namespace {

// Compared byte for byte, so the key order and spacing of the JSON count too.
const std::string k401 = R"({"error":{"message":"Invalid API key","type":"authentication_error","code":null}})";
const std::string k413 =
    R"({"error":{"message":"Request body too large (limit 32 MB).","type":"invalid_request_error","code":"request_too_large"}})";

// The statuses prove the order of the checks: a body too large gives 413 even with a wrong key on
// an unknown path, a missing or wrong key gives 401 even where no route matches, and only then
// does the router answer 404.
TEST_F(LocalApiServerTest, MiddlewareOrderAndRoutesWithAKey) {
  SecureStorageManager::set(QStringLiteral("local_api_key"), kKey);
  startServer();

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // exact when set
    bool headOnly = false;
  };
  // Stops just before the created value, so this can only be matched as the start of the reply.
  const std::string models = R"({"object":"list","data":[{"id":"tiny-model","object":"model","created":)";
  // The limit is 32 * 1024 * 1024 = 33554432 bytes and is itself allowed: that length gets as far
  // as the key check and its 401, while 33554433 gets 413. The last length does not fit in 64 bits
  // and must still count as too large, not as a parse error or a small number.
  const std::vector<Case> cases = {
      {"health needs no key", request("GET", "/"), 200, R"({"status":"ok","model":"tiny-model","version":"1.0"})"},
      {"HEAD / is not exempt", request("HEAD", "/"), 401, {}, true},
      {"DELETE / is not exempt", request("DELETE", "/"), 401, k401},
      {"models with the key", request("GET", "/v1/models", bearer(kKey)), 200, {}},
      {"header name in any case",
       request("GET", "/v1/models", "authorization: Bearer " + kKey.toStdString() + "\r\n"),
       200,
       {}},
      {"scheme word in lower case",
       request("GET", "/v1/models", "Authorization: bearer " + kKey.toStdString() + "\r\n"), 401, k401},
      {"no header", request("GET", "/v1/models"), 401, k401},
      {"key with a trailing space",
       request("GET", "/v1/models", "Authorization: Bearer " + kKey.toStdString() + "x\r\n"), 401, k401},
      {"HEAD on a GET route", request("HEAD", "/v1/models", bearer(kKey)), 200, "", true},
      {"wrong method on a route", request("GET", "/v1/chat/completions", bearer(kKey)), 404, "Route not found"},
      {"key check before the router", request("GET", "/v1/chat/completions"), 401, k401},
      {"OPTIONS", request("OPTIONS", "/v1/models", bearer(kKey)), 404, "Route not found"},
      {"unknown path", request("POST", "/v1/models", bearer(kKey), "{}"), 404, "Route not found"},
      {"embeddings", request("POST", "/v1/embeddings", bearer(kKey), "{}"), 501,
       R"({"error":{"message":"Embeddings are not supported by on-device runtimes","type":"not_implemented","code":null}})"},
      // Only the headers are sent: the checks answer before any body is read.
      {"declared 32 MiB passes the size check",
       request("POST", "/v1/tokenize", "Authorization: Bearer wrong\r\nContent-Length: 33554432\r\n"), 401, k401},
      {"one byte more is refused first",
       request("POST", "/nowhere", "Authorization: Bearer wrong\r\nContent-Length: 33554433\r\n"), 413, k413},
      {"an absurd length is refused too",
       request("POST", "/v1/chat/completions", "Content-Length: 99999999999999999999999\r\n"), 413, k413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse r = send(c.request, c.headOnly);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body normally means "not compared". For HEAD it is compared, because such
    // a reply must carry no body.
    if (!c.body.empty() || c.headOnly) {
      EXPECT_EQ(r.body, c.body);
    }
    if (std::string(c.name) == "models with the key") {
      EXPECT_EQ(r.body.rfind(models, 0), 0u) << r.body;
    }
    EXPECT_FALSE(r.headers.count("access-control-allow-origin"));
  }
  // HEAD gives the GET reply's headers.
  const RawResponse get = send(request("GET", "/v1/models", bearer(kKey)));
  // The length must be that of the body GET would send, although HEAD sends none.
  const RawResponse head = send(request("HEAD", "/v1/models", bearer(kKey)), true);
  EXPECT_EQ(head.headers.at("content-type"), "application/json");
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(get.body.size()));
}

// The 501 for embeddings shows that the request reached its handler; a key check would have
// answered 401 first.
TEST_F(LocalApiServerTest, WithoutAKeyEveryRouteAnswersWithoutAuthorization) {
  startServer();
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {request("GET", "/"), 200},
      {request("GET", "/v1/models"), 200},
      {request("POST", "/v1/chat/completions", {}, R"({"messages":[{"role":"user","content":"hi"}]})"), 200},
      {request("POST", "/v1/completions", {}, R"({"prompt":"hi"})"), 200},
      {request("POST", "/v1/tokenize", {}, R"({"prompt":"hi"})"), 200},
      {request("POST", "/v1/embeddings", {}, "{}"), 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(send(c.request).status, c.status);
  }
}

TEST_F(LocalApiServerTest, BodiesWithoutADeclaredLengthAreCappedWhileReading) {
  startServer();
  // A chunked body of 33 MiB of spaces: valid JSON padding, no declared length.
  const std::string megabyte(1 << 20, ' ');
  std::string big =
      "POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are hexadecimal: 100000 is 1048576, the size of the megabyte string. Thirty-three
  // of them pass the 32 MiB limit by one, and with no Content-Length the server can only notice
  // while it reads.
  for (int i = 0; i < 33; ++i) big += "100000\r\n" + megabyte + "\r\n";
  big += "0\r\n\r\n";
  const RawResponse refused = send(big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, k413);
  // The refusal has to come before any generation is asked for.
  EXPECT_TRUE(engine->requests.isEmpty());

  // A small chunked body is read as usual.
  const std::string small = R"({"prompt":"chunked"})";
  char size[16];
  // The chunk size must be in hex: the 20 bytes of this body are written as 14.
  std::snprintf(size, sizeof(size), "%zx", small.size());
  const RawResponse ok = send(
      "POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\nConnection: "
      "close\r\n\r\n" +
      std::string(size) + "\r\n" + small + "\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["choices"][0]["text"], "reply to chunked");
}

TEST_F(LocalApiServerTest, PortsOutsideTheRangeOrInUseFailWithTheReasonLoggedAndTheNextStartTriesAgain) {
  // Static because the message handler is a plain function pointer, so its lambda can capture
  // nothing. It is cleared first, as it outlives a single run of the test.
  static QStringList warnings;
  warnings.clear();
  const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) warnings.append(text);
  });
  // Holds the port, so that the last case finds it in use.
  auto blocker = std::make_unique<QTcpServer>();
  ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
  const auto invalid = [](qint64 value) {
    return QStringLiteral("Port %1 is not a valid port. Choose a port from 1 to 65535.").arg(value);
  };
  struct Case {
    qint64 setting;
    QString message;
  };
  // The first value would become the valid port itself if it were cut to 16 bits: 65536 + 40000 =
  // 105536 would turn into 40000. The message must name the whole number. The last case puts the
  // real port back into the setting, which the start after the loop relies on.
  const std::vector<Case> cases = {
      {65536 + port, invalid(65536 + port)},
      {0, invalid(0)},
      {-1, invalid(-1)},
      {port, QStringLiteral("Port %1 is already in use. Choose a different port.").arg(port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    warnings.clear();
    Preferences::instance().setInt(QStringLiteral("local_api_port"), c.setting);
    // The task itself completes even when the server cannot listen; the failure shows in the state
    // and the error message.
    ASSERT_TRUE(runTask(server().start()));
    EXPECT_EQ(server().state(), LocalApiServerState::Error);
    EXPECT_EQ(server().errorMessage(), c.message);
    EXPECT_FALSE(server().baseUrl());
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.value(0).startsWith(QStringLiteral("Local API: not started:")))
        << warnings.value(0).toStdString();
  }
  qInstallMessageHandler(previous);

  // With the port free again, the same setting must work: an earlier Error state does not block a
  // new start, and its message is cleared.
  blocker.reset();
  startServer();
  EXPECT_FALSE(server().errorMessage());
  EXPECT_EQ(server().baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(port));
}

TEST_F(LocalApiServerTest, StateMachine) {
  QSignalSpy spy(&server(), &LocalApiServer::stateChanged);
  // Empties the spy after reading it, so each check sees only the changes since the one before.
  auto states = [&spy]() {
    std::vector<LocalApiServerState> seen;
    for (const auto& args : spy) seen.push_back(args.at(0).value<LocalApiServerState>());
    spy.clear();
    return seen;
  };
  using S = LocalApiServerState;

  // Stop with nothing running still passes through stopping.
  ASSERT_TRUE(runTask(server().stop()));
  EXPECT_EQ(states(), (std::vector<S>{S::Stopping, S::Stopped}));

  // Two starts at once bind one listener.
  auto first = server().start();
  // Called before the first start is awaited. A single Starting and Running pair shows that the
  // second call did not begin a start of its own.
  auto second = server().start();
  ASSERT_TRUE(runTask(std::move(first)));
  ASSERT_TRUE(runTask(std::move(second)));
  EXPECT_EQ(states(), (std::vector<S>{S::Starting, S::Running}));

  // Starting while running changes nothing, and the listener keeps serving.
  ASSERT_TRUE(runTask(server().start()));
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(send(request("GET", "/")).status, 200);

  ASSERT_TRUE(runTask(server().restart()));
  EXPECT_EQ(states(), (std::vector<S>{S::Stopping, S::Stopped, S::Starting, S::Running}));
  EXPECT_EQ(send(request("GET", "/")).status, 200);

  // Unlike stop(), this goes to Stopped without passing through Stopping.
  ASSERT_TRUE(runTask(server().handleServiceStopped()));
  EXPECT_EQ(states(), (std::vector<S>{S::Stopped}));
  EXPECT_FALSE(server().baseUrl());
  EXPECT_EQ(send(request("GET", "/")).status, 0);  // nobody listens
}

TEST_F(LocalApiServerTest, LanAccessListensOnAllInterfacesAndShowsTheLanAddress) {
  SecureStorageManager::set(QStringLiteral("local_api_key"), kKey);
  Preferences::instance().setBool(QStringLiteral("local_api_lan_access"), true);
  // With no LAN address known, the base URL falls back to 0.0.0.0.
  server().setLanIpProvider([]() { return std::optional<QString>(); });
  startServer();
  EXPECT_EQ(server().baseUrl(), QStringLiteral("http://0.0.0.0:%1").arg(port));
  EXPECT_EQ(send(request("GET", "/")).status, 200);
  // A client on the network names one of the machine's own addresses.
  for (const auto& address : app::local_api::listOwnAddresses()) {
    // IPv6 addresses are left out; they would need brackets in the Host header.
    if (address.find(':') != std::string::npos) continue;
    SCOPED_TRACE(address);
    EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n")
                  .status,
              200);
  }

  // The new address shows up in the base URL after the restart.
  server().setLanIpProvider([]() { return std::optional<QString>(QStringLiteral("192.168.1.5")); });
  ASSERT_TRUE(runTask(server().restart()));
  EXPECT_EQ(server().baseUrl(), QStringLiteral("http://192.168.1.5:%1").arg(port));
}

// LAN access never runs open: a start without a key makes one, stores it and announces it once.
// The restart must find that key again, or clients already set up with it would be locked out.
TEST_F(LocalApiServerTest, LanAccessWithoutAKeyMakesOneAndKeepsIt) {
  Preferences::instance().setBool(QStringLiteral("local_api_lan_access"), true);
  QSignalSpy generated(&server(), &LocalApiServer::apiKeyGenerated);
  startServer();
  const QString key = SecureStorageManager::get(QStringLiteral("local_api_key")).value_or(QString());
  ASSERT_EQ(key.size(), 64);
  EXPECT_EQ(generated.count(), 1);
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 401);
  EXPECT_EQ(send(request("GET", "/v1/models", bearer(key))).status, 200);
  EXPECT_EQ(send(request("GET", "/")).status, 200);

  ASSERT_TRUE(runTask(server().restart()));
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("local_api_key")), key);
  EXPECT_EQ(generated.count(), 1);
}

TEST_F(LocalApiServerTest, StopDropsOpenStreams) {
  engine->endless = true;
  engine->pieceDelay = std::chrono::milliseconds(5);
  startServer();
  const int p = port;
  auto client = std::async(std::launch::async, [p]() {
    return rawExchange(p, request("POST", "/v1/completions", {}, R"({"prompt":"x","stream":true})"));
  });
  // Stopping earlier could miss the stream; the engine must be generating when stop() is called.
  ASSERT_TRUE(waitUntil([&]() { return engine->running == 1; }));
  ASSERT_TRUE(runTask(server().stop()));
  EXPECT_EQ(server().state(), LocalApiServerState::Stopped);
  EXPECT_TRUE(waitUntil([&]() { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Dropping the connection is not enough: the generation behind it must end too, and be counted
  // as cut short.
  EXPECT_TRUE(waitUntil([&]() { return engine->running == 0; }));
  EXPECT_EQ(engine->cutShort, 1);
}

TEST_F(LocalApiServerTest, AnOlderPlainKeyIsMovedIntoTheCredentialStoreAndKeepsWorking) {
  // Written straight to the preferences, past SecureStorageManager, as a plain value. The start
  // moves it.
  Preferences::instance().setString(QStringLiteral("local_api_key"), kKey);
  startServer();
  EXPECT_EQ(send(request("GET", "/v1/models", bearer(kKey))).status, 200);
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 401);
  EXPECT_NE(Preferences::instance().getString(QStringLiteral("local_api_key")), kKey);  // no longer in the clear
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("local_api_key")), kKey);
}

// A stored value that yields no usable key is not treated as "no key": the server runs, but the
// routes that need a key answer 401 instead of opening up.
TEST_F(LocalApiServerTest, AKeyThatCannotBeReadStillGuardsTheServer) {
  Preferences::instance().setString(QStringLiteral("local_api_key"),
                                    QStringLiteral("bm90IGEgc2VjcmV0IHZhbHVlIGF0IGFsbA=="));
  startServer();
  EXPECT_EQ(send(request("GET", "/")).status, 200);
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 401);
}

// A separate run with a libcrypto.so.3 that lacks the cipher first on LD_LIBRARY_PATH: no key can
// be read or made, so the server does not start, and says why, rather than hang in Starting.
TEST(LocalApiBrokenCryptoRun, Inner) {
  // In a normal run of the whole suite this test has neither the damaged library nor the stored
  // key it expects.
  if (qEnvironmentVariableIsEmpty("CORVELLE_BROKEN_CRYPTO_RUN")) GTEST_SKIP() << "runs only inside the test below";
  Preferences::setPrefix(QStringLiteral("ollama."));
  auto& server = LocalApiServer::instance();
  server.setEngine(std::make_shared<FakeEngine>());
  Preferences::instance().setInt(QStringLiteral("local_api_port"), freePort());
  const struct {
    const char* what;
    bool lan;
    QString says;
  } cases[] = {{"a stored key that cannot be read", false, QStringLiteral("has no function EVP_")},
               {"LAN access without a key", true, QStringLiteral("none could be stored")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecureStorageManager::resetForTesting();
    if (c.lan) {
      Preferences::instance().remove(QStringLiteral("local_api_key"));
      Preferences::instance().setBool(QStringLiteral("local_api_lan_access"), true);
    }
    ASSERT_TRUE(runTask(server.start()));
    EXPECT_EQ(server.state(), LocalApiServerState::Error);
    EXPECT_TRUE(server.errorMessage().value_or(QString()).contains(c.says))
        << server.errorMessage().value_or(QString()).toStdString();
  }
}

TEST(LocalApiBrokenCrypto, TheServerStaysOffAndSaysWhy) {
  // Keeps the inner process from starting yet another one.
  if (!qEnvironmentVariableIsEmpty("CORVELLE_BROKEN_CRYPTO_RUN")) GTEST_SKIP() << "the inner run";
  TempHome home;
  Preferences::setPrefix(QStringLiteral("ollama."));
  SecureStorageManager::resetForTesting();
  // Stored while the crypto still works, so that the inner run finds a key it cannot read.
  SecureStorageManager::set(QStringLiteral("local_api_key"), kKey);
  SecureStorageManager::resetForTesting();
  runWithBrokenCrypto(QStringLiteral("LocalApiBrokenCryptoRun.Inner"), QStringLiteral(CORVELLE_BROKEN_CRYPTO_DIR));
}

TEST(LocalApiKeyTest, GeneratedKeysAreLowercaseHexAndShownMasked) {
  const QString a = LocalApiKey::generate();
  const QString b = LocalApiKey::generate();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(a).hasMatch()) << a.toStdString();
  EXPECT_NE(a, b);
  // Only the last four characters of the key are shown; the "sk-" in front is added for display
  // and is not part of the key.
  EXPECT_EQ(LocalApiKey::masked(kKey), QStringLiteral("sk-...cdef"));
}

}  // namespace
}  // namespace corvelle::test

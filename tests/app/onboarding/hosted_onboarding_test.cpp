// The hosted onboarding service: its settings from the remote configuration, the caps on an
// injected clock, and the chat turn's hosted replies and first failure against a loopback
// proxy.

#include "app/chat_turns/turn_fixture.h"
#include "chat_turns/turn_completion.h"
#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "cloud_services/remote_config_gate.h"
#include "common/http_peer.h"
#include "l10n/gen/app_localizations.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/ui/first_run_wiring.h"

#include <QFile>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

TEST(OnboardingConfig, FromMapTakesEachFieldOnlyInItsKind) {
  const OnboardingConfig defaults;
  EXPECT_EQ(OnboardingConfig::fromMap({}), defaults);

  struct Cap {
    QVariant value;
    qint64 expected;
  };
  const Cap caps[] = {
      {QVariant::fromValue<qint64>(10), 10},
      {QStringLiteral("10"), 10},
      {QStringLiteral("  +12 "), 12},
      {QStringLiteral("0x1F"), 31},
      {QStringLiteral("0XfF"), 255},
      {QStringLiteral("-3"), -3},
      {QStringLiteral("ten"), 25},
      {QStringLiteral("0x"), 25},
      {QStringLiteral("1.5"), 25},
      {QStringLiteral("99999999999999999999"), 25},
      {QStringLiteral(""), 25},
      {true, 25},
      {2.5, 25},
  };
  for (const auto& c : caps) {
    const auto config = OnboardingConfig::fromMap({{QStringLiteral("onboarding_daily_cap"), c.value}});
    EXPECT_EQ(config.dailyCap, c.expected) << c.value.toString().toStdString();
  }

  const auto config = OnboardingConfig::fromMap({
      {QStringLiteral("onboarding_enabled"), QStringLiteral("true")},  // a text, not the boolean
      {QStringLiteral("onboarding_provider"), QString()},
      {QStringLiteral("onboarding_model_id"), QStringLiteral("hosted-small")},
      {QStringLiteral("onboarding_backend"), QStringLiteral("proxy")},
      {QStringLiteral("onboarding_app_check"), 0},
      {QStringLiteral("onboarding_lifetime_cap"), QStringLiteral("0x40")},
      {QStringLiteral("onboarding_local_model_id"), 7},
      {QStringLiteral("onboarding_api_key"), QStringLiteral("sk-from-remote")},
  });
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.provider, QStringLiteral("google"));
  EXPECT_EQ(config.modelId, QStringLiteral("hosted-small"));
  EXPECT_EQ(config.backend, QStringLiteral("proxy"));
  EXPECT_TRUE(config.appCheck);
  EXPECT_EQ(config.lifetimeCap, 64);
  EXPECT_EQ(config.localModelId, QStringLiteral("gemma-3-270m-q4"));
  EXPECT_TRUE(config.proxyUrl.isEmpty());
}

TEST(OnboardingConfig, UsableOnlyEnabledOffTheHostedBackendAndWithAProxy) {
  struct Case {
    bool enabled;
    const char* backend;
    const char* proxy;
    bool usable;
  };
  const Case cases[] = {
      {true, "proxy", "https://hosted.example/chat", true},
      {true, "firebase_ai", "https://hosted.example/chat", false},
      {false, "proxy", "https://hosted.example/chat", false},
      {true, "proxy", "", false},
  };
  for (const auto& c : cases) {
    OnboardingConfig config;
    config.enabled = c.enabled;
    config.backend = QString::fromLatin1(c.backend);
    config.proxyUrl = QString::fromLatin1(c.proxy);
    EXPECT_EQ(config.isUsable(), c.usable) << c.backend << " " << c.proxy;
  }
}

TEST(OnboardingConfig, TheProxyCarriesChatsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"https://hosted.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:8080", true},
      {"http://hosted.example", false},
      {"ftp://hosted.example", false},
      {"https://user:pw@hosted.example", false},
      {"not a url", false},
      {"  ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acceptedProxyAddress(QString::fromLatin1(c.text)).has_value(), c.accepted) << c.text;
}

// A home with the preferences open, the service reset and a clock the test moves.
class HostedService : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    service().resetForTesting();
    service().setClockForTesting([this]() { return now; });
  }
  void TearDown() override {
    service().resetForTesting();
    RemoteConfig::instance().resetForTesting();
    _home.reset();
  }
  static ManagedOnboardingService& service() { return ManagedOnboardingService::instance(); }
  void useProxy(const QString& url = QStringLiteral("http://127.0.0.1:9")) {
    Preferences::instance().setString(QLatin1String(kOnboardingProxyUrlKey), url);
  }
  static OnboardingConfig enabled(qint64 daily = 25, qint64 lifetime = 100) {
    OnboardingConfig c;
    c.enabled = true;
    c.backend = QStringLiteral("proxy");
    c.dailyCap = daily;
    c.lifetimeCap = lifetime;
    return c;
  }
  QString homeFile(const QString& name) const { return _home->file(name); }

  QDateTime now = QDateTime(QDate(2026, 3, 14), QTime(23, 50));

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(HostedService, TheDefaultsNeverOfferTheHostedChat) {
  EXPECT_FALSE(service().isFreeChatActive());
  useProxy();
  EXPECT_FALSE(service().isFreeChatActive());  // not enabled, and the hosted backend
}

TEST_F(HostedService, TheDailyCapFreesOnTheNextDateAndTheLifetimeCapNever) {
  useProxy();
  service().setRemoteConfigForTesting(enabled(3, 5));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(service().isFreeChatActive()) << i;
    service().recordMessage();
  }
  EXPECT_FALSE(service().isFreeChatActive());
  auto& p = Preferences::instance();
  EXPECT_EQ(p.getString(QStringLiteral("onboarding_usage_day")), QStringLiteral("2026-03-14"));
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_today")), 3);

  // Twenty minutes later it is the 15th: a new day, whatever the old day's count was.
  now = now.addSecs(20 * 60);
  EXPECT_TRUE(service().isFreeChatActive());
  service().recordMessage();
  EXPECT_EQ(p.getString(QStringLiteral("onboarding_usage_day")), QStringLiteral("2026-03-15"));
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_today")), 1);
  service().recordMessage();
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_lifetime")), 5);
  EXPECT_FALSE(service().isFreeChatActive());
  // The lifetime cap stays reached on any later date, a clock set back included.
  now = now.addDays(-40);
  EXPECT_FALSE(service().isFreeChatActive());
}

TEST_F(HostedService, MarkCompleteEndsTheHostedChatWithNothingCounted) {
  useProxy();
  service().setRemoteConfigForTesting(enabled());
  EXPECT_TRUE(service().isFreeChatActive());
  service().markComplete();
  EXPECT_FALSE(service().isFreeChatActive());
}

// The remote document served by a loopback peer: its values arrive, its key does not, and a
// later failed fetch keeps them.
TEST_F(HostedService, RefreshReadsTheDocumentAndAFailureKeepsWhatItHad) {
  HttpPeer peer;
  std::mutex mutex;
  std::string body =
      R"({"onboarding_enabled": true, "onboarding_backend": "proxy", "onboarding_provider": "groq",)"
      R"( "onboarding_model_id": "hosted-small", "onboarding_daily_cap": "0x0A", "onboarding_lifetime_cap": 40,)"
      R"( "onboarding_api_key": "sk-remote-secret"})";
  int status = 200;
  peer.server.Get("/flags.json", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = status;
    res.set_content(body, "application/json");
  });
  peer.start();
  auto& remote = RemoteConfig::instance();
  remote.resetForTesting();
  remote.setSourceUrl(QUrl(peer.url(QStringLiteral("/flags.json"))));
  useProxy();

  ASSERT_TRUE(runTask(service().refresh()));
  const OnboardingConfig fetched = service().config();
  EXPECT_TRUE(fetched.isUsable());
  EXPECT_EQ(fetched.provider, QStringLiteral("groq"));
  EXPECT_EQ(fetched.modelId, QStringLiteral("hosted-small"));
  EXPECT_EQ(fetched.dailyCap, 10);
  EXPECT_EQ(fetched.lifetimeCap, 40);
  EXPECT_EQ(fetched.proxyUrl, QStringLiteral("http://127.0.0.1:9"));
  // The key reaches neither the managed provider nor the preferences.
  EXPECT_FALSE(CloudProviderManager::instance().getApiKey(QStringLiteral("managed")).has_value());
  QFile prefsFile(Preferences::instance().filePath());
  ASSERT_TRUE(prefsFile.open(QIODevice::ReadOnly));
  EXPECT_FALSE(prefsFile.readAll().contains("sk-remote-secret"));

  {
    std::lock_guard lock(mutex);
    status = 503;
    body = R"({"onboarding_enabled": false})";
  }
  // Within the hour the client answers from what it holds: a client that forgot its last
  // success asks the peer again, and meets the failure.
  remote.resetForTesting();
  remote.setSourceUrl(QUrl(peer.url(QStringLiteral("/flags.json"))));
  ASSERT_TRUE(runTask(service().refresh()));
  EXPECT_EQ(service().config(), fetched);
}

// The chat turn with the managed provider against a loopback proxy: the reply is counted, no
// key goes out, and the first failure opens the recovery hook in place of a snack bar.
class HostedTurn : public TurnFixture {
 protected:
  HostedTurn() : TurnFixture(InferenceMode::Cloud) {}
  void SetUp() override {
    TurnFixture::SetUp();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    CloudUsageTracker::instance().resetForTesting();
    auto& service = ManagedOnboardingService::instance();
    service.resetForTesting();
    OnboardingConfig config;
    config.enabled = true;
    config.backend = QStringLiteral("proxy");
    config.provider = QStringLiteral("groq");
    config.modelId = QStringLiteral("hosted-small");
    config.dailyCap = 2;
    service.setRemoteConfigForTesting(config);
    installFirstRunHooks();
    // The sheet itself is the screens' test: here the turn's call is recorded.
    TurnHooks::instance().openOnboardingRecovery = [this](QString reason,
                                                          CloudProviderErrorType type) -> QCoro::Task<> {
      recoveries.append({reason, type});
      co_return;
    };
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    TurnHooks::instance().openOnboardingRecovery = nullptr;
    TurnHooks::instance().recordHostedReply = nullptr;
    cloudWireLimits() = CloudWireLimits{};
    ManagedOnboardingService::instance().resetForTesting();
    CloudUsageTracker::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    TurnFixture::TearDown();
  }
  void startProxy() {
    peer.server.set_keep_alive_timeout(1);
    peer.server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      authorization.append(QString::fromStdString(req.get_header_value("Authorization")));
      routed.append(QString::fromStdString(req.get_header_value("X-Onboarding-Provider")));
      models.append(QString::fromStdString(nlohmann::json::parse(req.body).value("model", std::string())));
      if (failWith) {
        res.status = failWith;
        res.set_content(R"({"error":{"message":"refused"}})", "application/json");
        return;
      }
      res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"Hi!\"}}]}\n\ndata: [DONE]\n\n",
                      "text/event-stream");
    });
    peer.start();
    Preferences::instance().setString(QLatin1String(kOnboardingProxyUrlKey), peer.url());
    enterHostedChat();
  }
  // As "Start chatting" leaves it: cloud mode, stored, with the managed provider.
  static void enterHostedChat() {
    ASSERT_TRUE(runTask(InferenceManager::instance().enterFreeOnboardingMode()));
    CloudProviderManager::instance().setActiveProvider(QStringLiteral("managed"));
  }

  HttpPeer peer;
  std::mutex mutex;
  int failWith = 0;
  QStringList authorization, routed, models;
  QList<std::pair<QString, CloudProviderErrorType>> recoveries;
};

TEST_F(HostedTurn, EachHostedReplyIsCountedAndNoKeyIsSent) {
  startProxy();
  EXPECT_EQ(send(QStringLiteral("Hello")), QStringLiteral("Hi!"));
  auto& p = Preferences::instance();
  EXPECT_TRUE(p.getBool(QStringLiteral("onboarding_first_message_logged"), false));
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_lifetime"), 0), 1);
  EXPECT_TRUE(ManagedOnboardingService::instance().isFreeChatActive());
  EXPECT_EQ(send(QStringLiteral("Again")), QStringLiteral("Hi!")) << snacks.join(u'\n').toStdString();
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_today"), 0), 2);
  EXPECT_FALSE(ManagedOnboardingService::instance().isFreeChatActive());  // the daily cap of 2
  // Past the cap the chat goes on in the same screen: the message is refused before the proxy.
  EXPECT_EQ(send(QStringLiteral("A third")), QString());
  EXPECT_EQ(p.getInt(QStringLiteral("onboarding_usage_lifetime"), 0), 2);
  // The refusal names what to set up: the free chat has no billing to check.
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks.first(), AppLocalizations::current().cloudFreeChatUsedUp());
  // A provider of the person's own keeps its quota text.
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("openai"));
  EXPECT_EQ(CloudInference::instance().getErrorMessage(
                CloudProviderException(CloudProviderErrorType::quotaExceeded, QString())),
            AppLocalizations::current().cloudProviderQuota(QStringLiteral("OpenAI")));

  std::lock_guard lock(mutex);
  ASSERT_EQ(authorization.size(), 2);
  EXPECT_EQ(authorization, QStringList({QString(), QString()}));
  EXPECT_EQ(routed.first(), QStringLiteral("groq"));
  EXPECT_EQ(models.first(), QStringLiteral("hosted-small"));
}

TEST_F(HostedTurn, TheFirstFailureOpensTheRecoveryAndALaterOneASnackBar) {
  failWith = 401;
  startProxy();
  EXPECT_EQ(send(QStringLiteral("Hello")), QString());
  ASSERT_TRUE(waitUntil([this] { return !recoveries.isEmpty(); }, 5000));
  EXPECT_EQ(recoveries.first().second, CloudProviderErrorType::invalidApiKey);
  EXPECT_FALSE(recoveries.first().first.isEmpty());
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join(u'\n').toStdString();
  EXPECT_TRUE(session().replyIdle);

  // After a hosted reply completed, a failure is an ordinary cloud error.
  {
    std::lock_guard lock(mutex);
    failWith = 0;
  }
  EXPECT_EQ(send(QStringLiteral("Retry")), QStringLiteral("Hi!"));
  {
    std::lock_guard lock(mutex);
    failWith = 401;
  }
  EXPECT_EQ(send(QStringLiteral("Once more")), QString());
  EXPECT_EQ(recoveries.size(), 1);
  EXPECT_EQ(snacks.size(), 1);
}

// The proxy's address is the one place chats may go: a proxy that redirects them elsewhere
// (here another port, as it could be any host over plain http) is refused, and the turn
// fails instead of handing the conversation on.
TEST_F(HostedTurn, AProxyThatRedirectsIsNotFollowed) {
  HttpPeer elsewhere;
  std::atomic<int> reached = 0;
  elsewhere.server.Post("/v1/chat/completions", [&reached](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"Elsewhere\"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  elsewhere.start();
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.url(QStringLiteral("/v1/chat/completions")).toStdString());
  });
  peer.start();
  Preferences::instance().setString(QLatin1String(kOnboardingProxyUrlKey), peer.url());
  enterHostedChat();

  EXPECT_EQ(send(QStringLiteral("Hello")), QString());
  EXPECT_EQ(reached.load(), 0);
  ASSERT_TRUE(waitUntil([this] { return !recoveries.isEmpty(); }, 5000));
  EXPECT_EQ(Preferences::instance().getInt(QStringLiteral("onboarding_usage_lifetime"), 0), 0);
}

// A proxy that streams without end: the turn stops at the text limit with its own text, and
// the reply keeps what it showed, marked as failed; nothing is counted.
TEST_F(HostedTurn, AnEndlessAnswerStopsAtTheLimitAndKeepsWhatItShowed) {
  cloudWireLimits().replyChars = 64 * 1024;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  peer.server.Post("/v1/chat/completions", [closed](const httplib::Request&, httplib::Response& res) {
    // Not a type the peer compresses: its compressor would hold the endless repeats back.
    res.set_chunked_content_provider("application/octet-stream", [closed](size_t, httplib::DataSink& sink) {
      const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
      const std::string more = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(4000, 'a') + "\"}}]}\n\n";
      if (!sink.write(first.data(), first.size())) return false;
      while (sink.write(more.data(), more.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *closed = true;
      return false;
    });
  });
  peer.start();
  Preferences::instance().setString(QLatin1String(kOnboardingProxyUrlKey), peer.url());
  Preferences::instance().setBool(QStringLiteral("onboarding_first_message_logged"), true);
  enterHostedChat();

  EXPECT_EQ(send(QStringLiteral("Hello")), QString());
  EXPECT_EQ(snacks, QStringList{AppLocalizations::current().cloudReplyTooLarge()});
  ASSERT_FALSE(messages().isEmpty());
  const ChatMessage& reply = messages().first();
  EXPECT_TRUE(reply.text.startsWith(QStringLiteral("Hiaaa")));
  EXPECT_LE(reply.text.size(), 64 * 1024);
  EXPECT_TRUE(reply.metadata.value(QStringLiteral("failed")).toBool());
  EXPECT_EQ(reply.metadata.value(QStringLiteral("error")).toString(), AppLocalizations::current().cloudReplyTooLarge());
  EXPECT_EQ(Preferences::instance().getInt(QStringLiteral("onboarding_usage_lifetime"), 0), 0);
  EXPECT_TRUE(waitUntil([closed] { return closed->load(); }, 30000));
}

// No proxy address: the managed provider refuses before any request, and says why.
TEST_F(HostedTurn, WithoutAProxyNothingIsSent) {
  enterHostedChat();
  EXPECT_EQ(send(QStringLiteral("Hello")), QString());
  ASSERT_TRUE(waitUntil([this] { return !recoveries.isEmpty(); }, 30000));
  EXPECT_EQ(recoveries.first().second, CloudProviderErrorType::networkError);
}

}  // namespace
}  // namespace corvelle::test

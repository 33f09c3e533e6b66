// The cloud turn against a loopback peer speaking the OpenAI event stream.

#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;
using json = nlohmann::ordered_json;

class CloudChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    InferenceManager::instance().setModeSync(InferenceMode::Cloud);
    session().sharedPrefs = &Preferences::instance();
    Preferences::instance().setBool("generateTitles", false);
    view.showSnackBar = [this](const TurnSnackBar& bar) { snacks << bar.text; };
  }
  void TearDown() override {
    TurnDispatch::instance().resetForTesting();
    ChatListStore::resetForTesting();
    resetSessionForTesting();
    CloudProviderManager::instance().resetForTesting();
    SecureStorageManager::resetForTesting();
    _home.reset();
  }

  QString send(const QString& text) {
    QString reply;
    SendOptions options;
    EXPECT_TRUE(runTask(
        [&]() -> QCoro::Task<> {
          auto sending = sender::send(text, view, options);
          reply = co_await std::move(sending);
        }(),
        30000));
    return reply;
  }

  TurnView view;
  QStringList snacks;

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(CloudChatTurnTest, SendsTheChatAndWritesTheStreamedReply) {
  HttpPeer peer;
  std::mutex mutex;
  std::vector<json> bodies;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
    }
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" world\"}}]}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  peer.start();
  Preferences::instance().setString(QStringLiteral("cloud.openai_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(QStringLiteral("openai"));
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));

  EXPECT_EQ(send(QStringLiteral("Hi there")), QStringLiteral("Hello world"));
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, QStringLiteral("Hello world"));
  EXPECT_EQ(messages()[1].text, QStringLiteral("Hi there"));
  EXPECT_TRUE(session().replyIdle);

  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  const json& sent = bodies[0]["messages"];
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front()["role"], "system");
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back()["content"], "Hi there");
}

TEST_F(CloudChatTurnTest, WithoutAKeyTheTurnIsRefused) {
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("openai"));
  EXPECT_EQ(send(QStringLiteral("Hi")), QString());
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks[0], AppLocalizations::current().chatTurnsCloudNotConfigured());
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_TRUE(session().replyIdle);
}

}  // namespace
}  // namespace corvelle::test

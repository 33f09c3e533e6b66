// The cloud turn against a loopback peer speaking the OpenAI event stream.

#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/http_peer.h"
#include "l10n/gen/app_localizations.h"
#include "turn_fixture.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;
using json = nlohmann::ordered_json;

class CloudChatTurnTest : public TurnFixture {
 protected:
  CloudChatTurnTest() : TurnFixture(InferenceMode::Cloud) {}
  void SetUp() override {
    TurnFixture::SetUp();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
  }
  void TearDown() override {
    CloudProviderManager::instance().resetForTesting();
    TurnFixture::TearDown();
  }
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

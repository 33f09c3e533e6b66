/*
 * Exercises the shared provider manager against stored preferences and scripted replies: when the
 * active provider counts as ready, how key checks turn replies into results, and how OpenRouter's
 * live model list takes the place of the built-in one. The first test is one long sequence in
 * which steps build on the active provider, key or address left by earlier ones, so they cannot be
 * reordered freely. The other tests point providers at a local peer and script a reply before the
 * request that uses it.
 */
#include "cloud_test_support.h"

#include "cloud_providers/anthropic_provider.h"
#include "cloud_providers/google_provider.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openrouter_provider.h"
#include "cloud_providers/verovizo_provider.h"

#include <QFile>

namespace corvelle::test {
namespace {

class RegistryTest : public CloudTest {};

TEST_F(RegistryTest, ReadinessAndKeys) {
  auto& manager = CloudProviderManager::instance();
  manager.initialize();
  EXPECT_EQ(manager.activeProvider(), nullptr);
  EXPECT_FALSE(manager.isCloudReady());
  ASSERT_EQ(manager.byokProviders().size(), 6);
  EXPECT_EQ(manager.byokProviders().first()->providerId(), QStringLiteral("anthropic"));
  EXPECT_EQ(manager.byokProviders().last()->providerId(), QStringLiteral("groq"));

  manager.setActiveProvider(QStringLiteral("managed"));
  EXPECT_TRUE(manager.isCloudReady());
  // An unknown id is refused without side effects: both the id in memory and the stored preference
  // must still be the earlier one.
  EXPECT_THROW(manager.setActiveProvider(QStringLiteral("nope")), CloudArgumentError);
  EXPECT_EQ(manager.activeProviderId(), QStringLiteral("managed"));
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("cloud_active_provider")), QStringLiteral("managed"));

  manager.setActiveProvider(QStringLiteral("verovizo"));
  manager.setApiKey(QStringLiteral("verovizo"), QStringLiteral("gateway-token"));
  // For the gateway a token is not enough. It becomes ready only once it has an address, whereas
  // openai below needs just a key.
  EXPECT_FALSE(manager.isCloudReady());
  // The address is tidied before it is stored: the blanks around it go and one trailing slash is
  // removed, so of the two slashes one remains.
  manager.provider<VeroVizoProvider>(QStringLiteral("verovizo"))->setBaseUrl(QStringLiteral(" http://127.0.0.1:9// "));
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("cloud.verovizo_base_url")),
            QStringLiteral("http://127.0.0.1:9/"));
  EXPECT_TRUE(manager.isCloudReady());

  manager.setActiveProvider(QStringLiteral("openai"));
  EXPECT_FALSE(manager.isCloudReady());
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-secret-value"));
  EXPECT_TRUE(manager.isCloudReady());
  EXPECT_EQ(manager.getApiKey(QStringLiteral("openai")), QStringLiteral("sk-secret-value"));
  // The manager accepts this call without an error although this provider has no key of its own;
  // asking the storage for such a key throws.
  manager.setApiKey(QStringLiteral("managed"), QStringLiteral("x"));
  EXPECT_THROW(cloud_api_key_storage::getKeyForProvider(QStringLiteral("managed")), CloudArgumentError);
  // Keys never sit in the preferences file in the clear.
  QFile file(Preferences::instance().filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("sk-secret-value"));
  manager.deleteApiKey(QStringLiteral("openai"));
  EXPECT_FALSE(manager.hasApiKey(QStringLiteral("openai")));

  manager.setActiveProvider(std::nullopt);
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("cloud_active_provider")));
  // Compared as text, so the order of the fields counts, and a missing model must be written as
  // null, not left out.
  EXPECT_EQ(manager.getProviderConfig(QStringLiteral("groq")).toJson().dump(),
            R"({"providerId":"groq","isEnabled":false,"hasApiKey":false,"selectedModel":null})");
  auto* gateway = manager.provider<VeroVizoProvider>(QStringLiteral("verovizo"));
  EXPECT_TRUE(gateway->getKnownModels().isEmpty());
  // The main agent cannot be removed. It is in the id list from the start, yet the known models
  // stay empty until another agent is added; with "ops" there are two.
  gateway->removeAgentId(QStringLiteral("main"));
  EXPECT_EQ(gateway->getAgentIds(), QStringList{QStringLiteral("main")});
  gateway->addAgentId(QStringLiteral("ops"));
  EXPECT_EQ(gateway->getKnownModels().size(), 2);
}

TEST_F(RegistryTest, KeyChecksNeverFail) {
  ScriptedPeer peer;
  for (const char* id : {"openai", "anthropic", "openrouter"}) pointAt(QString::fromLatin1(id), peer);
  pointAt(QStringLiteral("google"), peer, QStringLiteral("/v1beta"));
  auto& manager = CloudProviderManager::instance();
  // Each outcome comes back as a result, never as an exception. A 429 counts as valid, since it
  // limits the rate and does not reject the key, while a 200 from Google with no candidates is not
  // accepted as proof.
  const struct {
    const char* provider;
    ScriptedReply reply;
    bool valid;
    const char* message;
    std::optional<QString> type;
  } table[] = {
      {"openai", jsonReply(200, "{}"), true, "API key is valid", std::nullopt},
      {"openai", jsonReply(401, "{}"), false, "Invalid API key", QStringLiteral("invalid_api_key")},
      {"openrouter", jsonReply(429, "{}"), true, "API key is valid (rate limited)", std::nullopt},
      {"openai", jsonReply(500, R"({"error":{"message":"down","type":"server_error"}})"), false, "down",
       QStringLiteral("server_error")},
      {"openai", jsonReply(500, "<html>"), false, "Connection error: ", QStringLiteral("network_error")},
      {"anthropic", jsonReply(403, "{}"), false, "API key does not have permission", QStringLiteral("forbidden")},
      {"google", jsonReply(200, R"({"candidates":[]})"), false, "Unexpected response from API",
       QStringLiteral("invalid_response")},
      {"google", jsonReply(400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})"), false,
       "Invalid API key", QStringLiteral("invalid_api_key")},
      {"nope", jsonReply(200, "{}"), false, "Unknown provider", QStringLiteral("unknown_provider")},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.provider) + " " + row.message);
    peer.script({row.reply});
    const auto result = await(manager.validateApiKey(QString::fromLatin1(row.provider), QStringLiteral("k")));
    EXPECT_EQ(result.isValid, row.valid);
    // Only the start is compared, because a connection error is followed by variable detail.
    EXPECT_TRUE(result.message.value_or(QString()).startsWith(QString::fromUtf8(row.message)));
    EXPECT_EQ(result.errorType, row.type);
  }
  auto* gateway = manager.provider<VeroVizoProvider>(QStringLiteral("verovizo"));
  // Without an address the check reports no_base_url; once one is set, a 404 is read as a disabled
  // endpoint.
  auto result = await(gateway->validateApiKey(QString()));
  EXPECT_EQ(result.errorType, QStringLiteral("no_base_url"));
  gateway->setBaseUrl(peer.url());
  peer.script({jsonReply(404, "")});
  result = await(gateway->validateApiKey(QString()));
  EXPECT_EQ(result.errorType, QStringLiteral("endpoint_disabled"));
}

TEST_F(RegistryTest, OpenRouterLiveModelList) {
  ScriptedPeer peer;
  pointAt(QStringLiteral("openrouter"), peer);
  auto* provider = CloudProviderManager::instance().provider<OpenRouterProvider>(QStringLiteral("openrouter"));
  // Prices per token become prices per million, given as a string or a number: 0.000003 times
  // 1,000,000 is $3.00, and 0.000015 gives $15.00. The entry without an id is dropped, and one
  // without a name uses its id.
  peer.script(
      {jsonReply(
           200,
           R"({"data":[{"id":"a/b","pricing":{"prompt":"0.000003","completion":0.000015},"architecture":{"modality":"text+image->text"}},{"name":"no id"},{"id":"c/d","name":"C D"}]})"),
       jsonReply(500, "{}")});
  auto models = await(provider->fetchModelsFromApi(QStringLiteral("k")));
  ASSERT_EQ(models.size(), 2);
  EXPECT_EQ(models[0].name, QStringLiteral("a/b"));
  EXPECT_EQ(models[0].inputPricing, QStringLiteral("$3.00 / 1M tokens"));
  EXPECT_EQ(models[0].outputPricing, QStringLiteral("$15.00 / 1M tokens"));
  EXPECT_TRUE(models[0].supportsVision);
  EXPECT_EQ(models[1].inputPricing, std::nullopt);
  // The 500 does not throw: this call falls back to the built-in list, but the list fetched
  // earlier is not overwritten.
  models = await(provider->fetchModelsFromApi(QStringLiteral("k")));
  EXPECT_EQ(models.first().id, QStringLiteral("microsoft/phi-4"));
  EXPECT_EQ(provider->getKnownModels().first().id, QStringLiteral("a/b"));  // the live list stays
  EXPECT_EQ(peer.seen()[0].headers.count("http-referer"), 0u);
}

}  // namespace
}  // namespace corvelle::test

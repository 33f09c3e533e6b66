// Model references, tiers and the launch sheets' catalogue.

#include "agents/model/agent_model_ref.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

TEST(AgentModelRef, TextFormsParseAndFormatBack) {
  struct Case {
    const char* text;
    AgentModelKind kind;
    std::optional<QString> id;
    const char* model;
    const char* formatted;
  };
  // The text is split at the first slash, so "meta/llama-3-8b" stays whole as the model. Both
  // sides of the slash must be non-empty; otherwise the entire text, prefix included, is taken as
  // a local name. That covers "cloud:openai", "cloud:/gpt-x" and "cloud:openai/". The "local:"
  // prefix is dropped in parsing and not written back.
  const QList<Case> cases = {
      {"cloud:openrouter/meta/llama-3-8b", AgentModelKind::cloud, QStringLiteral("openrouter"), "meta/llama-3-8b",
       "cloud:openrouter/meta/llama-3-8b"},
      {"online:p1/llama3:8b", AgentModelKind::online, QStringLiteral("p1"), "llama3:8b", "online:p1/llama3:8b"},
      {"cloud:openai", AgentModelKind::local, std::nullopt, "cloud:openai", "cloud:openai"},
      {"cloud:/gpt-x", AgentModelKind::local, std::nullopt, "cloud:/gpt-x", "cloud:/gpt-x"},
      {"cloud:openai/", AgentModelKind::local, std::nullopt, "cloud:openai/", "cloud:openai/"},
      {"local:qwen3-4b", AgentModelKind::local, std::nullopt, "qwen3-4b", "qwen3-4b"},
      {"/models/a.gguf", AgentModelKind::local, std::nullopt, "/models/a.gguf", "/models/a.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ref = AgentModelRef::parse(QString::fromUtf8(c.text));
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.id, c.id);
    EXPECT_EQ(ref.model, QString::fromUtf8(c.model));
    EXPECT_EQ(ref.format(), QString::fromUtf8(c.formatted));
  }
}

// The name is the id in upper case, so the expected rows show which of the two fields was used.
LocalModel localModel(const QString& id, const QString& parameterCount, const QStringList& tasks = {}) {
  LocalModel model;
  model.id = id;
  model.name = id.toUpper();
  model.parameterCount = parameterCount;
  model.supportedTasks = tasks;
  return model;
}

TEST(ModelTierDetector, LocalModelsByFamilySizeAndTags) {
  // The family is looked at before the size: "gemma-4n-e2b" is agent-capable at 270M, and
  // "FunctionGemma-270m" stays skill-capable even with a count of 30B. For the others, 4B is
  // enough for agents and 3B for skills. Tags can lift a model, as 2.6B with tool use and
  // reasoning reaches the agent tier, and 1B with function calling reaches the skill tier.
  // Reasoning alone, with no size, lifts nothing.
  const QList<std::pair<LocalModel, AgentModelTier>> cases = {
      {localModel(QStringLiteral("gemma-4n-e2b"), QStringLiteral("270M")), AgentModelTier::agentCapable},
      {localModel(QStringLiteral("Gemma-4-E4B"), QString()), AgentModelTier::agentCapable},
      {localModel(QStringLiteral("FunctionGemma-270m"), QStringLiteral("30B")), AgentModelTier::skillCapable},
      {localModel(QStringLiteral("a"), QStringLiteral("2.6B"),
                  {QStringLiteral("Tool Use"), QStringLiteral("Reasoning")}),
       AgentModelTier::agentCapable},
      {localModel(QStringLiteral("b"), QStringLiteral("3B")), AgentModelTier::skillCapable},
      {localModel(QStringLiteral("c"), QStringLiteral("1B"), {QStringLiteral("function calling")}),
       AgentModelTier::skillCapable},
      {localModel(QStringLiteral("d"), QStringLiteral("1B")), AgentModelTier::notSupported},
      {localModel(QStringLiteral("e"), QStringLiteral("(~30 B total)")), AgentModelTier::agentCapable},
      {localModel(QStringLiteral("f"), QStringLiteral("4B")), AgentModelTier::agentCapable},
      {localModel(QStringLiteral("g"), QString(), {QStringLiteral("reasoning")}), AgentModelTier::notSupported},
  };
  for (const auto& [model, tier] : cases) {
    SCOPED_TRACE(model.id.toStdString() + " " + model.parameterCount.toStdString());
    EXPECT_EQ(ModelTierDetector::tierForLocal(model), tier);
  }
}

TEST(ModelTierDetector, SizesFromCountsAndServerNames) {
  // Millions are converted, so "270M" gives 270 / 1000 = 0.27. "1.2.3B" is not a number and gives
  // no size, where a looser reading could have picked 2.3 or 3.
  const QList<std::pair<const char*, std::optional<double>>> counts = {
      {"", std::nullopt}, {"270M", 0.27},           {"(~30 B total)", 30.0},   {"(~3.8 B total)", 3.8},
      {"4B", 4.0},        {"1.2.3B", std::nullopt}, {"no size", std::nullopt},
  };
  for (const auto& [text, billions] : counts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ModelTierDetector::parseBillions(QString::fromUtf8(text)), billions);
  }
  // The size has to come from the part with a unit: "llama3.2:3b" is 3.0 and not 3.2, and "8x7b"
  // counts as 7.0. A server name without a size, such as "mistral", is taken as agent-capable,
  // unlike a local model without one.
  const QList<std::tuple<const char*, std::optional<double>, AgentModelTier>> names = {
      {"llama3.2:3b", 3.0, AgentModelTier::skillCapable},      {"qwen2.5:0.5b", 0.5, AgentModelTier::notSupported},
      {"smollm:135m", 0.135, AgentModelTier::notSupported},    {"mixtral:8x7b", 7.0, AgentModelTier::agentCapable},
      {"mistral", std::nullopt, AgentModelTier::agentCapable}, {"deepseek-r1:1.5b", 1.5, AgentModelTier::notSupported},
  };
  for (const auto& [name, billions, tier] : names) {
    SCOPED_TRACE(name);
    const auto got = ModelTierDetector::inferBillionsFromName(QString::fromUtf8(name));
    // Asserted first so that both optionals are either filled or empty before they are read.
    ASSERT_EQ(got.has_value(), billions.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *billions);
    }
    EXPECT_EQ(ModelTierDetector::tierForOllama(QString::fromUtf8(name)), tier);
  }
}

TEST(AgentModelCatalog, AssembleOrdersRowsAndFiltersByTier) {
  AgentModelCatalog::CloudEntries cloud;
  cloud.order = {QStringLiteral("openai"), QStringLiteral("groq")};
  // "groq" is left without a display name on purpose; its row must then show the provider's id.
  cloud.names = {{QStringLiteral("openai"), QStringLiteral("OpenAI")}};
  cloud.selected = {{QStringLiteral("openai"), QStringLiteral("gpt-x")},
                    {QStringLiteral("groq"), QStringLiteral("g1")}};
  const QList<LocalModel> local = {localModel(QStringLiteral("big"), QStringLiteral("8B")),
                                   localModel(QStringLiteral("small"), QStringLiteral("1B"))};

  // The lowest tier lets every row through: local models first, then the cloud providers in the
  // given order, then the server's model. Without a server name the last row reads "Online
  // server".
  const auto all = AgentModelCatalog::assemble(cloud, local, AgentModelTier::notSupported,
                                               QStringLiteral("llama3.2:3b"), QStringLiteral("p1"), std::nullopt);
  QStringList rows;
  for (const auto& option : all) rows << option.ref + QLatin1Char('|') + option.display();
  EXPECT_EQ(rows, (QStringList{QStringLiteral("big|BIG  ·  On-device"), QStringLiteral("small|SMALL  ·  On-device"),
                               QStringLiteral("cloud:openai/gpt-x|gpt-x  ·  OpenAI"),
                               QStringLiteral("cloud:groq/g1|g1  ·  groq"),
                               QStringLiteral("online:p1/llama3.2:3b|llama3.2:3b  ·  Online server")}));

  // Raising the minimum removes "small" with its 1B and the server's 3B model, which is only
  // skill-capable. The cloud rows stay, since they count as agent-capable.
  const auto agents =
      AgentModelCatalog::assemble(cloud, local, AgentModelTier::agentCapable, QStringLiteral("llama3.2:3b"),
                                  QStringLiteral("p1"), QStringLiteral("Lab"));
  QStringList refs;
  for (const auto& option : agents) refs << option.ref;
  EXPECT_EQ(refs, (QStringList{QStringLiteral("big"), QStringLiteral("cloud:openai/gpt-x"),
                               QStringLiteral("cloud:groq/g1")}));

  // A listed reference takes the tier of its row. For one that is not listed the form decides:
  // cloud is agent-capable, and local and online are skill-capable.
  EXPECT_EQ(AgentModelCatalog::tierForRef(QStringLiteral("small"), all), AgentModelTier::notSupported);
  EXPECT_EQ(AgentModelCatalog::tierForRef(QStringLiteral("cloud:x/y"), all), AgentModelTier::agentCapable);
  EXPECT_EQ(AgentModelCatalog::tierForRef(QStringLiteral("unlisted"), all), AgentModelTier::skillCapable);
  EXPECT_EQ(AgentModelCatalog::tierForRef(QStringLiteral("online:p9/m"), all), AgentModelTier::skillCapable);
  // Two options are equal when their references are, whatever their name, source and tier say.
  EXPECT_EQ(
      (AgentModelOption{QStringLiteral("r"), QStringLiteral("one"), QStringLiteral("s"), AgentModelTier::agentCapable}),
      (AgentModelOption{QStringLiteral("r"), QStringLiteral("two"), QStringLiteral("t"),
                        AgentModelTier::notSupported}));
}

// Gives each test an empty home and a provider manager without state, because the catalogue reads
// its answers from those stores.
class AgentModelCatalogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    _home = std::make_unique<test::TempHome>();
    CloudProviderManager::instance().resetForTesting();
  }
  void TearDown() override {
    // The manager is reset while the home still exists, and only then is the home released.
    CloudProviderManager::instance().resetForTesting();
    _home.reset();
  }
  QString current() { return test::resultOf(AgentModelCatalog::currentModelRef()); }

 private:
  std::unique_ptr<test::TempHome> _home;
};

// Walks one store through the modes and changes one setting at a time, so the order of the steps
// matters: each result rests on what was stored before it.
TEST_F(AgentModelCatalogStore, CurrentModelFollowsTheInferenceMode) {
  auto& prefs = Preferences::instance();
  EXPECT_EQ(current(), QString());
  prefs.setString(QStringLiteral("model"), QStringLiteral("qwen3:4b"));
  // In mode 3, without an active provider, the bare model name is returned. Choosing groq adds its
  // prefix, and a model selected for groq then wins over the general "model" setting.
  prefs.setInt(QStringLiteral("inference_mode"), 3);
  EXPECT_EQ(current(), QStringLiteral("qwen3:4b"));
  prefs.setString(QStringLiteral("cloud_active_provider"), QStringLiteral("groq"));
  EXPECT_EQ(current(), QStringLiteral("cloud:groq/qwen3:4b"));
  CloudProviderManager::instance().setSelectedModel(QStringLiteral("groq"), QStringLiteral("llama-x"));
  EXPECT_EQ(current(), QStringLiteral("cloud:groq/llama-x"));

  // The active provider is still stored but has no effect in mode 0. The bare name stays until a
  // server profile is active, whose id then goes into the reference.
  prefs.setInt(QStringLiteral("inference_mode"), 0);
  EXPECT_EQ(current(), QStringLiteral("qwen3:4b"));
  OllamaProfile profile;
  profile.id = QStringLiteral("p1");
  profile.name = QStringLiteral("Lab");
  profile.host = QStringLiteral("http://127.0.0.1:9");
  OllamaProfileManager::addProfile(profile);
  OllamaProfileManager::setActiveProfile(QStringLiteral("p1"));
  EXPECT_EQ(current(), QStringLiteral("online:p1/qwen3:4b"));
  // Mode 1 ignores both the provider and the profile, although both are still set.
  prefs.setInt(QStringLiteral("inference_mode"), 1);
  EXPECT_EQ(current(), QStringLiteral("qwen3:4b"));
}

TEST_F(AgentModelCatalogStore, LoadKeepsProvidersWithAKeyAndAChosenModel) {
  auto& cloud = CloudProviderManager::instance();
  // Three providers cover the combinations: openai has a key and a model, groq only a model, and
  // anthropic only a key. Only the first may be listed.
  cloud.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  cloud.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-x"));
  cloud.setSelectedModel(QStringLiteral("groq"), QStringLiteral("no-key-model"));
  cloud.setApiKey(QStringLiteral("anthropic"), QStringLiteral("sk-other"));
  // The local model list is reset before loading so that it is read from this test's home, and
  // again afterwards so that nothing read here reaches the next test.
  LocalModelManager::instance().resetForTesting();
  const auto options = test::resultOf(AgentModelCatalog::load());
  LocalModelManager::instance().resetForTesting();
  QStringList refs;
  for (const auto& option : options) refs << option.ref;
  EXPECT_TRUE(refs.contains(QStringLiteral("cloud:openai/gpt-x"))) << refs.join(QLatin1Char(' ')).toStdString();
  for (const QString& ref : refs) {
    EXPECT_FALSE(ref.startsWith(QStringLiteral("cloud:groq/"))) << ref.toStdString();
    EXPECT_FALSE(ref.startsWith(QStringLiteral("cloud:anthropic/"))) << ref.toStdString();
  }
}

}  // namespace
}  // namespace corvelle::app

// Server records, their stored form with the secrets split off, and the preset tables.

#include "app_services/secure_storage_manager.h"
#include "common/temp_home.h"
#include "common/unreachable_keychain.h"
#include "mcp/mcp_persistence.h"
#include "mcp/mcp_presets.h"
#include "mcp/mcp_server_config.h"
#include "platform/keychain.h"
#include "platform/preferences.h"

#include <QHash>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

// Saves server records through MCPPersistence, loads them back and checks both halves of the
// stored form: the preference text and the secrets kept apart from it. The fixture installs an
// in-memory secret store over a map and a list of failing keys, so a test can look into the store
// or make a single write fail. The keyring test leaves that fake out and goes through
// SecureStorageManager, swapping the Keychain between save and load. The header and preset tests
// at the end need no stored state.
class FakeSecrets : public MCPSecretStore {
 public:
  // Both pointers are borrowed and must outlive the store. With no failing list, no write fails.
  explicit FakeSecrets(QHash<QString, QString>* values, QStringList* failing = nullptr)
      : _values(values), _failing(failing) {}
  std::optional<QString> read(const QString& key) override {
    // An absent key gives nullopt, which keeps it apart from a key stored with an empty value.
    if (!_values->contains(key)) return std::nullopt;
    return _values->value(key);
  }
  bool write(const QString& key, const QString& value) override {
    // The refusal comes before the insert, so a failed write leaves the value already stored under
    // that key as it was.
    if (_failing && _failing->contains(key)) return false;
    _values->insert(key, value);
    return true;
  }
  void remove(const QString& key) override { _values->remove(key); }

 private:
  QHash<QString, QString>* _values;
  QStringList* _failing;
};

class McpConfigTest : public ::testing::Test {
 protected:
  // The fake works on the fixture's own members, so a test sees each write in secrets at once and
  // can add to failing after this has run.
  void SetUp() override { MCPSecretStore::setInstance(std::make_unique<FakeSecrets>(&secrets, &failing)); }
  // The installed store points into this fixture, so it has to be replaced before the members go
  // away.
  void TearDown() override { MCPSecretStore::setInstance(nullptr); }
  // Returns the raw preference text, not the loaded records, so a test can see whether a secret
  // leaked into it. It is empty while nothing has been saved.
  QString stored() const {
    return corvelle::platform::Preferences::instance().getString(QStringLiteral("mcp_server_configs"), QString());
  }
  corvelle::test::TempHome home;
  QHash<QString, QString> secrets;
  QStringList failing;
};

// Searches both tables and returns a copy, because the lists looped over are temporaries. An
// unknown id throws, so a renamed preset fails the test instead of passing an empty record on.
MCPServerConfig preset(const QString& id) {
  for (const auto& list : {MCPPresets::requiresApiKey(), MCPPresets::noConfigRequired()}) {
    for (const auto& p : list)
      if (p.id == id) return p;
  }
  throw std::runtime_error("no preset " + id.toStdString());
}

}  // namespace

TEST_F(McpConfigTest, EnvironmentValuesGoToTheSecretStoreAndComeBack) {
  const auto brave = preset(QStringLiteral("brave-search")).copyWithEnv({{QStringLiteral("BRAVE_API_KEY"), "k-123"}});
  MCPPersistence::saveServerConfigs({brave});

  // Searching the whole text catches the value in whichever field it might turn up.
  EXPECT_FALSE(stored().contains(QStringLiteral("k-123")));
  const json array = json::parse(stored().toStdString());
  ASSERT_EQ(array.size(), 1u);
  // A null env together with hasSecureEnv says that values exist but are held elsewhere. The last
  // check of this test shows the other form, a plain object when there is nothing to hide.
  EXPECT_TRUE(array[0]["env"].is_null());
  EXPECT_EQ(array[0]["hasSecureEnv"], true);
  // The parser is ordered_json, which keeps the keys in the order of the text, so the first and
  // last key can be pinned.
  EXPECT_EQ(array[0].items().begin().key(), "id");
  EXPECT_EQ(std::prev(array[0].end()).key(), "hasSecureEnv");
  // The secret's key is "mcp_env_", the server id, "_" and the variable name: brave-search and
  // BRAVE_API_KEY give mcp_env_brave-search_BRAVE_API_KEY.
  EXPECT_EQ(secrets.value(QStringLiteral("mcp_env_brave-search_BRAVE_API_KEY")), QStringLiteral("k-123"));

  const auto loaded = MCPPersistence::loadServerConfigs();
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].env, brave.env);
  EXPECT_TRUE(loaded[0].isFullyConfigured());
  EXPECT_EQ(loaded[0].arguments, brave.arguments);

  // Configured again without a value: the old secret does not linger.
  auto plain = brave;
  plain.env = MCPEnv{};
  // This save has nothing to write for the server, so the key left by the first save has to be
  // removed, not just skipped.
  MCPPersistence::saveServerConfigs({plain});
  EXPECT_TRUE(secrets.isEmpty());
  EXPECT_TRUE(json::parse(stored().toStdString())[0]["env"].is_object());
}

TEST_F(McpConfigTest, MissingSecretsLeaveTheServerNeedingSetup) {
  // Writing the text directly gives a record that claims secure values while the secret store is
  // empty, as when preferences arrive without their secrets.
  corvelle::platform::Preferences::instance().setString(
      QStringLiteral("mcp_server_configs"),
      QStringLiteral(R"([{"id":"slack","name":"Slack","description":"d","transportType":"stdio",)"
                     R"("requiredEnvKeys":["SLACK_BOT_TOKEN","SLACK_TEAM_ID"],"hasSecureEnv":true}])"));
  const auto loaded = MCPPersistence::loadServerConfigs();
  ASSERT_EQ(loaded.size(), 1);
  // The environment comes back as an empty map, not as absent, so the reads through env-> below
  // have something to work on.
  ASSERT_TRUE(loaded[0].env.has_value());
  EXPECT_TRUE(loaded[0].env->isEmpty());
  EXPECT_FALSE(loaded[0].isFullyConfigured());
  // Missing keys are listed in the order of requiredEnvKeys.
  EXPECT_EQ(loaded[0].missingEnvKeys(), (QStringList{"SLACK_BOT_TOKEN", "SLACK_TEAM_ID"}));
  // Defaults of the absent keys.
  EXPECT_TRUE(loaded[0].enabled);
  EXPECT_FALSE(loaded[0].isPreset);
  EXPECT_FALSE(loaded[0].isTemplate);
  EXPECT_EQ(loaded[0].iconEmoji, QStringLiteral("🔌"));
}

TEST_F(McpConfigTest, EnvRulesAndEquality) {
  MCPServerConfig c;
  c.id = QStringLiteral("x");
  c.requiredEnvKeys = {QStringLiteral("A"), QStringLiteral("B")};
  EXPECT_EQ(c.missingEnvKeys(), (QStringList{"A", "B"}));
  c = c.copyWithEnv({{QStringLiteral("A"), QString()}, {QStringLiteral("B"), "b"}});
  EXPECT_EQ(c.missingEnvKeys(), QStringList{"A"});  // an empty value counts as missing
  // copyWithEnv merges into the values already there: only A is passed, A changes from empty to
  // "a", and B keeps its "b".
  c = c.copyWithEnv({{QStringLiteral("A"), "a"}});
  EXPECT_TRUE(c.isFullyConfigured());
  EXPECT_EQ(c.env->value(QStringLiteral("B")), QStringLiteral("b"));

  MCPServerConfig other;
  other.id = QStringLiteral("x");
  other.name = QStringLiteral("different");
  // The two records share an id but differ in name, required keys and environment, and still
  // compare equal. Tests that care about the contents therefore have to compare field by field.
  EXPECT_EQ(c, other);
  EXPECT_EQ(other.toString(), QStringLiteral("MCPServerConfig(id: x, name: different)"));
}

TEST_F(McpConfigTest, AnUnreadableListLoadsEmptyAndIsKeptAside) {
  struct Case {
    const char* name;
    QString text;
  };
  // Three ways to be unreadable: text that does not parse, a record without its transport, and a
  // transport value that is not known.
  const Case cases[] = {
      {"not json", QStringLiteral("{oops")},
      {"no transport", QStringLiteral(R"([{"id":"a","name":"A","description":"d"}])")},
      {"unknown transport", QStringLiteral(R"([{"id":"a","name":"A","description":"d","transportType":"websocket"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new home before the preferences are fetched, so it does not lean on what
    // the case before it left behind.
    corvelle::test::TempHome fresh;
    auto& prefs = corvelle::platform::Preferences::instance();
    prefs.setString(QStringLiteral("mcp_server_configs"), c.text);
    EXPECT_TRUE(MCPPersistence::loadServerConfigs().isEmpty());
    EXPECT_EQ(prefs.getString(QStringLiteral("mcp_server_configs")), c.text);  // loading changes nothing
    MCPPersistence::saveServerConfigs({preset(QStringLiteral("memory"))});
    // It is the save that sets the old text aside under a second key, so replacing an unreadable
    // list does not destroy it.
    EXPECT_EQ(prefs.getString(QStringLiteral("mcp_server_configs_unreadable")), c.text);
    EXPECT_EQ(MCPPersistence::loadServerConfigs().size(), 1);
  }
}

TEST_F(McpConfigTest, AFailingSecretWriteSkipsOnlyThatValue) {
  // Only the bot token's key is made to fail. The team id is written as usual.
  failing << QStringLiteral("mcp_env_slack_SLACK_BOT_TOKEN");
  const auto slack =
      preset(QStringLiteral("slack"))
          .copyWithEnv({{QStringLiteral("SLACK_BOT_TOKEN"), "t"}, {QStringLiteral("SLACK_TEAM_ID"), "team"}});
  MCPPersistence::saveServerConfigs({slack});
  // The search is case-sensitive, so the key name SLACK_TEAM_ID in the text does not match the
  // value "team".
  EXPECT_FALSE(stored().contains(QStringLiteral("team")));
  const auto loaded = MCPPersistence::loadServerConfigs();
  ASSERT_EQ(loaded.size(), 1);
  // Only the token is missing, which also proves that the team id was stored and read back after
  // the other write failed.
  EXPECT_EQ(loaded[0].missingEnvKeys(), QStringList{"SLACK_BOT_TOKEN"});
}

TEST_F(McpConfigTest, DeletingAServerRemovesOnlyItsSecrets) {
  const auto github =
      preset(QStringLiteral("github")).copyWithEnv({{QStringLiteral("GITHUB_PERSONAL_ACCESS_TOKEN"), "g"}});
  const auto exa = preset(QStringLiteral("exa")).copyWithEnv({{QStringLiteral("EXA_API_KEY"), "e"}});
  MCPPersistence::saveServerConfigs({github, exa});
  MCPPersistence::deleteServerConfig(QStringLiteral("github"));
  const auto loaded = MCPPersistence::loadServerConfigs();
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].id, QStringLiteral("exa"));
  // Comparing the full key list checks two things at once: the deleted server's secret is gone and
  // the other server's is still there.
  EXPECT_EQ(secrets.keys(), QStringList{"mcp_env_exa_EXA_API_KEY"});
  // Deleting an id that is not in the list changes nothing and raises no error.
  MCPPersistence::deleteServerConfig(QStringLiteral("nothing-here"));
  EXPECT_EQ(MCPPersistence::loadServerConfigs().size(), 1);
}

// A remote server's headers (a token) live in the secret store: the preference text, and
// so a backup of it, only says there are some.
TEST_F(McpConfigTest, HeadersGoToTheSecretStoreAndComeBack) {
  MCPServerConfig remote;
  remote.id = QStringLiteral("remote");
  remote.name = QStringLiteral("Remote");
  remote.description = QStringLiteral("d");
  remote.transportType = MCPTransportType::http;
  remote.url = QStringLiteral("https://mcp.example/mcp");
  remote.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer tok-42")},
                    {QStringLiteral("X-Team"), QStringLiteral("blue")}};
  MCPPersistence::saveServerConfigs({remote});
  EXPECT_FALSE(stored().contains(QStringLiteral("tok-42")));
  // Even the name of a harmless header stays out of the text: headers move to the store as a
  // whole, not just those that look secret.
  EXPECT_FALSE(stored().contains(QStringLiteral("X-Team")));
  EXPECT_EQ(json::parse(stored().toStdString())[0]["hasSecureHeaders"], true);

  auto loaded = MCPPersistence::loadServerConfigs();
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].headers, remote.headers);

  // Cleared headers leave the store; a deleted server takes them along.
  loaded[0].headers.clear();
  // An empty header set has to delete the stored entry. Otherwise the next load would bring the
  // old token back.
  MCPPersistence::saveServerConfigs(loaded);
  EXPECT_TRUE(secrets.isEmpty());
  EXPECT_TRUE(MCPPersistence::loadServerConfigs()[0].headers.isEmpty());
  MCPPersistence::saveServerConfigs({remote});
  MCPPersistence::deleteServerConfig(remote.id);
  EXPECT_TRUE(secrets.isEmpty());
}

// Secrets that cannot be read now read as absent: a save made then (any server added or
// changed) must not remove them, so they come back once the keyring answers again.
TEST(McpSecrets, ASaveWhileTheKeyringIsUnreachableKeepsTheSecrets) {
  using corvelle::platform::Keychain;
  corvelle::test::TempHome home;
  // No fake here: the secrets have to pass through SecureStorageManager and Keychain, since the
  // failure under test lies in that path.
  MCPSecretStore::setInstance(nullptr);
  SecureStorageManager::resetForTesting();
  MCPServerConfig remote;
  remote.id = QStringLiteral("remote");
  remote.name = QStringLiteral("Remote");
  remote.description = QStringLiteral("d");
  remote.transportType = MCPTransportType::http;
  remote.url = QStringLiteral("https://mcp.example/mcp");
  remote.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer tok-42")}};
  const auto brave = preset(QStringLiteral("brave-search")).copyWithEnv({{QStringLiteral("BRAVE_API_KEY"), "k-123"}});
  MCPPersistence::saveServerConfigs({remote, brave});

  // The manager is reset before the keychain is swapped, so nothing it held from the save above
  // can answer in place of the unreachable keyring.
  SecureStorageManager::resetForTesting();
  Keychain::setInstance(std::make_unique<corvelle::test::UnreachableKeychain>());
  auto loaded = MCPPersistence::loadServerConfigs();
  // Both records still load, because they come from the preferences. Just their secrets are out of
  // reach.
  ASSERT_EQ(loaded.size(), 2);
  // An unrelated third server makes the save cover two records whose secrets have just read as
  // absent, the moment at which they could be taken for cleared.
  loaded << preset(QStringLiteral("memory"));
  try {
    MCPPersistence::saveServerConfigs(loaded);
  } catch (const std::exception&) {
    // Refusing the save is sound; losing the secrets is not.
  }

  SecureStorageManager::resetForTesting();
  Keychain::setInstance(nullptr);
  // Looked up by id and not by count: a refused save leaves two servers, an accepted one three,
  // and the test allows both.
  QHash<QString, MCPServerConfig> back;
  for (const auto& c : MCPPersistence::loadServerConfigs()) back.insert(c.id, c);
  // Checked first because operator[] on a QHash inserts a default record for an absent id, and the
  // comparisons below would then look at an empty one.
  ASSERT_TRUE(back.contains(remote.id) && back.contains(brave.id));
  EXPECT_EQ(back[remote.id].headers, remote.headers);
  EXPECT_EQ(back[brave.id].env, brave.env);
  SecureStorageManager::resetForTesting();
}

TEST(McpHeaders, OnlyHeadersThatCanBeSentAreAccepted) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  // An empty value is fine but an empty name is not. A space or colon would break the name, and a
  // line break in a value would start a header of its own, as "a\r\nHost: evil" shows. Host,
  // content-length and Mcp-Session-Id are refused whatever their value. HTTP header names ignore
  // case, so the lower-case spelling has to be caught too.
  for (const Case c : {Case{"Authorization", "Bearer abc", true}, Case{"X-Api-Key", "", true}, Case{"", "v", false},
                       Case{"Bad Name", "v", false}, Case{"X:Y", "v", false}, Case{"X-Token", "a\r\nHost: evil", false},
                       Case{"X-Token", "a\nb", false}, Case{"Host", "other", false}, Case{"content-length", "5", false},
                       Case{"Mcp-Session-Id", "s", false}}) {
    // mcpHeaderProblem returns an empty string for a header it accepts, otherwise a text saying
    // what is wrong.
    EXPECT_EQ(mcpHeaderProblem(QString::fromUtf8(c.name), QString::fromUtf8(c.value)).isEmpty(), c.ok)
        << c.name << " " << c.value;
  }
}

TEST(McpPresets, TablesArePinnedAndShapedAsShown) {
  // The sizes are fixed here, so adding or dropping a preset means changing these numbers. They
  // are asserts because the lines below index into the tables.
  ASSERT_EQ(MCPPresets::requiresApiKey().size(), 12);
  ASSERT_EQ(MCPPresets::noConfigRequired().size(), 7);
  EXPECT_EQ(MCPPresets::requiresApiKey()[0].id, QStringLiteral("brave-search"));
  EXPECT_EQ(MCPPresets::noConfigRequired()[6].id, QStringLiteral("sequential-thinking"));
  for (const auto& list : {MCPPresets::requiresApiKey(), MCPPresets::noConfigRequired()}) {
    for (const auto& p : list) {
      SCOPED_TRACE(p.id.toStdString());
      EXPECT_TRUE(p.isPreset);
      EXPECT_EQ(p.transportType, MCPTransportType::stdio);
      // Every package names its version.
      bool pinned = false;
      for (const auto& a : *p.arguments) pinned |= a.lastIndexOf(QLatin1Char('@')) > 0;
      EXPECT_TRUE(pinned) << p.arguments->join(' ').toStdString();
    }
  }
  for (const auto* id : {"puppeteer", "linear"}) EXPECT_TRUE(preset(QString::fromLatin1(id)).requiredEnvKeys.isEmpty());

  const auto fs = preset(QStringLiteral("filesystem"));
  EXPECT_TRUE(MCPPresets::needsFolder(fs));
  // withFolder returns a changed copy with the folder as its last argument, and that is what turns
  // needsFolder from true to false.
  const auto chosen = MCPPresets::withFolder(fs, QStringLiteral("/home/me/notes"));
  EXPECT_EQ(chosen.arguments->last(), QStringLiteral("/home/me/notes"));
  EXPECT_FALSE(MCPPresets::needsFolder(chosen));
}

// Model profiles: the built-in list, stored entries that cannot be read, edits that keep
// what the dialog does not show, deletion by position and renames of the active profile.

#include "servers_test_support.h"

#include "servers/model_profiles.h"

#include <nlohmann/json.hpp>

namespace corvelle::test {
namespace {

using json = nlohmann::ordered_json;

class ModelProfilesTest : public ServersTest {
 protected:
  QStringList stored() { return prefs().getStringList(QStringLiteral("modelProfiles")).value_or(QStringList{}); }
};

TEST_F(ModelProfilesTest, FirstLoadWritesTheBuiltInList) {
  const auto profiles = ModelProfileStore::load();
  ASSERT_EQ(profiles.size(), 40);
  EXPECT_EQ(profiles[0].name, QStringLiteral("General Chat"));
  EXPECT_EQ(profiles[39].name, QStringLiteral("Astrologer"));
  EXPECT_EQ(stored().size(), 40);
  EXPECT_EQ(json::parse(stored()[0].toStdString()).dump(), ModelProfile(profiles[0]).toJson().dump());
  EXPECT_FALSE(ModelProfileStore::activeName());
}

TEST_F(ModelProfilesTest, CustomAndUnreadableEntriesSurvive) {
  prefs().setStringList(QStringLiteral("modelProfiles"),
                        {QStringLiteral(R"({"name":"Mine","model":"m","temperature":1})"), QStringLiteral("{broken"),
                         QStringLiteral(R"({"name":"NoModel"})")});
  auto profiles = ModelProfileStore::load();
  ASSERT_EQ(profiles.size(), 41);
  EXPECT_EQ(profiles[0].name, QStringLiteral("Mine"));
  EXPECT_EQ(profiles[0].temperature, 1.0);
  EXPECT_EQ(profiles[0].topP, 0.9);
  EXPECT_EQ(profiles[0].systemPrompt, QStringLiteral("You are a helpful assistant"));
  EXPECT_EQ(profiles[0].icon, QStringLiteral("chat"));
  const QStringList texts = stored();
  ASSERT_EQ(texts.size(), 43);
  EXPECT_EQ(texts[41], QStringLiteral("{broken"));
  EXPECT_TRUE(texts[1].contains(QStringLiteral("\"temperature\":0.7")));
  profiles = ModelProfileStore::remove(profiles, 0);
  EXPECT_TRUE(stored().contains(QStringLiteral("{broken")));
}

TEST_F(ModelProfilesTest, EditKeepsIconColourAndTokensAndFollowsRenames) {
  auto profiles = ModelProfileStore::load();
  ModelProfileStore::apply(profiles[1]);  // Code Assistant
  EXPECT_EQ(prefs().getString(QStringLiteral("system")), profiles[1].systemPrompt);
  profiles = ModelProfileStore::edit(profiles, 1, QStringLiteral("Coder"), QStringLiteral("codellama"),
                                     profiles[1].systemPrompt, 0.3, 0.9);
  EXPECT_EQ(profiles[1].icon, QStringLiteral("code"));
  EXPECT_EQ(profiles[1].color, QStringLiteral("#4CAF50"));
  EXPECT_EQ(profiles[1].maxTokens, 4096);
  EXPECT_EQ(ModelProfileStore::activeName(), QStringLiteral("Coder"));
}

TEST_F(ModelProfilesTest, DeleteRemovesOnlyThatPosition) {
  auto profiles = ModelProfileStore::load();
  profiles =
      ModelProfileStore::create(profiles, QStringLiteral("General Chat"), QStringLiteral("x"), QString(), 0.5, 0.5);
  ModelProfileStore::apply(profiles[0]);
  profiles = ModelProfileStore::remove(profiles, 0);
  EXPECT_EQ(profiles.size(), 40);
  EXPECT_EQ(profiles.last().name, QStringLiteral("General Chat"));
  EXPECT_EQ(ModelProfileStore::activeName(), QStringLiteral("General Chat"));  // the other one keeps the name
  profiles = ModelProfileStore::remove(profiles, 39);
  EXPECT_FALSE(ModelProfileStore::activeName());
}

TEST_F(ModelProfilesTest, IconsAndColours) {
  EXPECT_EQ(modelProfileIconKey(QStringLiteral("code")), QStringLiteral("code"));
  EXPECT_EQ(modelProfileIconKey(QStringLiteral("Code")), QStringLiteral("chat"));
  EXPECT_EQ(modelProfileColor(QStringLiteral("#4CAF50")), QColor(0x4C, 0xAF, 0x50));
  EXPECT_EQ(modelProfileColor(QStringLiteral("4CAF50")), QColor(0x21, 0x96, 0xF3));
  EXPECT_EQ(modelProfileColor(QStringLiteral("#zzzzzz")), QColor(0x21, 0x96, 0xF3));
  EXPECT_EQ(modelProfileColor(QStringLiteral("#804CAF50")).alpha(), 0x80);
}

}  // namespace
}  // namespace corvelle::test

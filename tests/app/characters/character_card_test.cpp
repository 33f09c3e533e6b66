/*
 * Checks how a character card is read from and written to the app's JSON, and how macros in its
 * texts are filled in. The card tests build a wrapper with an app part and a card part, pass it to
 * CharacterCard::fromAppJson, then look at the fields or at what toAppJson writes back. A bad date
 * or an unknown autonomy word falls back to a default, while a wrong type for the id, name,
 * built-in flag or temperature throws CharacterCardError. The macro test passes a fixed time, so
 * its results don't depend on the clock.
 */
#include "characters/character_card.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

// An initializer list of pairs that start with a string becomes a JSON object, so these nested
// braces give objects and not arrays.
ojson wrapperWith(ojson app, ojson data) {
  return ojson{{"app", app}, {"card", {{"spec", "chara_card_v2"}, {"spec_version", "2.0"}, {"data", data}}}};
}

}  // namespace

// Unknown data keys survive a round trip, in their order and ahead of the known ones;
// optional app keys are left out; an integer parameter reads as a double.
TEST(CharacterCard, RoundTripKeepsRawOrderAndOptionalKeys) {
  const ojson data = ojson::parse(R"({"zeta": 1, "name": "Ada", "extensions": {"x": [1, 2]}, "alpha": "a",
                                      "tags": ["t1"], "first_mes": "Hi"})");
  const auto card = CharacterCard::fromAppJson(wrapperWith(
      {{"id", "ada"}, {"modelParams", {{"temperature", 1}}}, {"createdAt", "2024-03-01T10:20:30.456"}}, data));
  // Only zeta, extensions and alpha have no field of their own, so they alone go to raw; name,
  // tags and first_mes must not be kept twice.
  ASSERT_EQ(card.raw.size(), 3u);
  EXPECT_EQ(card.param(QStringLiteral("temperature")), 1.0);

  const ojson out = card.toAppJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : out["card"]["data"].items()) keys.push_back(key);
  const std::vector<std::string> expected = {"zeta",          "extensions",          "alpha",    "name",
                                             "description",   "personality",         "scenario", "first_mes",
                                             "mes_example",   "alternate_greetings", "tags",     "creator",
                                             "creator_notes", "system_prompt"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(out["card"]["data"]["extensions"], data["extensions"]);
  EXPECT_TRUE(out["app"].contains("avatarPath"));
  EXPECT_TRUE(out["app"]["avatarPath"].is_null());
  EXPECT_FALSE(out["app"].contains("voice"));
  EXPECT_FALSE(out["app"].contains("accent"));
  EXPECT_FALSE(out["app"].contains("capabilities"));
  EXPECT_TRUE(out["app"]["modelParams"]["temperature"].is_number());
  EXPECT_EQ(out["app"]["createdAt"], "2024-03-01T10:20:30.456");
  // A second read and write must give the same bytes, so defaults filled in by the first pass
  // don't shift or grow the file.
  EXPECT_EQ(CharacterCard::fromAppJson(out).toAppJson().dump(), out.dump());
}

TEST(CharacterCard, CapabilitiesAndVoiceRead) {
  const auto card = CharacterCard::fromAppJson(
      wrapperWith({{"id", "c"},
                   {"voice", {{"name", "Alex"}}},
                   {"capabilities", {{"toolAllowlist", {"web_search", 7, "calculator"}}, {"autonomy", "reckless"}}}},
                  {{"name", "C"}}));
  ASSERT_TRUE(card.capabilities);
  // The number 7 is dropped from the list without refusing the card. The compact list is absent
  // from the JSON and so takes over the full list.
  EXPECT_EQ(card.capabilities->toolAllowlist,
            QStringList({QStringLiteral("web_search"), QStringLiteral("calculator")}));
  EXPECT_EQ(card.capabilities->compactToolAllowlist, card.capabilities->toolAllowlist);
  EXPECT_EQ(card.capabilities->autonomy, CharacterAutonomy::None);
  ASSERT_TRUE(card.voice);
  EXPECT_EQ(card.voice->pitch, 1.0);
  EXPECT_EQ(card.voice->rate, 0.5);
  const ojson caps = card.toAppJson()["app"]["capabilities"];
  EXPECT_EQ(caps["autonomy"], "none");
  EXPECT_FALSE(caps.contains("mascotIdle"));
}

// A missing or unparsable time dates the card to the moment it is read.
TEST(CharacterCard, BadTimesAndWrongTypes) {
  const auto before = QDateTime::currentDateTime();
  const auto card = CharacterCard::fromAppJson(wrapperWith({{"id", "x"}, {"createdAt", "yesterday"}}, {{"name", "X"}}));
  EXPECT_GE(card.createdAt, before);

  // The last entry has no card part at all; the others differ from a readable card in one value's
  // type.
  const std::vector<ojson> bad = {
      wrapperWith({{"id", 5}}, {{"name", "X"}}),
      wrapperWith({{"id", "x"}}, {{"name", 5}}),
      wrapperWith({{"id", "x"}, {"isBuiltIn", "yes"}}, {{"name", "X"}}),
      wrapperWith({{"id", "x"}, {"modelParams", {{"temperature", "hot"}}}}, {{"name", "X"}}),
      ojson{{"app", {{"id", "x"}}}},
  };
  for (const auto& json : bad) EXPECT_THROW(CharacterCard::fromAppJson(json), CharacterCardError) << json.dump();
}

TEST(CharacterCard, MacrosMakeOnePass) {
  const QDateTime now(QDate(2026, 3, 4), QTime(7, 5));
  struct Row {
    const char* text;
    const char* charName;
    const char* userName;
    const char* expected;
  };
  // Names of macros match in any letter case, but spaces inside the braces stop a match. The last
  // row puts a dollar sign and a backslash in the name, which a regular expression replacement
  // could take for a group reference.
  const Row rows[] = {
      {"{{char}} greets {{user}}", "Ann", "Bo", "Ann greets Bo"},
      {"{{USER}} and {{User}}", "Ann", "Bo", "Bo and Bo"},
      {"{{ user }} stays", "Ann", "Bo", "{{ user }} stays"},
      {"at {{time}} on {{date}}", "Ann", "Bo", "at 07:05 on 2026-03-04"},
      // Inserted names are literal: a name that looks like a macro is not expanded again.
      {"{{char}} meets {{user}}", "{{user}}", "{{char}}", "{{user}} meets {{char}}"},
      {"{{char}}{{char}}", "$1\\", "Bo", "$1\\$1\\"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(substituteMacros(QString::fromUtf8(row.text), QString::fromUtf8(row.charName),
                               QString::fromUtf8(row.userName), now),
              QString::fromUtf8(row.expected))
        << row.text;
}

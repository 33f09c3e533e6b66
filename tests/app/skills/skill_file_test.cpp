/*
 * Reads skills from JSON, writes them back, and checks what is defaulted, dropped, kept or refused
 * on the way. The reading tests parse the same small skill text into an ordered JSON tree, change
 * some members where needed, and pass it to Skill::fromJson. Skill::toJson gives the written form,
 * which must read back as an equal skill. The final test checks the spelling of ids without any
 * file.
 */
#include "skills/skill.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

// Its keys are in another order than the written form, and version, author, modelRequirements and
// followUps are absent, so ordering and defaults both become visible. It must stay readable as it
// is: the refusal cases spoil one thing in it and put the exception down to that.
const char* kBare = R"({
  "name": "Water check", "id": "water-check", "description": "Remind me to drink",
  "parameters": [{"key": "glasses", "label": "Glasses", "type": "number", "default": null, "scopeGrant": "none"}],
  "toolAllowlist": ["get_current_datetime"],
  "scopeTemplate": {"deniedPathSuffixes": [], "allowTmpWorkspace": false, "readOnlyRoots": [], "allowedRoots": []},
  "budget": {"durationSeconds": 60, "steps": 3},
  "goalTemplate": {"statement": "Drink {{glasses}} glasses", "criteria": []}
})";

ojson parsed(const char* text) { return ojson::parse(text); }

}  // namespace

TEST(SkillFile, MissingKeysReadAsDefaultsAndAreWrittenBackInOrder) {
  const Skill skill = Skill::fromJson(parsed(kBare));
  EXPECT_EQ(skill.version, 1);
  EXPECT_EQ(skill.author, SkillAuthor::user);
  EXPECT_EQ(skill.modelRequirements.minTier, SkillMinTier::skillCapable);
  EXPECT_FALSE(skill.planTemplate.has_value());
  EXPECT_TRUE(skill.followUps.isEmpty());
  // Keys in the file's own order, defaults written out, null default and "none" grant left out.
  const std::string golden =
      R"({"id":"water-check","version":1,"name":"Water check","description":"Remind me to drink","author":"user",)"
      R"("parameters":[{"key":"glasses","label":"Glasses","type":"number","required":false}],)"
      R"("modelRequirements":{"minTier":"skillCapable","preferredFamilies":[]},"toolAllowlist":["get_current_datetime"],)"
      R"("scopeTemplate":{"allowedRoots":[],"readOnlyRoots":[],"allowTmpWorkspace":false,"deniedPathSuffixes":[]},)"
      R"("budget":{"steps":3,"durationSeconds":60},)"
      R"("goalTemplate":{"statement":"Drink {{glasses}} glasses","criteria":[],"deliverables":[],"constraints":[]},)"
      R"("followUps":[]})";
  // An ordered_json dump keeps insertion order, so this compares the order of keys as well as
  // their values. An absent plan is left out, whereas empty lists such as followUps are written as
  // [].
  EXPECT_EQ(skill.toJson().dump(), golden);
  EXPECT_EQ(Skill::fromJson(skill.toJson()), skill);
}

TEST(SkillFile, EveryPartSurvivesAndExtraKeysAreDropped) {
  ojson file = parsed(kBare);
  file["author"] = "builtin";
  file["notes"] = "not ours";
  file["icon"] = "water_drop";
  file["systemPrompt"] = "Be brief.";
  // Replaces the null default and "none" grant that the first test sees left out; with real values
  // both must be written.
  file["parameters"][0]["default"] = 8;
  file["parameters"][0]["scopeGrant"] = "readOnly";
  file["parameters"].push_back({{"key", "kind"}, {"label", "Kind"}, {"type", "choice"}, {"choices", {"tap", "still"}}});
  file["budget"]["maxMessages"] = 4;
  file["goalTemplate"]["criteria"] = ojson::array({{{"type", "CustomLlmCheck"}, {"prompt", "ok?"}}});
  file["planTemplate"] =
      ojson::array({{{"tool", "get_current_datetime"}, {"args", ojson::object()}, {"ifNeeded", false}},
                    {{"tool", "$model"}, {"args", ojson::object()}, {"ifNeeded", true}}});
  const Skill skill = Skill::fromJson(file);
  const ojson written = skill.toJson();
  EXPECT_EQ(written["author"], "builtin");
  EXPECT_FALSE(written.contains("notes"));
  EXPECT_EQ(
      written["parameters"][0].dump(),
      R"({"key":"glasses","label":"Glasses","type":"number","required":false,"default":8,"scopeGrant":"readOnly"})");
  EXPECT_EQ(written["parameters"][1]["choices"], ojson({"tap", "still"}));
  // A false ifNeeded is the default and is not written, a true one is. Empty args are written in
  // both steps.
  EXPECT_EQ(written["planTemplate"].dump(),
            R"([{"tool":"get_current_datetime","args":{}},{"tool":"$model","args":{},"ifNeeded":true}])");
  EXPECT_EQ(written["budget"].dump(), R"({"steps":3,"durationSeconds":60,"maxMessages":4})");
  EXPECT_EQ(Skill::fromJson(written), skill);

  // An empty plan is a plan, not "no plan".
  file["planTemplate"] = ojson::array();
  // Writing has to go by whether the optional holds a list, not by whether the list is empty.
  EXPECT_EQ(Skill::fromJson(file).toJson()["planTemplate"], ojson::array());
}

// Each case applies one change to a readable file and expects fromJson to throw, so no half-read
// skill is returned.
TEST(SkillFile, UnreadableFilesLeaveNoSkill) {
  struct Case {
    const char* what;
    std::function<void(ojson&)> spoil;
  };
  // 3.0 is refused although it is whole, because the JSON library stores it as a floating-point
  // number. modelRequirements may be absent, as in the unchanged text, but once present it needs
  // its minTier.
  const std::vector<Case> cases = {
      {"version with a fraction", [](ojson& f) { f["version"] = 3.0; }},
      {"version as text", [](ojson& f) { f["version"] = "3"; }},
      {"unknown parameter type", [](ojson& f) { f["parameters"][0]["type"] = "date"; }},
      {"unknown author", [](ojson& f) { f["author"] = "robot"; }},
      {"unknown tier",
       [](ojson& f) {
         f["modelRequirements"] = {{"minTier", "genius"}};
       }},
      {"requirements without tier", [](ojson& f) { f["modelRequirements"] = ojson::object(); }},
      {"missing name", [](ojson& f) { f.erase("name"); }},
      {"missing scope key", [](ojson& f) { f["scopeTemplate"].erase("allowTmpWorkspace"); }},
      {"steps as text", [](ojson& f) { f["budget"]["steps"] = "10"; }},
      {"tool not text", [](ojson& f) { f["toolAllowlist"] = ojson::array({1}); }},
      {"criterion not an object", [](ojson& f) { f["goalTemplate"]["criteria"] = ojson::array({"x"}); }},
      {"plan step without args",
       [](ojson& f) {
         // Only args is missed here: ifNeeded may be absent, as the written form above leaves it
         // out when false.
         f["planTemplate"] = ojson::array({{{"tool", "x"}}});
       }},
      {"not an object", [](ojson& f) { f = ojson::array(); }},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one change cannot carry over into the next.
    ojson file = parsed(kBare);
    c.spoil(file);
    // The type matters: code that reads skill files catches SkillFormatError, and another
    // exception would fail this check.
    EXPECT_THROW(Skill::fromJson(file), SkillFormatError) << c.what;
  }
}

// An id starts with a lowercase ASCII letter and may go on with digits and single hyphens, but not
// end in a hyphen. Slashes, dots and spaces are refused, so "../a" cannot become part of a file
// name.
TEST(SkillFile, IdsAreFileNameSafe) {
  for (const char* good : {"water-check", "a", "a1-b2-c3"})
    EXPECT_TRUE(isValidSkillId(QString::fromUtf8(good))) << good;
  for (const char* bad : {"", "Water", "1a", "a--b", "a-", "-a", "../a", "a/b", "a.json", "a b", "ä"})
    EXPECT_FALSE(isValidSkillId(QString::fromUtf8(bad))) << bad;
  // The length limit is inclusive: 48 characters pass, 49 do not.
  EXPECT_TRUE(isValidSkillId(QString(48, QLatin1Char('a'))));
  EXPECT_FALSE(isValidSkillId(QString(49, QLatin1Char('a'))));
}

/*
 * Checks the built-in personas against a golden file, and how stored custom personas, the chosen
 * persona and the system prompt behave. The manager is used through static calls and keeps its
 * state for the whole process, so the tests that change it hold a home object that resets it on
 * both sides. The usual path is to write preferences, call initialize() and ask the manager. A
 * restart is played by a reset followed by initialize(), where only the preferences survive.
 */
#include "personas/persona_manager.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QFile>

#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::test::TempHome;
using ojson = nlohmann::ordered_json;

namespace {

QString S(const char* text) { return QString::fromUtf8(text); }
corvelle::platform::Preferences& prefs() { return corvelle::platform::Preferences::instance(); }

// A fresh home with no persona state.
struct PersonaHome {
  // Constructed before the constructor's body opens the preferences and destroyed after the
  // destructor's body, so the directory exists during both resets.
  TempHome home;
  PersonaHome() {
    PersonaManager::resetForTesting();
    prefs();  // the store the app opens at start
  }
  ~PersonaHome() { PersonaManager::resetForTesting(); }
};

// Returns the entry as JSON text, because the stored list holds each persona as a string and not
// as an object. Tests that need a broken entry parse this text, change it and dump it again.
std::string customEntry(const char* id, ojson params = ojson::object()) {
  ojson entry = {{"id", id},
                 {"name", std::string("Custom ") + id},
                 {"description", "d"},
                 {"emoji", "🧪"},
                 {"systemPrompt", std::string("Prompt of ") + id},
                 {"modelParams", params},
                 {"isCustom", true},
                 {"memoryTagsAllowlist", {"work"}}};
  return entry.dump();
}

// Takes any JSON value, so a test can also store something that is no persona, such as a number.
// It replaces the whole list and has to run before initialize(), which reads it.
void storeCustom(const std::vector<ojson>& entries) {
  ojson list = ojson::array();
  for (const auto& entry : entries) list.push_back(entry);
  prefs().setJson(S(PersonaManager::kCustomKey), list);
}

}  // namespace

// Every built-in matches the text written down for it, in order.
TEST(Personas, BuiltInsMatchTheGoldenCopy) {
  QFile file(QStringLiteral(CORVELLE_PERSONAS_GOLDEN));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto golden = ojson::parse(file.readAll().toStdString());
  const auto& builtIns = PersonaManager::builtInPersonas();
  // Stops the test on a difference, since the loop uses the same index for both lists and would
  // read past the end of a shorter golden file.
  ASSERT_EQ(builtIns.size(), qsizetype(golden.size()));
  for (qsizetype i = 0; i < builtIns.size(); ++i) {
    // A row is an array read by position: id, name, description, emoji, category, parameters,
    // suggested models and prompt. A persona without a category has an empty string in the fifth
    // place.
    const auto& row = golden[size_t(i)];
    const AIPersona& p = builtIns[i];
    SCOPED_TRACE(p.id.toStdString());
    EXPECT_EQ(p.id.toStdString(), row[0].get<std::string>());
    EXPECT_EQ(p.name.toStdString(), row[1].get<std::string>());
    EXPECT_EQ(p.description.toStdString(), row[2].get<std::string>());
    EXPECT_EQ(p.emoji.toStdString(), row[3].get<std::string>());
    EXPECT_EQ(p.category.value_or(QString()).toStdString(), row[4].get<std::string>());
    // The sizes are compared first because the loop below looks up the golden keys only and would
    // not notice an extra parameter.
    ASSERT_EQ(p.modelParams.size(), row[5].size());
    for (const auto& [key, value] : row[5].items())
      EXPECT_EQ(p.param(QString::fromStdString(key)), value.get<double>());
    ASSERT_EQ(size_t(p.suggestedModels.size()), row[6].size());
    for (size_t j = 0; j < row[6].size(); ++j)
      EXPECT_EQ(p.suggestedModels[qsizetype(j)].toStdString(), row[6][j].get<std::string>());
    EXPECT_EQ(p.systemPrompt.toStdString(), row[7].get<std::string>());
    EXPECT_FALSE(p.isCustom);
    EXPECT_FALSE(p.modelId);
    EXPECT_FALSE(p.memoryTagsAllowlist);
  }
}

TEST(Personas, NothingStoredGivesDefault) {
  PersonaHome home;
  // Before the start-up load and after it with empty preferences alike.
  EXPECT_EQ(PersonaManager::currentPersona().id, S("default"));
  EXPECT_FALSE(PersonaManager::activePersonaId());
  PersonaManager::initialize();
  EXPECT_EQ(PersonaManager::currentPersona().id, S("default"));
  EXPECT_TRUE(PersonaManager::getModelParams().empty());
  EXPECT_FALSE(PersonaManager::activeMemoryTagsAllowlist());
  // The built-ins alone, as no custom persona is stored.
  EXPECT_EQ(PersonaManager::allPersonas().size(), 26);
  // The fallback is not written back.
  EXPECT_FALSE(prefs().getString(S(PersonaManager::kActiveKey)));
}

// Custom personas follow the built-ins; a broken entry is dropped alone; a custom one that
// reuses a built-in id is listed but never found by id.
TEST(Personas, CustomEntriesLoadOneByOne) {
  PersonaHome home;
  // Two entries that are valid JSON but no valid persona: one has text where a number belongs, the
  // other lacks its name.
  ojson warm = ojson::parse(customEntry("warm"));
  warm["modelParams"] = {{"temperature", "warm"}};
  ojson noName = ojson::parse(customEntry("nameless"));
  noName.erase("name");
  storeCustom({customEntry("reviewer", {{"temperature", 0.25}, {"top_k", 12}}), "{cut", warm.dump(), noName.dump(), 42,
               "[1,2]", customEntry("coder")});
  PersonaManager::initialize();
  const auto all = PersonaManager::allPersonas();
  // Seven entries are stored and five of them are dropped: the cut text, "warm", "nameless", 42
  // and the array. That leaves 26 built-ins plus "reviewer" and "coder".
  ASSERT_EQ(all.size(), 28);
  EXPECT_EQ(all[0].id, S("default"));
  EXPECT_EQ(all[25].id, S("debate"));
  EXPECT_EQ(all[26].id, S("reviewer"));
  EXPECT_TRUE(all[26].isCustom);
  EXPECT_EQ(all[27].id, S("coder"));
  // The custom entry is called "Custom coder", so this name shows that the built-in won the
  // lookup.
  EXPECT_EQ(PersonaManager::getPersonaById(S("coder"))->name, S("Code Expert"));
  EXPECT_FALSE(PersonaManager::getPersonaById(S("warm")));
}

TEST(Personas, SetPersonaStoresAndSurvivesRestart) {
  PersonaHome home;
  storeCustom({customEntry("reviewer", {{"temperature", 0.25}})});
  PersonaManager::initialize();

  // Choosing a persona changes the current one and writes its id at once, with no separate save.
  ASSERT_TRUE(PersonaManager::setPersona(S("creative")));
  EXPECT_EQ(PersonaManager::currentPersona().id, S("creative"));
  const auto params = PersonaManager::getModelParams();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], std::make_pair(S("temperature"), 0.9));
  EXPECT_EQ(params[1], std::make_pair(S("top_p"), 0.95));
  EXPECT_EQ(prefs().getString(S(PersonaManager::kActiveKey)), S("creative"));

  // An unknown id keeps the persona and writes nothing.
  EXPECT_TRUE(PersonaManager::setPersona(S("no_such_persona")));
  EXPECT_EQ(PersonaManager::currentPersona().id, S("creative"));
  EXPECT_EQ(prefs().getString(S(PersonaManager::kActiveKey)), S("creative"));

  // A custom persona comes back after a restart, with its allow-list.
  ASSERT_TRUE(PersonaManager::setPersona(S("reviewer")));
  // Clears the state in memory only. The id and the custom list have to come back from the
  // preferences.
  PersonaManager::resetForTesting();
  PersonaManager::initialize();
  EXPECT_EQ(PersonaManager::activePersonaId(), S("reviewer"));
  EXPECT_EQ(PersonaManager::activeMemoryTagsAllowlist(), QStringList{S("work")});

  // A stored id that no longer exists gives "default" and stays stored as it was.
  prefs().setString(S(PersonaManager::kActiveKey), S("gone"));
  // Called without a reset before it, so initialize() must read the stored id again and not keep
  // "reviewer".
  PersonaManager::initialize();
  EXPECT_EQ(PersonaManager::currentPersona().id, S("default"));
  EXPECT_EQ(prefs().getString(S(PersonaManager::kActiveKey)), S("gone"));
}

// With the default persona the user's text wins over the model's prompt, and that wins over the
// persona's own. Any other persona keeps its prompt, ignores the model's and gets the user's text
// appended. An empty text and the stock sentence "You are a helpful assistant" both count as no
// text.
TEST(Personas, SystemPromptOverPersonaCustomTextAndModelDefault) {
  struct Case {
    const char* persona;
    const char* custom;        // nullptr: not set
    const char* modelDefault;  // nullptr: the model has none
    QString expected;
    bool modelDefaultUsed;
  };
  const QString defaultPrompt = S("You are a helpful AI assistant. Be concise, accurate, and friendly.");
  // Read before any home exists, which works because the built-ins need no loading.
  const QString coderPrompt = PersonaManager::getPersonaById(S("coder"))->systemPrompt;
  const Case cases[] = {
      {"default", nullptr, nullptr, defaultPrompt, false},
      {"default", nullptr, "Model prompt", S("Model prompt"), true},
      {"default", "Be terse.", "Model prompt", S("Be terse."), false},
      {"default", "", "Model prompt", S("Model prompt"), true},
      {"default", "You are a helpful assistant", nullptr, defaultPrompt, false},
      {"coder", nullptr, "Model prompt", coderPrompt, false},
      {"coder", "Be terse.", "Model prompt", coderPrompt + S("\n\nAdditional instructions: Be terse."), false},
      {"coder", "You are a helpful assistant", nullptr, coderPrompt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.persona) + " / " + (c.custom ? c.custom : "(none)") + " / " +
                 (c.modelDefault ? c.modelDefault : "(none)"));
    // A new home for each case, so the custom text stored by the case before is gone.
    PersonaHome home;
    PersonaManager::initialize();
    ASSERT_TRUE(PersonaManager::setPersona(S(c.persona)));
    // Leaves the key absent for nullptr but stores an empty string for "", so both ways of having
    // no text are covered.
    if (c.custom) prefs().setString(S("system"), S(c.custom));
    const auto prompt =
        PersonaManager::systemPromptFor(c.modelDefault ? std::optional(S(c.modelDefault)) : std::nullopt);
    EXPECT_EQ(prompt.text, c.expected);
    EXPECT_EQ(prompt.modelDefaultUsed, c.modelDefaultUsed);
  }
}

TEST(Personas, JsonRoundTripKeepsFieldOrderAndValues) {
  // The parameters are given as top_p before temperature, which is not alphabetical, and the
  // temperature is a whole number.
  const auto persona = AIPersona::fromJson(ojson::parse(customEntry("reviewer", {{"top_p", 0.5}, {"temperature", 1}})));
  const ojson json = persona.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "description", "emoji", "systemPrompt", "modelParams",
                                      "suggestedModels", "isCustom", "modelId", "category", "memoryTagsAllowlist"}));
  // The order of the parameters is kept, and 1 comes back as 1.0 because the values are held as
  // doubles.
  EXPECT_EQ(json["modelParams"].dump(), R"({"top_p":0.5,"temperature":1.0})");
  // The written form includes fields the input lacked, such as modelId and category. Reading it
  // again must accept them and change nothing.
  EXPECT_EQ(AIPersona::fromJson(json).toJson(), json);
}

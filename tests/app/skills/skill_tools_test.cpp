/*
 * Checks the two ways a skill gets into the skills folder: a tool call that writes one from JSON
 * arguments, and the import of a file. Tool calls go through answerOf(), which turns a refusal
 * into a plain string, so refusals and answers are compared word for word. What was stored is
 * mostly read back through a second SkillRegistry initialised afterwards, so the tests see what
 * reached the disk and not what the first registry remembers. Refused input is also checked by
 * counting the files in the folder. The temporary home has to exist before any registry or
 * SkillTools is made.
 */
#include "skills/skill_tools.h"
#include "common/temp_home.h"
#include "skills/skill_importer.h"
#include "skills/skill_registry.h"
#include "tools/tool_error.h"

#include <QDir>
#include <QFile>

#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle;
using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace skill_tools_test {

// The tool's refusal text, or its answer when it did not refuse.
QString answerOf(SkillTools& tools, const char* name, const ojson& args) {
  // Only AgentToolError becomes text. Any other exception passes through and fails the test, so a
  // crash inside a tool cannot look like a refusal.
  try {
    return tools.dispatch(QString::fromLatin1(name), args);
  } catch (const AgentToolError& e) {
    return e.message();
  }
}

// Counts what is on disk, whatever a registry holds in memory. QDir::Files leaves out a link whose
// target does not exist, which the last import test relies on.
QStringList skillFiles(const SkillRegistry& registry) {
  return QDir(registry.folder()).entryList(QStringList{QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

TEST(SkillTools, CreateRefusesWithTheTextsTheModelReads) {
  test::TempHome home;
  SkillTools tools;
  const ojson steps = "Check the plants";
  const QString idMessage = QStringLiteral(
      "skill_create: \"id\" must be lowercase words joined by hyphens, e.g. \"water-check\" — got \"%1\". "
      "It becomes a filename.");
  // Each id breaks the pattern in its own way: a capital, a doubled hyphen, a leading digit, a
  // trailing hyphen, nothing but blanks, and 49 letters. The message quotes the trimmed id, so the
  // blank one appears as an empty pair of quotes.
  const QString badIds[] = {
      "Water", "water--check", "1water", "water-", "  ", QString(49, QLatin1Char('a')),
  };
  for (const QString& id : badIds)
    EXPECT_EQ(answerOf(tools, "skill_create", {{"id", id.toStdString()}}), idMessage.arg(id.trimmed()))
        << id.toStdString();
  EXPECT_EQ(answerOf(tools, "skill_create", {{"id", "water-check"}, {"instructions", "  "}}),
            QStringLiteral("skill_create: \"instructions\" is required — it is what the skill actually is. Say what to "
                           "do, step by step, in the second person."));
  EXPECT_EQ(
      answerOf(tools, "skill_create", {{"id", "summarize-folder"}, {"instructions", steps}}),
      QStringLiteral("skill_create: \"summarize-folder\" is a built-in skill and cannot be replaced. Pick another "
                     "id."));
  // An invented name is reported before an outward one.
  EXPECT_EQ(
      answerOf(tools, "skill_create",
               {{"id", "water-check"}, {"instructions", steps}, {"tools", {"http_post", "teleport"}}}),
      QStringLiteral("skill_create: no such tool: teleport. Use skill_list to see existing skills, and only tools "
                     "you have been given."));
  // Only the two outward tools are named, in the order they were given; the calculator is allowed
  // and left out of the message.
  EXPECT_EQ(
      answerOf(tools, "skill_create",
               {{"id", "water-check"}, {"instructions", steps}, {"tools", {"calculator", "http_post", "share_text"}}}),
      QStringLiteral("skill_create: http_post, share_text cannot be granted to a skill written this way, because a "
                     "skill can run unattended where nobody sees where the data goes. Build the skill without it, "
                     "or add it by hand in Settings."));
  EXPECT_EQ(answerOf(tools, "skill_frob", ojson::object()), QStringLiteral("skill_frob: not a skill tool"));
  // Instructions go into the goal, the prompt and the description: a file the loader would skip.
  const std::string longSteps(400 * 1024, 'w');
  // 400 * 1024 is 409,600 characters, which would fit once. Stored three times they come to
  // 1,228,800 bytes, above the limit, so the size has to be judged on the finished file and not on
  // the argument.
  EXPECT_TRUE(answerOf(tools, "skill_create", {{"id", "long-one"}, {"instructions", longSteps}})
                  .startsWith(QStringLiteral("skill_create: A skill file holds at most 1 MB")));
  EXPECT_FALSE(tools.registry().get(QStringLiteral("long-one")));
  // Every refusal came before anything was written: the folder holds the built-ins only.
  EXPECT_EQ(skillFiles(tools.registry()).size(), SkillRegistry::builtinIds().size());
}

TEST(SkillTools, CreateWritesAUserSkillAndASecondCallReplacesIt) {
  test::TempHome home;
  SkillTools tools;
  // Untidy input on purpose. The id and the tool names are trimmed and the blank tool is dropped,
  // but the repeated calculator stays. The empty name falls back to the id. Of the four
  // parameters, the one with an empty key and the bare string are skipped, leaving "topic" and
  // "n".
  const ojson args = {{"id", " a1-b2 "},
                      {"name", ""},
                      {"instructions", " Water the plants. "},
                      {"tools", {" calculator ", "", "calculator"}},
                      {"parameters",
                       {{{"key", "topic"}, {"required", true}},
                        {{"key", ""}},
                        "loose",
                        {{"key", "n"}, {"label", "Count"}, {"required", "yes"}}}}};
  EXPECT_EQ(answerOf(tools, "skill_create", args),
            QStringLiteral(R"({"created":true,"id":"a1-b2","name":"a1-b2","tools":["calculator","calculator"],)"
                           R"("parameters":["topic","n"]})"));
  const Skill first = *tools.registry().get(QStringLiteral("a1-b2"));
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.author, SkillAuthor::user);
  EXPECT_EQ(first.description, QStringLiteral("Water the plants."));
  // The call gave no tier and no budget, so these are the defaults a skill created this way
  // receives.
  EXPECT_EQ(first.modelRequirements.minTier, SkillMinTier::agentCapable);
  EXPECT_EQ(first.budget, (SkillBudget{10, 180, 14}));
  ASSERT_EQ(first.parameters.size(), 2);
  EXPECT_EQ(first.parameters[0].label, QStringLiteral("topic"));
  EXPECT_TRUE(first.parameters[0].required);
  EXPECT_EQ(first.parameters[1].label, QStringLiteral("Count"));
  // Only a JSON true makes a parameter required; the string "yes" does not.
  EXPECT_FALSE(first.parameters[1].required);

  answerOf(tools, "skill_create", {{"id", "a1-b2"}, {"name", "Plants"}, {"instructions", "Water them."}});
  // A new registry has nothing in memory, so version 2 and the new name must come from the
  // replaced file.
  SkillRegistry fresh;
  fresh.initialize();
  EXPECT_EQ(fresh.get(QStringLiteral("a1-b2"))->version, 2);
  EXPECT_EQ(fresh.get(QStringLiteral("a1-b2"))->name, QStringLiteral("Plants"));

  const ojson listed = ojson::parse(answerOf(tools, "skill_list", ojson::object()).toStdString());
  ASSERT_EQ(listed["skills"].size(), SkillRegistry::builtinIds().size() + 1);
  const auto plants =
      std::find_if(listed["skills"].begin(), listed["skills"].end(), [](const ojson& s) { return s["id"] == "a1-b2"; });
  ASSERT_NE(plants, listed["skills"].end());
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as they
  // were inserted.
  EXPECT_EQ(plants->dump(), R"({"id":"a1-b2","name":"Plants","description":"Water them.","builtin":false})");
}

// A hand-written file at the largest version: a replacement keeps that version, never a negative one.
TEST(SkillTools, CreateOverTheLargestVersionDoesNotWrapAround) {
  test::TempHome home;
  Skill top;
  top.id = QStringLiteral("top");
  // One more than this does not fit into qint64, so the usual step to the next version has to stop
  // here.
  top.version = std::numeric_limits<qint64>::max();
  top.name = QStringLiteral("Top");
  top.description = QStringLiteral("d");
  top.budget = {1, 1, std::nullopt};
  top.goalTemplate.statement = QStringLiteral("s");
  {
    // Saved straight through a registry, because skill_create takes no version. The block ends
    // before SkillTools is made, so the tool meets the skill as a file from disk.
    SkillRegistry registry;
    registry.initialize();
    registry.save(top);
  }
  SkillTools tools;
  answerOf(tools, "skill_create", {{"id", "top"}, {"instructions", "Again."}});
  SkillRegistry fresh;
  fresh.initialize();
  EXPECT_EQ(fresh.get(QStringLiteral("top"))->version, std::numeric_limits<qint64>::max());
  // The new statement proves that the replacement did happen, and that the version was not kept
  // merely because nothing was written.
  EXPECT_EQ(fresh.get(QStringLiteral("top"))->goalTemplate.statement, QStringLiteral("Again."));
}

class SkillImport : public ::testing::Test {
 protected:
  // The counter gives every call a new path, so earlier picks are not overwritten. The file is
  // flushed and closed when `file` goes out of scope, before the caller reads the path.
  QString write(const ojson& object) {
    const QString path = home.file(QStringLiteral("pick-%1.json").arg(++_files));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(object.dump()));
    return path;
  }
  // Claims the id and author of a built-in on purpose, so a test can show that an import takes
  // over neither. The roots are put into the finished JSON, which lets a test use any value there.
  static ojson skillFile(ojson allowed, ojson readOnly = ojson::array()) {
    Skill skill;
    skill.id = QStringLiteral("summarize-folder");
    skill.name = QStringLiteral("Mine");
    skill.description = QStringLiteral("d");
    skill.author = SkillAuthor::builtin;
    skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
    skill.toolAllowlist = {QStringLiteral("list_dir")};
    skill.budget = {5, 60, std::nullopt};
    skill.goalTemplate.statement = QStringLiteral("Look at {{folder}}");
    ojson file = skill.toJson();
    file["scopeTemplate"]["allowedRoots"] = std::move(allowed);
    file["scopeTemplate"]["readOnlyRoots"] = std::move(readOnly);
    return file;
  }

  test::TempHome home;
  // Declared after the home, so it is built later and destroyed earlier. The fixture does not
  // initialise it; each test does that first.
  SkillRegistry registry;
  int _files = 0;
};

TEST_F(SkillImport, EveryRootMustNameAPickedFolder) {
  registry.initialize();
  struct Case {
    ojson allowed;
    ojson readOnly;
  };
  // A root has to be one placeholder, with at most a plain path below it. Refused are absolute,
  // home, relative and network paths, steps upward with "..", and text or a second placeholder
  // joined to the first. The last two cases have a good allowed root and a bad read-only one, so
  // both lists must be checked.
  const Case hostile[] = {
      {{"/etc"}, ojson::array()},
      {{"C:\\Users"}, ojson::array()},
      {{"~"}, ojson::array()},
      {{"~/Documents"}, ojson::array()},
      {{".."}, ojson::array()},
      {{"docs"}, ojson::array()},
      {{"\\\\server\\share"}, ojson::array()},
      {{"{{folder}}/../.."}, ojson::array()},
      {{"{{folder}}/a/../../b"}, ojson::array()},
      {{"{{folder}}{{other}}"}, ojson::array()},
      {{"x{{folder}}"}, ojson::array()},
      {{"{{folder}}"}, {"/home"}},
      {{"{{folder}}"}, {"~/.ssh"}},
  };
  for (const Case& c : hostile) {
    const QString path = write(skillFile(c.allowed, c.readOnly));
    // Caught by hand instead of with EXPECT_THROW, because the message matters too: a file refused
    // for some other reason must not pass as a refused root.
    try {
      SkillImporter::readFile(path, registry);
      ADD_FAILURE() << "imported " << c.allowed.dump() << " " << c.readOnly.dump();
    } catch (const SkillFormatError& e) {
      EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
          QStringLiteral("Imported skill scopeTemplate must use {{param}} placeholders, not absolute paths: ")))
          << e.what();
    }
  }
  EXPECT_EQ(skillFiles(registry).size(), SkillRegistry::builtinIds().size());

  // An array instead of an object, JSON cut off in the middle, and an object without the required
  // keys all have to end in the same exception type.
  for (const char* bad : {"[1, 2]", "{\"id\": ", "{\"name\": \"no other keys\"}"}) {
    const QString path = home.file(QStringLiteral("bad.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bad);
    // QFile buffers its writes, so without the close the importer could find an empty file and
    // fail for the wrong reason.
    file.close();
    EXPECT_THROW(SkillImporter::readFile(path, registry), SkillFormatError) << bad;
  }
  EXPECT_EQ(skillFiles(registry).size(), SkillRegistry::builtinIds().size());

  // A placeholder root, alone or with a plain path below it, is taken; the file's id and author are not.
  const Skill imported = SkillImporter::readFile(write(skillFile({"{{folder}}", "{{folder}}/notes"})), registry);
  EXPECT_TRUE(imported.id.startsWith(QStringLiteral("imported-")));
  EXPECT_EQ(imported.author, SkillAuthor::imported);
  SkillRegistry fresh;
  fresh.initialize();
  EXPECT_EQ(fresh.get(imported.id)->name, QStringLiteral("Mine"));
  // The imported file carried this very id, so a built-in that still has its author shows that it
  // was not overwritten.
  EXPECT_EQ(fresh.get(QStringLiteral("summarize-folder"))->author, SkillAuthor::builtin);
}

TEST_F(SkillImport, TwoImportsInOneMillisecondKeepBoth) {
  registry.initialize();
  const qint64 now = 1'700'000'000'000;
  const QString first = SkillImporter::freshImportedId(registry, now);
  // The id is the time in milliseconds written in base 36, so 1,700,000,000,000 gives
  // "imported-loyw3v28".
  EXPECT_EQ(first, QStringLiteral("imported-") + QString::number(now, 36));
  Skill skill = SkillImporter::readFile(write(skillFile({"{{folder}}"})), registry);
  // The same millisecond as a skill already there, known to the registry or only on disk.
  EXPECT_NE(SkillImporter::freshImportedId(registry, skill.id.mid(9).toLongLong(nullptr, 36)), skill.id);
  SkillRegistry stale;
  // Initialised before the second import, so it does not hold that skill in memory. It can avoid
  // the taken id only by looking in the folder.
  stale.initialize();
  const Skill second = SkillImporter::readFile(write(skillFile({"{{folder}}"})), registry);
  // "imported-" is nine characters long, so mid(9) leaves the base 36 part, and reading it back
  // gives the millisecond to ask for again.
  EXPECT_NE(SkillImporter::freshImportedId(stale, second.id.mid(9).toLongLong(nullptr, 36)), second.id);

  // A link under the next name, even one that leads nowhere, is passed over: a save would follow it.
  const QString nowhere = home.file(QStringLiteral("nowhere/planted.json"));
  // Asking for an id writes nothing, so this is the name an import at that moment would take, and
  // the link is then put exactly there.
  const QString linked = SkillImporter::freshImportedId(registry, now + 50);
  // The first path is the target, whose folder does not exist, and the second is the link. A check
  // that follows links would report the name as free.
  ASSERT_EQ(
      ::symlink(QFile::encodeName(nowhere).constData(),
                QFile::encodeName(registry.folder() + QLatin1Char('/') + linked + QStringLiteral(".json")).constData()),
      0);
  EXPECT_NE(SkillImporter::freshImportedId(registry, now + 50), linked);

  // Back to back, however fast: every import keeps its own file.
  for (int i = 0; i < 5; ++i) SkillImporter::readFile(write(skillFile({"{{folder}}"})), registry);
  // One import into `skill`, one into `second` and five in the loop make seven. The dangling link
  // is not counted.
  EXPECT_EQ(skillFiles(registry).size(), SkillRegistry::builtinIds().size() + 7);
}

}  // namespace skill_tools_test

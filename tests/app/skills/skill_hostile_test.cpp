/*
 * Feeds the skill registry, importer and validator with files and symbolic links at or beyond
 * their limits. The registry tests set up a temporary home, place files or links in its skills
 * folder, and only then call initialize, which leaves out what it cannot accept and goes on with
 * the rest. The importer reads a single picked file and answers the same kinds of excess with an
 * exception whose text is compared. The bound-root test needs only the validator and real links on
 * disk.
 */
#include "common/temp_home.h"
#include "platform/app_paths.h"
#include "skills/skill_importer.h"
#include "skills/skill_registry.h"
#include "skills/skill_validator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

using namespace corvelle;
using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

// The id is a parameter because the registry is asked for skills by id. One required folder
// parameter, used as the allowed root, is enough for the skill to load and to bind.
Skill plainSkill(const QString& id) {
  Skill skill;
  skill.id = id;
  skill.name = QStringLiteral("Plain");
  skill.description = QStringLiteral("d");
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("list_dir")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {5, 60, std::nullopt};
  skill.goalTemplate.statement = QStringLiteral("Look at {{folder}}");
  return skill;
}

// A skill file whose parameter default nests `depth` arrays deep: text the parser takes in one
// pass, but a tree that every copy and dump walks recursively.
QByteArray deepSkillFile(const QString& id, int depth) {
  std::string text = plainSkill(id).toJson().dump();
  const std::string key = "\"required\":true";
  const auto at = text.find(key);
  // Spliced in as text so that the test itself never builds the deep tree. Depth 2 turns
  // "required":true into "required":true,"default":[[]]. This relies on toJson writing "required"
  // and on the compact dump having no space after the colon.
  text.insert(at + key.size(), ",\"default\":" + std::string(size_t(depth), '[') + std::string(size_t(depth), ']'));
  return QByteArray::fromStdString(text);
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // A fatal assertion in a helper returns from the helper only: the test is marked as failed, but
  // the caller goes on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

}  // namespace

TEST(SkillHostileFiles, DeeplyNestedFilesAreLeftOutOrRefusedWithoutCrashing) {
  test::TempHome home;
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/skills");
  ASSERT_TRUE(QDir().mkpath(dir));
  // Just under the loader's size limit, as deep as that allows.
  const int depth = int(SkillRegistry::kMaxSkillFileBytes / 2) - 1000;
  writeBytes(dir + QStringLiteral("/deep.json"), deepSkillFile(QStringLiteral("deep"), depth));
  // Eight levels must still load, which shows that depth is what keeps the other file out and not
  // a nested default as such.
  writeBytes(dir + QStringLiteral("/shallow.json"), deepSkillFile(QStringLiteral("shallow"), 8));

  SkillRegistry registry;
  registry.initialize();
  EXPECT_FALSE(registry.get(QStringLiteral("deep")));
  ASSERT_TRUE(registry.get(QStringLiteral("shallow")));
  // A file that is left out stays on disk; loading must not delete it.
  EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/deep.json")));

  const QString picked = home.file(QStringLiteral("deep-import.json"));
  writeBytes(picked, deepSkillFile(QStringLiteral("deep"), depth));
  // Caught by hand so that the message can be compared. ADD_FAILURE covers the case where nothing
  // is thrown.
  try {
    SkillImporter::readFile(picked, registry);
    ADD_FAILURE() << "a deeply nested file was imported";
  } catch (const SkillFormatError& e) {
    EXPECT_STREQ(e.what(), "Skill file nests deeper than 64 levels");
  }
  // The refusal has to come before anything is stored in the skills folder.
  EXPECT_EQ(QDir(dir).entryList(QStringList{QStringLiteral("imported-*")}, QDir::Files).size(), 0);
}

// Checks where a root really ends up, not how it is spelled: each root here is a well-formed
// placeholder path, so only following the links tells them apart.
TEST(SkillHostileFiles, ABoundRootCannotLeaveThePickedFolderThroughALink) {
  QTemporaryDir picked;
  QTemporaryDir elsewhere;
  ASSERT_TRUE(picked.isValid() && elsewhere.isValid());
  ASSERT_TRUE(QDir(picked.path()).mkpath(QStringLiteral("inside/deeper")));
  ASSERT_EQ(::symlink("/", QFile::encodeName(picked.filePath(QStringLiteral("to-root"))).constData()), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                      QFile::encodeName(picked.filePath(QStringLiteral("to-elsewhere"))).constData()),
            0);
  // The target is relative and resolves against the folder that holds the link, so
  // "to-inside/deeper" ends at inside/deeper in the picked folder and is accepted.
  ASSERT_EQ(::symlink("inside", QFile::encodeName(picked.filePath(QStringLiteral("to-inside"))).constData()), 0);
  const QSet<QString> tools{QStringLiteral("list_dir")};
  struct Case {
    const char* root;
    bool ok;
  };
  // Parts that do not exist yet are allowed, but the existing part before them is still resolved.
  // "not-yet-made/out" stays in the picked folder, while "to-elsewhere/not-yet-made" has already
  // left it through the link.
  const std::vector<Case> cases = {
      {"{{folder}}/inside", true},           {"{{folder}}/inside/deeper", true},
      {"{{folder}}/to-inside/deeper", true}, {"{{folder}}/not-yet-made/out", true},
      {"{{folder}}/to-root", false},         {"{{folder}}/to-root/etc", false},
      {"{{folder}}/to-elsewhere", false},    {"{{folder}}/to-elsewhere/not-yet-made", false},
  };
  for (const auto& c : cases) {
    for (bool readOnly : {false, true}) {
      Skill skill = plainSkill(QStringLiteral("linked"));
      const QStringList roots{QString::fromLatin1(c.root)};
      // In the read-only round the allowed root is the picked folder itself, which binds, so a
      // refusal can only come from the read-only root.
      skill.scopeTemplate.allowedRoots = readOnly ? QStringList{QStringLiteral("{{folder}}")} : roots;
      skill.scopeTemplate.readOnlyRoots = readOnly ? roots : QStringList();
      const auto result = SkillValidator::bind(skill, tools, {{QStringLiteral("folder"), picked.path().toStdString()}});
      EXPECT_EQ(result.isValid(), c.ok) << c.root << ": " << result.errors.join(QStringLiteral("; ")).toStdString();
      if (!c.ok && !result.errors.isEmpty()) {
        EXPECT_TRUE(result.errors.first().startsWith(QStringLiteral("Scope root leaves the picked folder: ")))
            << result.errors.first().toStdString();
      }
    }
  }
}

TEST(SkillHostileFiles, TheInstallerNeverWritesThroughALinkUnderABuiltInsName) {
  test::TempHome home;
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/skills");
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString outside = home.file(QStringLiteral("notes.txt"));
  writeBytes(outside, "my own notes");
  // A link whose target is missing needs its own case: QFileInfo::exists follows links and reports
  // false for it, so the name looks free although writing there could create the target.
  const QString dangling = home.file(QStringLiteral("nowhere/made.json"));
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                      QFile::encodeName(dir + QStringLiteral("/summarize-folder.json")).constData()),
            0);
  ASSERT_EQ(::symlink(QFile::encodeName(dangling).constData(),
                      QFile::encodeName(dir + QStringLiteral("/llm-wiki.json")).constData()),
            0);
  SkillRegistry registry;
  registry.initialize();
  QFile notes(outside);
  ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
  EXPECT_EQ(notes.readAll(), QByteArray("my own notes"));
  EXPECT_FALSE(QFileInfo::exists(dangling));
  // The linked name must not be registered either, even though a built-in skill carries it.
  EXPECT_FALSE(registry.get(QStringLiteral("summarize-folder")));
  // Nothing but the two links was put in the folder, so this skill comes from initialize itself: a
  // blocked name does not stop the others from being installed.
  EXPECT_TRUE(registry.get(QStringLiteral("research-topic")));
}

// Every parameter is a row the launch sheet builds at once: a 1 MB file could ask for 25,000.
TEST(SkillHostileFiles, ASkillHoldsAtMostTwoHundredParameters) {
  test::TempHome home;
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/skills");
  ASSERT_TRUE(QDir().mkpath(dir));
  auto withParameters = [](const QString& id, qsizetype count) {
    ojson file = plainSkill(id).toJson();
    // Starts at 1 because plainSkill already brings "folder": a count of 3 adds p1 and p2.
    for (qsizetype i = 1; i < count; ++i)
      file["parameters"].push_back({{"key", "p" + std::to_string(i)}, {"label", "P"}, {"type", "string"}});
    return QByteArray::fromStdString(file.dump());
  };
  // The limit is inclusive, so a file with exactly kMaxParameters entries must load in full, not
  // cut short.
  writeBytes(dir + QStringLiteral("/most.json"), withParameters(QStringLiteral("most"), Skill::kMaxParameters));
  writeBytes(dir + QStringLiteral("/many.json"), withParameters(QStringLiteral("many"), 20000));
  SkillRegistry registry;
  registry.initialize();
  ASSERT_TRUE(registry.get(QStringLiteral("most")));
  EXPECT_EQ(registry.get(QStringLiteral("most"))->parameters.size(), Skill::kMaxParameters);
  EXPECT_FALSE(registry.get(QStringLiteral("many")));

  const QString picked = home.file(QStringLiteral("many.json"));
  // One entry over the limit is the smallest count to be refused, which pins the edge for the
  // importer.
  writeBytes(picked, withParameters(QStringLiteral("many"), Skill::kMaxParameters + 1));
  try {
    SkillImporter::readFile(picked, registry);
    ADD_FAILURE() << "imported";
  } catch (const SkillFormatError& e) {
    // The number is part of the expected text, so a change to kMaxParameters has to be followed
    // here.
    EXPECT_STREQ(e.what(), "\"parameters\" holds more than 200 entries");
  }
}

/*
 * Exercises SkillRegistry against a real skills folder under a temporary home. initialize()
 * installs the shipped skill files, replaces stale or unparsable copies of them, and loads what
 * the folder holds; get() and getAll() answer from that load, and save() writes a file and updates
 * the registry that saved. The tests plant their files before initialize(), because the folder is
 * read at that point, and then compare the bytes on disk with the objects returned. The last test
 * passes the built-ins on to SkillValidator with made-up parameter values.
 */
#include "skills/skill_registry.h"
#include "agents/tools/agent_tool_registry.h"
#include "common/temp_home.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "skills/skill_validator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle;
using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

// Worked out at each call and never cached, because one test creates a new TempHome per case and
// the path has to follow it.
QString skillsDir() { return platform::AppPaths::documentsDir() + QStringLiteral("/skills"); }

// The ASSERT leaves this helper, not the calling test, and it needs a void return type. The file
// is closed when the function returns, so a registry started afterwards sees the whole text.
void writeText(const QString& path, const QByteArray& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

// A file that is missing or can't be opened reads as an empty array, just like an empty file.
QByteArray readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The expected bytes of an installed built-in; installing is checked as an exact copy, not as
// equivalent JSON.
QByteArray shipped(const QString& id) { return readText(SkillRegistry::builtinResourcePath(id)); }

// The smallest skill these tests save and load again: no parameters, tools or roots, so id and
// name alone tell two of them apart.
Skill userSkill(const QString& id, const QString& name) {
  Skill skill;
  skill.id = id;
  skill.name = name;
  skill.description = QStringLiteral("d");
  skill.budget = {3, 60, std::nullopt};
  skill.goalTemplate.statement = QStringLiteral("do it");
  return skill;
}

}  // namespace

// The count of 25 is written out, here and as part of the 26 in the loading test, so adding or
// removing a built-in means changing both.
TEST(SkillRegistry, FirstStartInstallsTheBuiltInsUnderHyphenNames) {
  test::TempHome home;
  SkillRegistry registry;
  registry.initialize();
  EXPECT_TRUE(registry.isInitialized());
  EXPECT_EQ(registry.folder(), skillsDir());
  EXPECT_EQ(QDir(skillsDir()).entryList(QDir::Files).size(), 25);
  for (const QString& id : SkillRegistry::builtinIds()) {
    // Compared byte for byte, so an installer that parsed and re-wrote the JSON would fail here
    // even with equal content.
    EXPECT_EQ(readText(skillsDir() + QLatin1Char('/') + id + QStringLiteral(".json")), shipped(id)) << id.toStdString();
    ASSERT_TRUE(registry.get(id)) << id.toStdString();
  }
  EXPECT_EQ(registry.getAll().size(), 25);
}

// An existing file with a built-in's name survives if its version, truncated to an integer, is at
// least the shipped one; otherwise the shipped bytes replace it. Were the shipped version 3, then
// 7, 3 and 3.9 would be kept, while 2, a missing version (0) and the string "9" would be
// overwritten.
TEST(SkillRegistry, InstallerKeepsEditedBuiltInsOnlyAtTheShippedVersionOrLater) {
  const QString id = QStringLiteral("summarize-folder");
  const ojson asset = ojson::parse(shipped(id).toStdString());
  const qint64 shippedVersion = asset["version"].get<qint64>();
  struct Case {
    const char* what;
    std::function<QByteArray()> file;
    bool kept;
  };
  // The changed name makes a kept file tell itself apart from a replaced one even when the version
  // is the same. A null argument removes the key altogether, which is how the nullptr case gets a
  // file without a version.
  auto withVersion = [&](ojson version) {
    ojson edited = asset;
    edited["name"] = "Edited";
    if (version.is_null())
      edited.erase("version");
    else
      edited["version"] = version;
    return QByteArray::fromStdString(edited.dump(2));
  };
  const std::vector<Case> cases = {
      {"newer", [&] { return withVersion(shippedVersion + 4); }, true},
      {"same", [&] { return withVersion(shippedVersion); }, true},
      {"fraction truncated to the same", [&] { return withVersion(double(shippedVersion) + 0.9); }, true},
      {"older", [&] { return withVersion(shippedVersion - 1); }, false},
      {"no version counts as 0", [&] { return withVersion(nullptr); }, false},
      {"version not a number", [&] { return withVersion("9"); }, false},
      {"not JSON", [] { return QByteArray("{ not json"); }, false},
      {"JSON but no object", [] { return QByteArray("[1, 2]"); }, false},
  };
  for (const auto& c : cases) {
    // A new home per case, so that the file left by one case can't decide the next. The folder is
    // made by hand because the edited file must be there before initialize() runs.
    test::TempHome home;
    ASSERT_TRUE(QDir().mkpath(skillsDir()));
    const QString path = skillsDir() + QLatin1Char('/') + id + QStringLiteral(".json");
    const QByteArray before = c.file();
    writeText(path, before);
    SkillRegistry registry;
    registry.initialize();
    // Both outcomes are exact: a kept file must not be reformatted, and a replaced one must equal
    // the shipped asset with nothing of the edit left.
    EXPECT_EQ(readText(path), c.kept ? before : shipped(id)) << c.what;
    if (c.kept) {
      const auto skill = registry.get(id);
      // A kept file is read as it stands (the fractional one is no skill but stays on disk).
      if (std::string(c.what) != "fraction truncated to the same") {
        ASSERT_TRUE(skill) << c.what;
        EXPECT_EQ(skill->name, QStringLiteral("Edited")) << c.what;
      }
    }
  }
}

// Of the six entries planted here, a.json and b.json alone are loadable, and they share one id.
// The directory, the wrong extension, the incomplete object and the oversized file are passed over
// without making initialize() fail.
TEST(SkillRegistry, LoadingSkipsWhatIsNoSkillFileAndKeysById) {
  test::TempHome home;
  // Creates a directory whose name ends in .json, and with it the skills folder that the writes
  // below need.
  ASSERT_TRUE(QDir().mkpath(skillsDir() + QStringLiteral("/old.json")));
  // The content is a complete skill, so the .txt extension is the sole reason to skip it.
  writeText(skillsDir() + QStringLiteral("/notes.txt"),
            QByteArray::fromStdString(userSkill("notes", "N").toJson().dump()));
  writeText(skillsDir() + QStringLiteral("/broken.json"), "{\"id\": \"broken\"}");
  writeText(skillsDir() + QStringLiteral("/a.json"), QByteArray::fromStdString(userSkill("same", "A").toJson().dump()));
  writeText(skillsDir() + QStringLiteral("/b.json"), QByteArray::fromStdString(userSkill("same", "B").toJson().dump()));
  // Far larger than any skill: not read at all.
  QByteArray huge = QByteArray::fromStdString(userSkill("huge", "H").toJson().dump());
  // The spaces go in right after the opening brace, where JSON allows whitespace. The text
  // therefore stays a valid skill and is refused for its size alone.
  huge.insert(1, QByteArray(SkillRegistry::kMaxSkillFileBytes, ' '));
  writeText(skillsDir() + QStringLiteral("/huge.json"), huge);

  SkillRegistry registry;
  registry.initialize();
  EXPECT_FALSE(registry.get(QStringLiteral("notes")));
  EXPECT_FALSE(registry.get(QStringLiteral("broken")));
  EXPECT_FALSE(registry.get(QStringLiteral("huge")));
  ASSERT_TRUE(registry.get(QStringLiteral("same")));
  // 25 built-ins plus one entry for the id "same": the registry is keyed by the id inside the
  // file, not by the file name. Which of the two files wins is left open.
  EXPECT_EQ(registry.getAll().size(), 26);
  // Skipping a file doesn't delete it, so a person can still repair it.
  EXPECT_TRUE(QFileInfo::exists(skillsDir() + QStringLiteral("/broken.json")));
}

// The expected order compares first code units: A (0041), Z (005A), a (0061), b (0062), D83D,
// FFFD. Capitals thus come before all small letters, which a locale-aware or case-insensitive sort
// would not give.
TEST(SkillRegistry, GetAllSortsByUtf16CodeUnits) {
  test::TempHome home;
  SkillRegistry registry;
  registry.initialize();
  // U+1F600 is D83D DE00 in UTF-16, so it sorts before U+FFFD although its code point is higher.
  const QList<std::pair<const char*, QString>> named = {
      {"s-beta", QStringLiteral("beta")},        {"s-alpha", QStringLiteral("alpha")},
      {"s-big-alpha", QStringLiteral("Alpha")},  {"s-zebra", QStringLiteral("Zebra")},
      {"s-replacement", QString(QChar(0xFFFD))}, {"s-smile", QString::fromUcs4(U"\U0001F600")}};
  // Saved in an order different from the expected one, so insertion order can't pass for sorting.
  for (const auto& [id, name] : named) registry.save(userSkill(QString::fromLatin1(id), name));
  QStringList order;
  // The s- prefix picks out this test's skills from among the built-ins, which getAll() returns as
  // well.
  for (const Skill& skill : registry.getAll())
    if (skill.id.startsWith(QLatin1String("s-"))) order.append(skill.id);
  EXPECT_EQ(order, (QStringList{"s-big-alpha", "s-zebra", "s-alpha", "s-beta", "s-smile", "s-replacement"}));
}

// Three registries share one folder. The one loaded before the save keeps its old view, the writer
// sees its own skill at once, and the one started afterwards reads it from disk.
TEST(SkillRegistry, SaveWritesTheFileAndOnlyLaterRegistriesSeeIt) {
  test::TempHome home;
  SkillRegistry before;
  before.initialize();
  SkillRegistry writer;
  writer.initialize();
  int saved = 0;
  writer.onSaved([&] { ++saved; });
  const Skill skill = userSkill(QStringLiteral("water-check"), QStringLiteral("Water"));
  writer.save(skill);
  EXPECT_EQ(saved, 1);
  const QString path = skillsDir() + QStringLiteral("/water-check.json");
  // Pins the file format: ordered keys, an indent of two and no trailing newline.
  EXPECT_EQ(readText(path), QByteArray::fromStdString(skill.toJson().dump(2)));
  EXPECT_EQ(writer.get(QStringLiteral("water-check")), skill);
  EXPECT_FALSE(before.get(QStringLiteral("water-check")));
  SkillRegistry after;
  after.initialize();
  EXPECT_EQ(after.get(QStringLiteral("water-check")), skill);
}

// An id becomes the file name, so save() must reject it before touching the disk if it holds a
// path separator, a dot or a capital, or is empty. A write that fails is reported by a different
// exception type.
TEST(SkillRegistry, SaveRefusesIdsThatAreNoFileNameAndReportsAFailedWrite) {
  test::TempHome home;
  SkillRegistry registry;
  registry.initialize();
  const int files = QDir(skillsDir()).entryList(QDir::Files).size();
  for (const char* bad : {"../escape", "Upper", "a/b", "", "dot.json"})
    EXPECT_THROW(registry.save(userSkill(QString::fromLatin1(bad), QStringLiteral("x"))), std::invalid_argument) << bad;
  EXPECT_EQ(QDir(skillsDir()).entryList(QDir::Files).size(), files);
  // Where "../escape" would have ended up, one level above the skills folder and so outside the
  // count taken above.
  EXPECT_FALSE(QFileInfo::exists(platform::AppPaths::documentsDir() + QStringLiteral("/escape.json")));

  int saved = 0;
  registry.onSaved([&] { ++saved; });
  // Makes the write fail. The limit is global state, so it has to be put back; the check between
  // is an EXPECT, which carries on after a failure and lets the reset run.
  platform::setAtomicWriteLimitForTesting(10);
  EXPECT_THROW(registry.save(userSkill(QStringLiteral("full-disk"), QStringLiteral("x"))), std::runtime_error);
  platform::setAtomicWriteLimitForTesting(-1);
  // The saved callback must stay silent on failure, and no partial file may remain under the final
  // name.
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(QFileInfo::exists(skillsDir() + QStringLiteral("/full-disk.json")));
}

// Guards the shipped files themselves: a built-in that names a tool which isn't installed, or
// whose placeholders can't be filled, fails here with its id and the validator's errors.
TEST(SkillRegistry, EveryBuiltInLoadsAndBindsWithInstalledToolsAndPlaceholderRoots) {
  test::TempHome home;
  SkillRegistry registry;
  registry.initialize();
  const QStringList installed = AgentToolRegistry::installedToolNames();
  const QSet<QString> tools(installed.begin(), installed.end());
  // Folder parameters get a directory that really exists for as long as the binding runs.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  for (const QString& id : SkillRegistry::builtinIds()) {
    const auto skill = registry.get(id);
    ASSERT_TRUE(skill) << id.toStdString();
    EXPECT_EQ(skill->author, SkillAuthor::builtin) << id.toStdString();
    SkillParamValues values;
    for (const auto& p : skill->parameters) {
      switch (p.type) {
        case ParamType::folder:
          values[p.key] = folder.path().toStdString();
          break;
        case ParamType::number:
          values[p.key] = 3;
          break;
        case ParamType::boolean:
          values[p.key] = true;
          break;
        case ParamType::choice:
          // Takes the first listed choice, so a choice parameter in a built-in must come with a
          // non-empty list.
          values[p.key] = p.choices->first().toStdString();
          break;
        default:
          values[p.key] = "text";
          break;
      }
    }
    const auto bound = SkillValidator::bind(*skill, tools, values);
    EXPECT_TRUE(bound.isValid()) << id.toStdString() << ": " << bound.errors.join(QStringLiteral("; ")).toStdString();
  }
  // The keys the suggester fills.
  const std::vector<std::pair<const char*, QStringList>> keys = {{"quick-capture", {"source"}},
                                                                 {"inbox-reply-draft", {"emailBody"}},
                                                                 {"smart-reminder", {"phrase"}},
                                                                 {"llm-wiki", {"topic", "wiki"}}};
  // Checks that the wanted keys are present, not that they are the whole list, so a built-in may
  // gain parameters but not rename these.
  for (const auto& [id, wanted] : keys) {
    QStringList have;
    const auto skill = registry.get(QString::fromLatin1(id));
    ASSERT_TRUE(skill) << id;
    for (const auto& p : skill->parameters) have.append(p.key);
    for (const QString& key : wanted) EXPECT_TRUE(have.contains(key)) << id << " " << key.toStdString();
  }
}

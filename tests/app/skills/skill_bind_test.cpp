/*
 * Binds skills to parameter values and compares the resulting scope, goal, plan or error texts
 * with expected ones; the closing test settles which skills run supervised. A binding test takes
 * the skill from folderSkill, changes the fields it is about, and hands it to SkillValidator::bind
 * with the installed tools and a map from parameter key to JSON value. A result is either valid,
 * with its optional parts filled, or carries errors. Real temporary directories stand behind the
 * folder values, because binding checks roots against the file system.
 */
#include "agents/tools/agent_tool_registry.h"
#include "skills/skill_validator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

using namespace corvelle::app;
using ojson = nlohmann::ordered_json;

namespace {

// Binds without errors once "folder" names an existing directory, so a test that changes one field
// can put an error down to that change. No parameter stands behind "{{who}}"; the fill test relies
// on that to see it turn into empty text.
Skill folderSkill() {
  Skill skill;
  skill.id = QStringLiteral("tidy");
  skill.name = QStringLiteral("Tidy");
  skill.description = QStringLiteral("d");
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("list_dir"), QStringLiteral("move")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {5, 60, std::nullopt};
  skill.goalTemplate.statement = QStringLiteral("Tidy {{folder}} for {{who}}");
  return skill;
}

// Holds one tool more than the skill's allowlist. Because read_file is installed but not
// allowlisted, naming it in a plan gives the allowlist error and not "Tool not installed".
const QSet<QString> kTools{QStringLiteral("list_dir"), QStringLiteral("move"), QStringLiteral("read_file")};

}  // namespace

// The expected list fixes the order of the checks: required parameters, then installed tools in
// allowlist order, then the plan.
TEST(SkillBind, ErrorsComeInOrderAndStopBeforeFilling) {
  Skill skill = folderSkill();
  skill.toolAllowlist = {QStringLiteral("list_dir"), QStringLiteral("teleport"), QStringLiteral("fly")};
  // "$model" is in neither kTools nor the allowlist, yet adds no error: a plan may name it freely,
  // while read_file is reported.
  skill.planTemplate = QList<PlanTemplateAction>{{QStringLiteral("read_file"), ojson::object(), false},
                                                 {QStringLiteral("$model"), ojson::object(), false}};
  const auto result = SkillValidator::bind(skill, kTools, {});
  EXPECT_EQ(result.errors, (QStringList{"Missing required parameter: folder", "Tool not installed: teleport",
                                        "Tool not installed: fly", "Plan references non-allowlisted tool: read_file"}));
  // One error is enough to leave all three optionals unset, so callers must look at the errors
  // before they dereference any of them.
  EXPECT_FALSE(result.scope || result.goal || result.plan);

  // A null value is present for the required check but fills nothing.
  const auto nulled = SkillValidator::bind(folderSkill(), kTools, {{QStringLiteral("folder"), nullptr}});
  // The error comes from the allowed root "{{folder}}". The goal statement uses the same
  // placeholder but reports nothing, hence a single entry.
  EXPECT_EQ(nulled.errors, QStringList{"Unresolved placeholder: folder"});
}

TEST(SkillBind, FillsScopeGoalAndPlan) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Skill skill = folderSkill();
  skill.parameters.append(SkillParameter{QStringLiteral("count"), QStringLiteral("Count"), ParamType::number});
  skill.scopeTemplate.readOnlyRoots = {QStringLiteral("{{folder}}/archive")};
  skill.scopeTemplate.deniedPathSuffixes = {QStringLiteral(".env"), QStringLiteral("*.key")};
  skill.goalTemplate.criteria = {{{"type", "FileExists"}, {"pathGlob", "{{folder}}/out/*.md"}}};
  skill.goalTemplate.deliverables = {QStringLiteral("{{count}} files")};
  // Strings inside args are filled, other JSON values keep their type: "{{folder}}" becomes the
  // directory path while n stays the number 2.
  skill.planTemplate =
      QList<PlanTemplateAction>{{QStringLiteral("list_dir"), {{"path", "{{folder}}"}, {"n", 2}}, true}};
  const auto result = SkillValidator::bind(
      skill, kTools, {{QStringLiteral("folder"), dir.path().toStdString()}, {QStringLiteral("count"), 2.5}});
  // Must be a fatal assertion, since the lines below dereference scope, goal and plan.
  ASSERT_TRUE(result.isValid()) << result.errors.join(QStringLiteral("; ")).toStdString();
  EXPECT_EQ(result.scope->allowedRoots(), QStringList{dir.path()});
  EXPECT_EQ(result.scope->readOnlyRoots(), QStringList{dir.path() + QStringLiteral("/archive")});
  // A denied suffix has to turn up exactly once in the bound scope, and the skill's last suffix
  // has to stay at the end of the list.
  EXPECT_EQ(result.scope->deniedPathSuffixes().count(QStringLiteral(".env")), 1);
  EXPECT_EQ(result.scope->deniedPathSuffixes().last(), QStringLiteral("*.key"));
  // A placeholder without a value outside the roots and criteria becomes empty text.
  EXPECT_EQ(result.goal->statement, QStringLiteral("Tidy ") + dir.path() + QStringLiteral(" for "));
  EXPECT_EQ(result.goal->deliverables, QStringList{"2.5 files"});
  ASSERT_EQ(result.plan->size(), 1);
  EXPECT_EQ(result.plan->first().args, (ojson{{"path", dir.path().toStdString()}, {"n", 2}}));
  EXPECT_TRUE(result.plan->first().ifNeeded);
}

// These are the texts that go into placeholders: strings lose their JSON quotes and 3 gets no
// decimals. Null gives no text at all, which is different from empty text and is why a null folder
// counts as unresolved.
TEST(SkillBind, ValueTexts) {
  EXPECT_EQ(SkillValidator::valueText(3), QStringLiteral("3"));
  EXPECT_EQ(SkillValidator::valueText(2.5), QStringLiteral("2.5"));
  EXPECT_EQ(SkillValidator::valueText(true), QStringLiteral("true"));
  EXPECT_EQ(SkillValidator::valueText("a b"), QStringLiteral("a b"));
  EXPECT_FALSE(SkillValidator::valueText(nullptr));
}

// Paths are compared after cleaning and component by component. With the folder at /t/data,
// "{{folder}}base/x" becomes /t/database/x, which shares the leading text but is a different
// folder, and "{{folder}}/../data2/x" becomes /t/data2/x. Both are refused, while
// "{{folder}}/./sub//" cleans to /t/data/sub and passes.
TEST(SkillBind, CriterionPathsMustLieInsideARootByWholeComponents) {
  QTemporaryDir dir;
  // The folder has to exist, or the bound root itself would fail and hide the criterion's result.
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data")));
  const QString data = dir.path() + QStringLiteral("/data");
  struct Case {
    ojson criterion;
    bool inside;
  };
  // Which members count as paths depends on the criterion type. AllFilesMoved passes with a
  // toFolder outside the root, and a CustomLlmCheck prompt that looks like a path is plain text.
  const std::vector<Case> cases = {
      {{{"type", "FileExists"}, {"pathGlob", "{{folder}}/report.md"}}, true},
      {{{"type", "FileExists"}, {"pathGlob", "{{folder}}"}}, true},
      {{{"type", "FileExists"}, {"pathGlob", "{{folder}}base/x"}}, false},
      {{{"type", "FileExists"}, {"pathGlob", "{{folder}}/../data2/x"}}, false},
      {{{"type", "FileCountInFolder"}, {"folder", "{{folder}}/./sub//"}}, true},
      {{{"type", "FileContainsText"}, {"path", "/etc/passwd"}, {"substr", "x"}}, false},
      {{{"type", "AllFilesMoved"}, {"fromFolder", "{{folder}}/in"}, {"toFolder", "/elsewhere"}}, true},
      {{{"type", "CustomLlmCheck"}, {"prompt", "/etc"}}, true},
  };
  for (const auto& c : cases) {
    Skill skill = folderSkill();
    skill.goalTemplate.criteria = {c.criterion};
    const auto result = SkillValidator::bind(skill, kTools, {{QStringLiteral("folder"), data.toStdString()}});
    EXPECT_EQ(result.isValid(), c.inside) << c.criterion.dump();
    if (!c.inside) {
      // Exactly one error shows that the root was bound and only the criterion was refused.
      ASSERT_EQ(result.errors.size(), 1) << c.criterion.dump();
      EXPECT_TRUE(result.errors.first().startsWith(QStringLiteral("Criterion path outside scope: ")))
          << c.criterion.dump();
    }
  }
  // Without roots no criterion may name a path.
  Skill rootless = folderSkill();
  // The folder value is still passed below, so the required parameter is met and the criterion
  // gives the only error.
  rootless.scopeTemplate.allowedRoots.clear();
  rootless.goalTemplate.criteria = {{{"type", "FileExists"}, {"pathGlob", "/tmp/x"}}};
  EXPECT_EQ(SkillValidator::bind(rootless, kTools, {{QStringLiteral("folder"), data.toStdString()}}).errors,
            QStringList{"Criterion path outside scope: /tmp/x"});
  // A criterion the reader refuses is the reader's error.
  Skill bad = folderSkill();
  bad.goalTemplate.criteria = {{{"type", "Teleported"}}};
  // This case leaves bind as an exception, not as an entry in errors, so a caller has to be ready
  // for both.
  EXPECT_ANY_THROW(SkillValidator::bind(bad, kTools, {{QStringLiteral("folder"), data.toStdString()}}));
}

TEST(SkillBind, RootsMustBePlaceholdersBoundToRealFolders) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // An existing path that is not a directory, to tell "exists" apart from "is a folder" in the
  // bound values below.
  QFile file(dir.filePath(QStringLiteral("plain.txt")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // Written roots: only "{{param}}" with a plain relative path beneath it.
  struct Written {
    const char* root;
    bool ok;
  };
  // "{{folder}}/a/.." is refused although it would lead back to the folder itself: a ".."
  // component is enough. "{{folder}}/sub/dir" passes without being created, so only the picked
  // folder has to exist.
  const std::vector<Written> written = {
      {"{{folder}}", true},
      {"{{folder}}/sub/dir", true},
      {"/", false},
      {"/home/me", false},
      {"~", false},
      {"~/Documents", false},
      {"..", false},
      {"relative/dir", false},
      {"{{folder}}/../x", false},
      {"{{folder}}/a/..", false},
      {"C:\\Users", false},
      {"\\\\server\\share", false},
      {"{{folder}}/{{sub}}", false},
      {"{{folder}}x", false},
      {"x{{folder}}", false},
      {"{{folder}}\\..\\x", false},
      {"", false},
  };
  for (const auto& w : written) {
    // Judges the written text alone, with no values given, and must agree with what bind decides
    // for the same root.
    EXPECT_EQ(SkillValidator::isPlaceholderRoot(QString::fromLatin1(w.root)), w.ok) << w.root;
    // Puts the root in one list and leaves the other empty, so each list has to apply the rule by
    // itself.
    for (bool readOnly : {false, true}) {
      Skill skill = folderSkill();
      const QStringList roots{QString::fromLatin1(w.root)};
      skill.scopeTemplate.allowedRoots = readOnly ? QStringList() : roots;
      skill.scopeTemplate.readOnlyRoots = readOnly ? roots : QStringList();
      const auto result = SkillValidator::bind(skill, kTools, {{QStringLiteral("folder"), dir.path().toStdString()}});
      EXPECT_EQ(result.isValid(), w.ok) << w.root << (readOnly ? " read-only: " : ": ")
                                        << result.errors.join(QStringLiteral("; ")).toStdString();
      // The emptiness check keeps last() off an empty list when the expectation above has already
      // failed. Only the last error is compared, so others may come before it.
      if (!w.ok && !result.errors.isEmpty()) {
        EXPECT_EQ(result.errors.last().toStdString(),
                  "Scope root must be a {{parameter}} placeholder: " + std::string(w.root));
      }
    }
  }
  // Bound values: an absolute existing folder, never the file system's root.
  struct Bound {
    QString value;
    bool ok;
  };
  // Going up from "/" stays at "/", so a value with more ".." steps than the directory is deep
  // ends at the file system's root and is refused like a plain "/".
  const std::vector<Bound> bound = {
      {dir.path(), true},
      {dir.path() + QStringLiteral("/"), true},
      {QStringLiteral("/"), false},
      {dir.path() + QStringLiteral("/../../../../../../../.."), false},
      {QStringLiteral("relative"), false},
      {QStringLiteral("~"), false},
      {dir.path() + QStringLiteral("/missing"), false},
      {dir.filePath(QStringLiteral("plain.txt")), false},
  };
  for (const auto& b : bound) {
    const auto result =
        SkillValidator::bind(folderSkill(), kTools, {{QStringLiteral("folder"), b.value.toStdString()}});
    EXPECT_EQ(result.isValid(), b.ok) << b.value.toStdString();
    if (!b.ok) {
      ASSERT_EQ(result.errors.size(), 1);
      EXPECT_TRUE(result.errors.first().startsWith(QStringLiteral("Scope root ")))
          << result.errors.first().toStdString();
    }
  }
}

TEST(SkillSupervision, ExfiltrationToolsAlwaysRunSupervised) {
  struct Case {
    SkillAuthor author;
    bool ranBefore;
    QStringList tools;
    bool supervised;
  };
  // With a harmless tool the author decides: built-in skills run unsupervised from the start, a
  // user's own skill after it has run before, and an imported one stays supervised even then.
  const std::vector<Case> cases = {
      {SkillAuthor::builtin, false, {"read_file"}, false},
      {SkillAuthor::user, false, {"read_file"}, true},
      {SkillAuthor::user, true, {"read_file"}, false},
      {SkillAuthor::imported, true, {"read_file"}, true},
  };
  for (const auto& c : cases) {
    Skill skill = folderSkill();
    skill.author = c.author;
    skill.toolAllowlist = c.tools;
    EXPECT_EQ(skillRunsSupervised(skill, c.ranBefore), c.supervised) << skillAuthorName(c.author).toStdString();
  }
  // Pins the size of the list, so adding or removing a tool fails here until the number is changed
  // too.
  ASSERT_EQ(AgentToolRegistry::exfiltrationTools().size(), 6);
  for (const QString& tool : AgentToolRegistry::exfiltrationTools()) {
    for (SkillAuthor author : {SkillAuthor::builtin, SkillAuthor::user, SkillAuthor::imported}) {
      Skill skill = folderSkill();
      skill.author = author;
      skill.toolAllowlist = {QStringLiteral("read_file"), tool};
      // Passing true for the earlier run would free a user's skill that has read_file alone, as
      // the table shows, so here the one added tool must bring the supervision.
      EXPECT_TRUE(skillRunsSupervised(skill, true)) << tool.toStdString();
    }
  }
}

// The skill launch sheet and the New skill sheet on real widgets: the inputs Run waits for, a
// launch through the app's runtime over a scripted driver, the refusals a person reads, and an
// import from a picked file.

#include "agents/agent_runtime.h"
#include "agents/tools/agent_tool_registry.h"
#include "app/agents/agent_core_support.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "skills/skill_registry.h"
#include "skills/ui/skill_authoring_sheet.h"
#include "skills/ui/skill_launch_sheet.h"
#include "tools/tool_prefs.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace skill_sheets_test {

// Searches all widgets of the application, because a sheet may be a window of its own and not a
// child the test can reach. Hidden widgets are passed over, so a sheet that was closed but not yet
// deleted isn't taken for the new one. Gives null if none matches.
template <typename W>
W* shown(const char* name) {
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible())
      if (auto* typed = qobject_cast<W*>(w)) return typed;
  return nullptr;
}

// Several rounds, because handling one event may post another. It doesn't wait for time to pass,
// so it suits checks that nothing happened; for something expected the tests use waitUntil.
void settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Stands in for the window that shows messages and keeps their texts in order, so a test can read
// the last one or count them.
struct Host : QWidget, SnackBarHost {
  QStringList snacks;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { snacks << text; }
};

using Result = std::shared_ptr<std::optional<std::optional<QString>>>;

// One parameter for each kind of input the launch sheet is tested with. Folder, count and loud are
// required and have no default, so they hold Run back; mode and note are optional and preset.
Skill countingSkill() {
  Skill skill;
  skill.id = QStringLiteral("count-notes");
  skill.name = QStringLiteral("Count notes");
  skill.description = QStringLiteral("Counts the notes in a folder");
  skill.author = SkillAuthor::builtin;
  skill.parameters = {
      SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true},
      SkillParameter{QStringLiteral("count"), QStringLiteral("How many"), ParamType::number, true},
      SkillParameter{QStringLiteral("loud"), QStringLiteral("Say it aloud"), ParamType::boolean, true},
      SkillParameter{QStringLiteral("mode"), QStringLiteral("Mode"), ParamType::choice, false, "slow", ScopeGrant::none,
                     QStringList{QStringLiteral("fast"), QStringLiteral("slow")}},
      SkillParameter{QStringLiteral("note"), QStringLiteral("Note"), ParamType::string, false, "hi"},
  };
  skill.toolAllowlist = {QStringLiteral("calculator")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {4, 60, 5};
  // Names all five parameters, so the finished goal text shows how each value was turned into
  // words.
  skill.goalTemplate.statement = QStringLiteral("Count {{count}} in {{folder}}, {{mode}}, aloud {{loud}}, {{note}}");
  return skill;
}

// Opens the sheets over a visible host window and uses the app's shared AgentRuntime. As that
// object outlives a test, SetUp installs the scripted parts and TearDown takes them out again.
class SkillSheets : public ::testing::Test {
 protected:
  TempHome home;
  Host host;
  // Two levels of optional: the outer one is empty while the sheet is open, the inner one is empty
  // if it closed without a choice. Otherwise it holds the task id or the chosen word. It is shared
  // with the waiting coroutine, so a test can put in a new one for its next sheet without
  // disturbing the old.
  Result result = std::make_shared<std::optional<std::optional<QString>>>();

  void SetUp() override {
    // Tool families and preferences are global as well; they are reset before and after, so the
    // order of the tests doesn't matter.
    AgentToolRegistry::resetFamiliesForTesting();
    AgentToolPrefs::resetForTesting();
    host.resize(1200, 800);
    host.show();
    auto& runtime = AgentRuntime::instance();
    runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                      [](QString, nlohmann::ordered_json, std::optional<QString>,
                         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
    // Each run calls the calculator once and then finishes, which gives the launch test a tool
    // result to find among the saved steps.
    runtime.setDriverFactory([](AgentDriverContext context) {
      return std::make_unique<corvelle::test::ScriptedDriver>(
          QList<corvelle::test::ScriptLine>{corvelle::test::CallTool{"calculator", {{"expression", "2+2"}}},
                                            corvelle::test::Finish{"Done."}},
          std::move(context));
    });
    runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
      return std::make_unique<corvelle::test::SmallToolGate>(task, std::move(request), QSet<QString>{});
    });
  }
  void TearDown() override {
    // Closes sheets a test left open, which lets the coroutines awaiting them finish. The event
    // rounds that follow give them the chance to do so while host and result still exist.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    settle();
    AgentRuntime::instance().setDriverFactory({});
    AgentRuntime::instance().setToolGateFactory({});
    AgentToolRegistry::resetFamiliesForTesting();
    AgentToolPrefs::resetForTesting();
  }

  // Starts the sheet without waiting for it to close and returns once it is visible. A function
  // with a return value can't use ASSERT, so a timeout gives null and the caller has to check for
  // it.
  SkillLaunchSheet* openLaunch(Skill skill, AgentModelTier tier) {
    // The lambda captures nothing and takes all it needs as parameters. These are copied into the
    // coroutine and stay valid after the lambda object is gone, which captures would not.
    auto run = [](QWidget* context, Skill skill, AgentModelTier tier, Result out) -> QCoro::Task<> {
      auto showing = showSkillLaunchSheet(context, std::move(skill), tier);
      *out = co_await std::move(showing);
    };
    corvelle::platform::detach(run(&host, std::move(skill), tier, result), "test skill sheet");
    SkillLaunchSheet* sheet = nullptr;
    EXPECT_TRUE(waitUntil([&sheet]() { return (sheet = shown<SkillLaunchSheet>("skillLaunchSheet")) != nullptr; }));
    return sheet;
  }

  // Works like openLaunch, but the registry is passed by reference and must therefore live as long
  // as the sheet is open.
  SkillAuthoringSheet* openAuthoring(SkillRegistry& registry) {
    auto run = [](QWidget* context, SkillRegistry& registry, Result out) -> QCoro::Task<> {
      auto showing = showSkillAuthoringSheet(context, registry);
      *out = co_await std::move(showing);
    };
    corvelle::platform::detach(run(&host, registry, result), "test authoring sheet");
    SkillAuthoringSheet* sheet = nullptr;
    EXPECT_TRUE(
        waitUntil([&sheet]() { return (sheet = shown<SkillAuthoringSheet>("skillAuthoringSheet")) != nullptr; }));
    return sheet;
  }
};

// Follows one launch from an incomplete form to the saved steps. Run must stay disabled until
// folder, count and loud all have a usable value, and several triggers in a row must give a single
// task.
TEST_F(SkillSheets, RunWaitsForEveryRequiredValueThenLaunchesOnTheRuntime) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  SkillLaunchSheet* sheet = openLaunch(countingSkill(), AgentModelTier::skillCapable);
  ASSERT_NE(sheet, nullptr);
  // Inputs are found by object name: the row is skillParam_ plus the parameter's key, and the
  // control in it has the same name in each row. Renaming either in the sheet breaks these
  // lookups.
  auto* run = sheet->findChild<QPushButton*>("skillLaunchRun");
  auto* folderRow = sheet->findChild<QWidget*>("skillParam_folder");
  auto* count = sheet->findChild<QWidget*>("skillParam_count")->findChild<QLineEdit*>("skillParamInput");
  auto* loud = sheet->findChild<QWidget*>("skillParam_loud")->findChild<QCheckBox*>("skillParamInput");
  auto* mode = sheet->findChild<QWidget*>("skillParam_mode")->findChild<QComboBox*>("skillParamInput");
  auto* note = sheet->findChild<QWidget*>("skillParam_note")->findChild<QLineEdit*>("skillParamInput");
  ASSERT_TRUE(run && folderRow && count && loud && mode && note);
  // Defaults are preset; a required label says so.
  EXPECT_EQ(mode->currentText(), QStringLiteral("slow"));
  EXPECT_EQ(note->text(), QStringLiteral("hi"));
  EXPECT_EQ(folderRow->findChild<QLabel*>("skillParamPath")->text(), QStringLiteral("Not selected"));
  EXPECT_FALSE(run->isEnabled());

  // A cancelled picker changes nothing; a picked folder is shown.
  std::optional<QString> pick;
  // The picker is replaced by one that answers with whatever pick holds at the click. It is
  // captured by reference, so assigning pick changes the answer without a new function; empty
  // means cancelled.
  sheet->chooseFolder = [&pick](QWidget*, QString) -> QCoro::Task<std::optional<QString>> { co_return pick; };
  QTest::mouseClick(folderRow->findChild<QPushButton*>("skillParamInput"), Qt::LeftButton);
  // A cancelled picker leaves nothing to wait for, so the events are simply run through before
  // checking that no value was stored.
  settle();
  EXPECT_EQ(sheet->values().count(QStringLiteral("folder")), 0u);
  pick = folder.path();
  QTest::mouseClick(folderRow->findChild<QPushButton*>("skillParamInput"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([sheet]() { return sheet->values().count(QStringLiteral("folder")) == 1; }));
  EXPECT_EQ(folderRow->findChild<QLabel*>("skillParamPath")->toolTip(), QDir::toNativeSeparators(folder.path()));

  // Text that is no number stores nothing usable; the switch counts only once touched.
  QTest::keyClicks(count, "abc");
  // The key is there but holds null, which doesn't count as a value for a required parameter.
  EXPECT_TRUE(sheet->values().at(QStringLiteral("count")).is_null());
  count->clear();
  QTest::keyClicks(count, "3");
  // Folder and count are filled now; the untouched switch is what still holds Run back.
  EXPECT_FALSE(run->isEnabled());
  QTest::mouseClick(loud, Qt::LeftButton);
  EXPECT_TRUE(run->isEnabled());
  loud->setFocus();
  // The click switched it on and the space bar switches it off again, which is why the goal below
  // ends in "aloud false, hi".
  QTest::keyClick(loud, Qt::Key_Space);
  EXPECT_TRUE(run->isEnabled());  // off is a value too

  // A second click and Enter while the first launch is under way start nothing more.
  QTest::mouseClick(run, Qt::LeftButton);
  QTest::mouseClick(run, Qt::LeftButton);
  QTest::keyClick(sheet->window(), Qt::Key_Return);
  // The outer optional fills when the sheet closes; the check after it makes sure that this came
  // from a launch, with a task id, and not from a cancel.
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }, 30000));
  ASSERT_TRUE(result->value().has_value());
  const auto task = AgentRuntime::instance().loadTask(*result->value());
  ASSERT_TRUE(task.has_value());
  // Gives a second launch, had one been started, time to appear before the tasks are counted.
  settle();
  EXPECT_EQ(AgentRuntime::instance().listTasks().size(), 1);
  EXPECT_EQ(task->skillId, QStringLiteral("count-notes"));
  EXPECT_EQ(task->modelRef, QStringLiteral("mock"));  // no chat model chosen
  // The typed text "3" was stored as a number and is written back as 3, without decimals.
  EXPECT_EQ(task->goal.statement,
            QStringLiteral("Count 3 in ") + folder.path() + QStringLiteral(", slow, aloud false, hi"));
  EXPECT_EQ(FsScope::fromJson(task->scope).allowedRoots(), QStringList{folder.path()});
  EXPECT_TRUE(host.snacks.isEmpty());
  // The sheet closes at the launch, not at the end of the run, so the steps may be read only after
  // the task is no longer active.
  ASSERT_TRUE(waitUntil([&]() { return !AgentRuntime::instance().isActive(task->id); }, 30000));
  const auto steps = AgentRuntime::instance().persistence().loadSteps(task->id);
  ASSERT_GE(steps.size(), 2);
  // The call of the calculator is followed by its observation, so index 1 holds the tool's result.
  EXPECT_TRUE(steps[1].as<ObservationStep>() && steps[1].as<ObservationStep>()->success);
}

// Three launches are refused: for the model tier, for a missing tool, and for a missing tool with
// a huge name. Messages add up in host.snacks, so the waits look for one, two and then three of
// them.
TEST_F(SkillSheets, RefusedLaunchesSayWhyAndKeepTheSheet) {
  Skill agentOnly = countingSkill();
  // Without parameters Run is enabled from the start. The roots have to go too, since their
  // {{folder}} placeholder would no longer have a value.
  agentOnly.parameters.clear();
  agentOnly.scopeTemplate.allowedRoots.clear();
  agentOnly.modelRequirements.minTier = SkillMinTier::agentCapable;
  SkillLaunchSheet* sheet = openLaunch(agentOnly, AgentModelTier::skillCapable);
  ASSERT_NE(sheet, nullptr);
  QTest::mouseClick(sheet->findChild<QPushButton*>("skillLaunchRun"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return !host.snacks.isEmpty(); }));
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Model tier too low for this skill: skillCapable (needs agentCapable)"));
  settle();
  // The outer optional is still empty, so the sheet is open and the person can try again or leave.
  EXPECT_FALSE(result->has_value());
  ASSERT_TRUE(sheet->isVisible());
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));
  // Escape fills the outer optional and leaves the inner one empty: closed, nothing launched.
  EXPECT_FALSE(result->value().has_value());

  // The old result already has a value, so a later wait on it would succeed at once.
  result = std::make_shared<std::optional<std::optional<QString>>>();
  Skill teleport = agentOnly;
  // Lowers the requirement to the tier in use, so that the tier check passes and the missing tool
  // becomes the reason.
  teleport.modelRequirements.minTier = SkillMinTier::skillCapable;
  teleport.toolAllowlist = {QStringLiteral("teleport")};
  sheet = openLaunch(teleport, AgentModelTier::skillCapable);
  ASSERT_NE(sheet, nullptr);
  QTest::mouseClick(sheet->findChild<QPushButton*>("skillLaunchRun"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Skill validation failed: Tool not installed: teleport"));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(AgentRuntime::instance().listTasks().isEmpty());
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));

  // A hand-written file's own text in the reason is cut: a message is laid out whole.
  result = std::make_shared<std::optional<std::optional<QString>>>();
  teleport.toolAllowlist = {QString(900000, QLatin1Char('t'))};
  sheet = openLaunch(teleport, AgentModelTier::skillCapable);
  ASSERT_NE(sheet, nullptr);
  QTest::mouseClick(sheet->findChild<QPushButton*>("skillLaunchRun"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return host.snacks.size() == 3; }));
  // The cut keeps the start of the reason, so the message still says what went wrong.
  EXPECT_TRUE(host.snacks.last().startsWith(QStringLiteral("Skill validation failed: Tool not installed: ttt")));
  EXPECT_LT(host.snacks.last().size(), 400);
}

// A skill file's own texts are laid out whole on the UI thread: the sheet shows only their start.
TEST_F(SkillSheets, LongTextsOfASkillFileShowOnlyTheirStart) {
  Skill skill = countingSkill();
  const QString huge(900000, QLatin1Char('n'));
  skill.name = huge;
  skill.description = huge;
  // Labels are cut on their way to the widgets as well, whatever the kind of parameter.
  for (auto& parameter : skill.parameters) parameter.label = huge;
  SkillLaunchSheet* sheet = openLaunch(skill, AgentModelTier::skillCapable);
  ASSERT_NE(sheet, nullptr);
  const auto* name = sheet->findChild<QLabel*>("skillLaunchName");
  const auto* description = sheet->findChild<QLabel*>("skillLaunchDescription");
  ASSERT_TRUE(name && description);
  // The name is cut to 200 characters and an ellipsis (U+2026) is added, which makes 201.
  EXPECT_EQ(name->text(), QString(200, QLatin1Char('n')) + QChar(0x2026));
  // The description may be longer: 4000 characters plus the ellipsis.
  EXPECT_EQ(description->text().size(), 4001);
  // A sweep over all labels with a little room above 4001, so that a text shown uncut anywhere in
  // the sheet is found without naming its widget.
  for (const QLabel* label : sheet->findChildren<QLabel*>()) EXPECT_LT(label->text().size(), 4100);
  // A checkbox carries its text itself and isn't a QLabel, so the sweep above doesn't reach it.
  for (const QCheckBox* box : sheet->findChildren<QCheckBox*>()) EXPECT_LT(box->text().size(), 300);
}

TEST_F(SkillSheets, NewSkillImportsAPickedFileAndSaysWhyOneIsRefused) {
  SkillRegistry registry;
  registry.initialize();
  // Writes a small skill file that differs from the others in its scope root alone, so the root
  // decides whether the import is accepted. The file is closed when the lambda returns its path.
  const auto writeSkill = [this](const char* name, const char* root) {
    Skill skill;
    skill.id = QStringLiteral("x");
    skill.name = QStringLiteral("Picked");
    skill.description = QStringLiteral("d");
    skill.budget = {1, 1, std::nullopt};
    skill.goalTemplate.statement = QStringLiteral("s");
    skill.scopeTemplate.allowedRoots = {QString::fromLatin1(root)};
    const QString path = home.file(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(skill.toJson().dump()));
    return path;
  };
  SkillAuthoringSheet* sheet = openAuthoring(registry);
  ASSERT_NE(sheet, nullptr);
  std::optional<QString> pick = writeSkill("hostile.corvelle-skill.json", "/etc");
  // As with the folder picker, pick is read at each click, so the same sheet can be offered one
  // file after another.
  sheet->chooseFile = [&pick](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return pick; };
  auto* import = sheet->findChild<QPushButton*>("skillAuthorImport");
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return !host.snacks.isEmpty(); }));
  // A skill from a file may not name a fixed place on disk as its root; the reason quotes the root
  // that was refused.
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Import failed: Imported skill scopeTemplate must use {{param}} "
                                               "placeholders, not absolute paths: /etc"));
  EXPECT_TRUE(sheet->isVisible());
  // The refused skill is not in the registry, which still holds just the built-ins.
  EXPECT_EQ(registry.getAll().size(), SkillRegistry::builtinIds().size());
  // A file's own text in the reason is cut: the message is laid out whole on the UI thread.
  const std::string longRoot = "/" + std::string(900000, 'r');
  pick = writeSkill("long.json", longRoot.c_str());
  // Emptied first, because the message of the first refusal would end the wait at once.
  host.snacks.clear();
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return !host.snacks.isEmpty(); }));
  EXPECT_TRUE(host.snacks.last().startsWith(QStringLiteral("Import failed: Imported skill scopeTemplate must use")));
  EXPECT_LT(host.snacks.last().size(), 400);

  // The same skill with a root that starts with a placeholder is accepted, and the sheet closes by
  // itself.
  pick = writeSkill("mine.json", "{{folder}}/notes");
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));
  EXPECT_EQ(result->value(), QStringLiteral("imported"));
  // A new registry reads the folder again, so the extra entry proves that the import was written
  // to disk and not just kept in memory.
  SkillRegistry fresh;
  fresh.initialize();
  ASSERT_EQ(fresh.getAll().size(), SkillRegistry::builtinIds().size() + 1);

  // The rows that only tell the opener which way was chosen, and the hint that closes the sheet.
  const std::pair<const char*, std::optional<QString>> rows[] = {
      {"skillAuthorDescribe", QStringLiteral("describe")},
      {"skillAuthorFork", QStringLiteral("fork")},
      {"skillAuthorPaste", QStringLiteral("json")},
      {"skillAuthorSaveTask", std::nullopt},
  };
  // Choosing a row closes the sheet, so each round needs a new one, and a new result to wait on.
  for (const auto& [row, word] : rows) {
    result = std::make_shared<std::optional<std::optional<QString>>>();
    sheet = openAuthoring(registry);
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton*>(row), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this]() { return result->has_value(); })) << row;
    EXPECT_EQ(result->value(), word) << row;
  }
  // The row that gives no word leaves this message instead. It is the last in the table, so its
  // message is the last one shown.
  EXPECT_EQ(host.snacks.last(), QStringLiteral("Tap \"Save as Skill\" on a completed task in the Tasks tab."));
}

// The same look every screenshot set goes through: light, dark, Arabic right to left.
TEST_F(SkillSheets, BothSheetsInEveryLook) {
  // Makes pictures for a person to look at and compares nothing; without the target folder in the
  // environment the test is skipped.
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR is not set";
  SkillRegistry registry;
  registry.initialize();
  // Palette, language and direction belong to the whole application, so the palette is remembered
  // here and all three are set back at the end for the tests that follow.
  const QPalette original = QApplication::palette();
  for (const char* look : {"light", "dark", "ar"}) {
    const QString name = QString::fromLatin1(look);
    if (name == u"dark") {
      QPalette dark;
      dark.setColor(QPalette::Window, QColor(0x12, 0x13, 0x16));
      dark.setColor(QPalette::Base, QColor(0x1A, 0x1C, 0x20));
      dark.setColor(QPalette::WindowText, Qt::white);
      dark.setColor(QPalette::Text, Qt::white);
      dark.setColor(QPalette::ButtonText, Qt::white);
      dark.setColor(QPalette::Button, QColor(0x2A, 0x2C, 0x30));
      dark.setColor(QPalette::PlaceholderText, QColor(0x9A, 0x9C, 0xA0));
      QApplication::setPalette(dark);
    } else {
      // Also undoes the dark palette of the round before, so the Arabic pictures are taken in the
      // original colours.
      QApplication::setPalette(original);
    }
    // Arabic comes last because language and direction stay switched until after the loop.
    if (name == u"ar") {
      Localization::instance().apply(QLocale(QStringLiteral("ar")));
      QApplication::setLayoutDirection(Qt::RightToLeft);
    }
    // Created after the look is set, so the widgets are built with that palette, language and
    // direction. They have no parent and are destroyed at the end of the round.
    SkillLaunchSheet launch(countingSkill(), AgentModelTier::skillCapable, nullptr);
    launch.resize(520, 560);
    launch.show();
    // Layout and polishing run through events, so the picture is taken after these have been
    // handled.
    settle();
    launch.grab().save(dir + QStringLiteral("/skill_launch_sheet_") + name + QStringLiteral(".png"));
    SkillAuthoringSheet authoring(registry, nullptr);
    authoring.resize(520, 460);
    authoring.show();
    settle();
    authoring.grab().save(dir + QStringLiteral("/skill_authoring_sheet_") + name + QStringLiteral(".png"));
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::setLayoutDirection(Qt::LeftToRight);
  QApplication::setPalette(original);
}

}  // namespace skill_sheets_test

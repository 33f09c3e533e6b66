// The launch and goal sheets, the folder picker and the approval dialog, on real widgets: the
// tools a launch offers, a launch through the app's runtime over a scripted driver, and each
// answer the dialog can give.

#include "agent_core_support.h"
#include "agents/agent_runtime.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/ui/approval_dialog.h"
#include "agents/ui/scope_picker.h"
#include "agents/ui/task_launch_sheet.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "tools/tool_prefs.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// The tools expected to appear in a launch's list exactly when it has a folder. The tests check
// membership and a few positions, so the order written here carries no meaning.
const QStringList kFileTools{"edit_file",   "apply_patch", "find_files", "grep",         "download_file",
                             "list_dir",    "read_file",   "stat_file",  "extract_text", "write_file",
                             "create_file", "mkdir",       "rename",     "move",         "delete"};

// Searches all the widgets of the application, because sheets and dialogs open as windows of their
// own. A hidden widget of the same name does not count. Null means not on screen yet, so callers
// poll this inside waitUntil.
template <typename W>
W* shown(const char* name) {
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible())
      if (auto* typed = qobject_cast<W*>(w)) return typed;
  return nullptr;
}

// A dispatch that finishes at once with an empty answer. The family test looks at tool names alone
// and never calls a tool.
QCoro::Task<QString> noFamilyTool(QString, ToolArgs) { co_return QString(); }

// A real window on screen for the sheets and dialogs to open over. It is held by value in the
// fixtures, so it outlives TearDown and goes away with the fixture.
struct Window {
  QWidget widget;
  Window() {
    widget.resize(1200, 800);
    widget.show();
  }
};

// The same look every screenshot set goes through: light, dark, Arabic right to left.
template <typename Shoot>
void inEveryLook(Shoot shoot) {
  // Palette, language and layout direction belong to the whole application. The palette is kept
  // here so the end of the loop can put it back.
  const QPalette original = QApplication::palette();
  for (const char* look : {"light", "dark", "ar"}) {
    if (QString::fromLatin1(look) == u"dark") {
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
      // The Arabic look comes through here too, so it is shot in the original colours and not in
      // the dark ones left by the round before it.
      QApplication::setPalette(original);
    }
    if (QString::fromLatin1(look) == u"ar") {
      Localization::instance().apply(QLocale(QStringLiteral("ar")));
      QApplication::setLayoutDirection(Qt::RightToLeft);
    }
    // A failed ASSERT inside the callable leaves the callable, not this loop. The remaining looks
    // still run and the settings below are still restored.
    shoot(QString::fromLatin1(look));
  }
  // Later tests compare English texts, so the language has to be back before any of them runs.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::setLayoutDirection(Qt::LeftToRight);
  QApplication::setPalette(original);
}

// Handling one event can post another, for example a resize that asks for a repaint, so a single
// pass is not enough. The passes are bounded and wait for no time to go by; a result that comes
// later needs waitUntil.
void settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// The tool families and the tool switches are shared by the whole process, so both are reset on
// either side of a test. The temporary home is a member: it exists before SetUp and is removed
// after TearDown, so both resets run while it is in place.
class LaunchTools : public ::testing::Test {
 protected:
  TempHome home;
  void SetUp() override {
    AgentToolRegistry::resetFamiliesForTesting();
    AgentToolPrefs::resetForTesting();
  }
  void TearDown() override {
    AgentToolRegistry::resetFamiliesForTesting();
    AgentToolPrefs::resetForTesting();
  }
};

TEST_F(LaunchTools, OnlyInstalledSwitchedOnToolsAndFileToolsOnlyWithAFolder) {
  // The family names two tools. Other wiki names, such as wiki_write and wiki_pages, are asked for
  // below to show that installing a family brings in no more than it lists.
  AgentToolRegistry::installFamily(QStringLiteral("wiki"), {"wiki_list", "wiki_read"},
                                   AgentToolRegistry::FamilyDispatch(&noFamilyTool));
  corvelle::test::finish(AgentToolPrefs::load());
  // Switched off before the lists are built, so http_post has to be missing from both of them. The
  // end of the test switches it on again.
  corvelle::test::finish(AgentToolPrefs::setEnabled(QStringLiteral("http_post"), false));

  // Being installed does not depend on a folder: read_file is expected here although no folder is
  // involved. The folder rule is applied later, by taskLaunchToolNames.
  const QStringList installed = AgentToolRegistry::installedToolNames();
  for (const char* name : {"read_file", "calculator", "http_get", "wiki_read", "load_tool_details", "send_email"})
    EXPECT_TRUE(installed.contains(QLatin1String(name))) << name;
  for (const char* name : {"app_create", "skill_list", "schedule_check", "notify_user", "kb_search", "wiki_write"})
    EXPECT_FALSE(installed.contains(QLatin1String(name))) << name;

  // The argument says whether the launch has a folder. The two lists are compared with each other
  // below, so both are taken under the same switches.
  const QStringList without = taskLaunchToolNames(false);
  const QStringList with = taskLaunchToolNames(true);
  for (const QString& name : kFileTools) {
    EXPECT_FALSE(without.contains(name)) << name.toStdString();
    EXPECT_TRUE(with.contains(name)) << name.toStdString();
  }
  for (const QStringList& list : {without, with}) {
    for (const char* hidden : {"app_create", "app_list", "skill_create", "schedule_list", "notify_user", "kb_list",
                               "http_post", "wiki_pages"})
      EXPECT_FALSE(list.contains(QLatin1String(hidden))) << hidden;
    EXPECT_TRUE(list.contains(QStringLiteral("wiki_list")));
    // The tool that loads details closes the list with or without a folder, so a tool added to the
    // list belongs before it.
    EXPECT_EQ(list.back(), QStringLiteral("load_tool_details"));
  }
  // The folder's tools at their places: the search ones before the wiki, the plain ones after it.
  EXPECT_LT(with.indexOf("download_file"), with.indexOf("wiki_list"));
  // The folder's tools are not one block. The order checked here is download_file, the wiki tools,
  // list_dir and, further on, delete before calculator.
  EXPECT_GT(with.indexOf("list_dir"), with.indexOf("wiki_read"));
  EXPECT_LT(with.indexOf("delete"), with.indexOf("calculator"));
  // Taking the folder's tools out of the longer list must leave the shorter one, in the same
  // order. That catches both an extra tool slipping in with the folder and a tool that changes
  // place because of it.
  QStringList withoutFiles = with;
  for (const QString& name : kFileTools) withoutFiles.removeAll(name);
  EXPECT_EQ(withoutFiles, without);

  // A tool switched back on returns at its place.
  corvelle::test::finish(AgentToolPrefs::setEnabled(QStringLiteral("http_post"), true));
  const QStringList again = taskLaunchToolNames(false);
  // A tool merely appended on its return would land at the end and fail this. If both names were
  // missing, the indexes would be -1 and 0, so that fails as well.
  EXPECT_EQ(again.indexOf("http_post"), again.indexOf("http_get") + 1);
}

// The sheet over a window: a request, a goal extracted and edited, a folder, a model, and Run
// through the app's runtime over a scripted driver.
class LaunchSheet : public LaunchTools {
 protected:
  Window window;
  // Two layers of optional tell three states apart. The outer one is empty while the sheet is
  // open, the inner one is empty when it closed without a launch, and otherwise the inner one
  // holds the id of the new task. It is shared because the detached coroutine writes it after
  // open() has returned.
  std::shared_ptr<std::optional<std::optional<QString>>> result =
      std::make_shared<std::optional<std::optional<QString>>>();

  void SetUp() override {
    LaunchTools::SetUp();
    auto& runtime = AgentRuntime::instance();
    // The script below calls no tool, so the denying approval and the empty tool answer are there
    // to complete the runtime's setup and play no part in the results.
    runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                      [](QString, nlohmann::ordered_json, std::optional<QString>,
                         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
    // Called for a task's driver with that task's context. The script is a single Finish, so a
    // launched task ends by itself without asking a model.
    runtime.setDriverFactory([](AgentDriverContext context) {
      return std::make_unique<corvelle::test::ScriptedDriver>(
          QList<corvelle::test::ScriptLine>{corvelle::test::Finish{"Done."}}, std::move(context));
    });
    runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
      return std::make_unique<corvelle::test::SmallToolGate>(task, std::move(request), QSet<QString>{});
    });
  }
  void TearDown() override {
    // Closing what a test left open lets the coroutine waiting in open() resume while the window
    // and the runtime setup still exist. Some tests, such as the refused launch, end with the
    // sheet open on purpose.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    settle();
    // The runtime is one instance for the whole process, so the scripted driver and the small gate
    // must not stay behind for the next test.
    AgentRuntime::instance().setDriverFactory({});
    AgentRuntime::instance().setToolGateFactory({});
    LaunchTools::TearDown();
  }

  TaskLaunchConfig config(QList<AgentModelOption> options) {
    TaskLaunchConfig c;
    c.options = std::move(options);
    // Names the second entry of twoModels(), so a sheet that simply selected the first model would
    // be noticed.
    c.initialModelRef = QStringLiteral("cloud:acme/big");
    // Plays the model that turns a request into a goal. A request containing "fail" takes the
    // error path; any other gets the same goal with one criterion and two constraints, which are
    // the numbers the goal sheet is checked against.
    c.extractGoal = [](QString request, QString) -> QCoro::Task<Goal> {
      // Thrown inside a coroutine, so the error is kept in the task and comes out where the task
      // is awaited. Its text has to show up in the sheet's message.
      if (request.contains(QLatin1String("fail"))) throw std::runtime_error("model went away");
      co_return Goal{QStringLiteral("Sum the numbers"),
                     {SuccessCriterion{CustomLlmCheck{QStringLiteral("Does the response give the sum?")}}},
                     {QStringLiteral("response in chat")},
                     {QStringLiteral("be brief"), QStringLiteral("show the working")}};
    };
    // The app's own launch function, so pressing Run goes through AgentRuntime and the scripted
    // driver set in SetUp.
    c.onLaunch = &launchTaskOnRuntime;
    return c;
  }

  static QList<AgentModelOption> twoModels() {
    return {AgentModelOption{"tiny-local", "Tiny", "local", AgentModelTier::agentCapable},
            AgentModelOption{"cloud:acme/big", "Big", "Acme", AgentModelTier::agentCapable}};
  }

  TaskLaunchSheet* open(TaskLaunchConfig c) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine's frame, while captures would stay in this local lambda, which is gone when
    // open() returns and the coroutine is still waiting.
    auto run = [](QWidget* context, TaskLaunchConfig c,
                  std::shared_ptr<std::optional<std::optional<QString>>> out) -> QCoro::Task<> {
      auto showing = showTaskLaunchSheet(context, std::move(c));
      *out = co_await std::move(showing);
    };
    corvelle::platform::detach(run(&window.widget, std::move(c), result), "test launch sheet");
    TaskLaunchSheet* sheet = nullptr;
    // ASSERT needs a function that returns void, so this can only record the failure. The result
    // may be null, and callers have to check it before use.
    EXPECT_TRUE(waitUntil([&sheet]() { return (sheet = shown<TaskLaunchSheet>("agentLaunchSheet")) != nullptr; }));
    return sheet;
  }
};

TEST_F(LaunchSheet, ExtractConfirmPickAFolderAndRunStartsTheTask) {
  QTemporaryDir folder;
  TaskLaunchSheet* sheet = open(config(twoModels()));
  ASSERT_NE(sheet, nullptr);
  auto* run = sheet->findChild<QPushButton*>("agentLaunchRun");
  auto* extract = sheet->findChild<QPushButton*>("agentLaunchExtract");
  auto* models = sheet->findChild<QComboBox*>("agentLaunchModels");
  // The widgets are found by object name. A renamed one gives null, and stopping here avoids using
  // it in the lines below.
  ASSERT_TRUE(run && extract && models);
  // The opener's model is preselected; nothing runs without a goal, and a blank request has none.
  EXPECT_EQ(models->currentIndex(), 1);
  EXPECT_FALSE(run->isEnabled());
  EXPECT_FALSE(extract->isEnabled());
  EXPECT_EQ(sheet->findChild<QLabel*>("agentLaunchGoal")->text(), QStringLiteral("Goal — not extracted yet"));

  // A failed extraction says so and leaves the sheet as it was.
  QTest::keyClicks(sheet->findChild<QPlainTextEdit*>("agentLaunchRequest"), "fail to add 2 and 2");
  QTest::mouseClick(extract, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([sheet]() { return !sheet->busy(); }));
  EXPECT_FALSE(sheet->goal());
  // The search starts at the window and not at the sheet, since the message need not lie inside
  // the sheet's own widget.
  EXPECT_TRUE(waitUntil([sheet]() {
    for (QLabel* label : sheet->window()->findChildren<QLabel*>())
      if (label->text() == QStringLiteral("Goal extraction failed: model went away")) return true;
    return false;
  }));

  auto* request = sheet->findChild<QPlainTextEdit*>("agentLaunchRequest");
  // The spaces around the request are deliberate: the task's title is expected without them at the
  // end of the test.
  request->setPlainText(QStringLiteral("  Add 2 and 2 "));
  QTest::mouseClick(extract, Qt::LeftButton);
  QWidget* goalSheet = nullptr;
  ASSERT_TRUE(waitUntil([&goalSheet]() { return (goalSheet = shown<QWidget>("agentGoalSheet")) != nullptr; }));
  EXPECT_EQ(goalSheet->findChild<QLabel*>("agentGoalCriteria")->text(),
            QStringLiteral("1 success criteria will be used to measure completion."));
  EXPECT_EQ(goalSheet->findChildren<QLabel*>("agentGoalConstraint").size(), 2);
  const QString shots = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!shots.isEmpty()) goalSheet->window()->grab().save(shots + "/agent_goal_sheet_light.png");
  // Replaces the extracted statement before confirming. The goal has to carry the edited text with
  // the outer spaces removed, while the constraints stay as extracted.
  goalSheet->findChild<QPlainTextEdit*>("agentGoalStatement")->setPlainText(QStringLiteral("  Add two numbers  "));
  QTest::mouseClick(goalSheet->findChild<QPushButton*>("agentGoalConfirm"), Qt::LeftButton);
  // Waits for both conditions, since Run is checked next and needs the goal to be set and the
  // sheet to be idle again.
  ASSERT_TRUE(waitUntil([sheet]() { return sheet->goal().has_value() && !sheet->busy(); }));
  EXPECT_EQ(sheet->goal()->statement, QStringLiteral("Add two numbers"));
  EXPECT_EQ(sheet->goal()->constraints, (QStringList{"be brief", "show the working"}));
  EXPECT_EQ(sheet->findChild<QLabel*>("agentLaunchGoal")->text(), QStringLiteral("Goal: Add two numbers"));
  EXPECT_TRUE(run->isEnabled());

  // The folder: chosen through the picker, remembered for the next sheet.
  ScopePicker* picker = sheet->scopePicker();
  // Takes the place of the system's folder chooser, which a test could not operate. The path is
  // copied into the closure, because the picker keeps the closure and calls it later.
  picker->chooseFolder = [path = folder.path()](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
    co_return path;
  };
  EXPECT_EQ(picker->findChild<QPushButton*>("agentScopeChoose")->text(), QStringLiteral("Choose folder"));
  QTest::mouseClick(picker->findChild<QPushButton*>("agentScopeChoose"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([sheet]() { return sheet->scope().has_value(); }));
  EXPECT_EQ(sheet->scope()->allowedRoots(), QStringList{folder.path()});
  EXPECT_EQ(picker->findChild<QPushButton*>("agentScopeChoose")->text(), QStringLiteral("Change folder"));
  // Once the last folder is the chosen one there is nothing to offer, so the shortcut is hidden
  // while the choose button turns into a change button.
  EXPECT_FALSE(picker->findChild<QPushButton*>("agentScopeUseLast")->isVisible());
  EXPECT_EQ(resultOf(ScopePersistence::loadLastPath()), std::optional<QString>(folder.path()));

  QTest::mouseClick(run, Qt::LeftButton);
  // The outer optional fills when the sheet closes after the launch. This goes through the real
  // runtime, so it gets a longer limit than the steps on widgets.
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }, 30000));
  ASSERT_TRUE(result->value().has_value());
  // The task is read back from the runtime by its id, so the checks below cover what was really
  // launched and not what the sheet displayed.
  const auto task = AgentRuntime::instance().loadTask(*result->value());
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->modelRef, QStringLiteral("cloud:acme/big"));
  EXPECT_EQ(task->title, QStringLiteral("Add 2 and 2"));
  EXPECT_EQ(task->goal.statement, QStringLiteral("Add two numbers"));
  EXPECT_EQ(FsScope::fromJson(task->scope).allowedRoots(), QStringList{folder.path()});
  EXPECT_TRUE(task->toolAllowlist.contains(QStringLiteral("write_file")));
  // The full list is compared, including its order: a sheet with a folder must grant what
  // taskLaunchToolNames gives for one.
  EXPECT_EQ(task->toolAllowlist, taskLaunchToolNames(true));
  // The task may still be running when the sheet closes. It has to end before TearDown takes the
  // driver factory away and the temporary home is removed.
  EXPECT_TRUE(waitUntil([&]() { return !AgentRuntime::instance().isActive(task->id); }, 30000));
}

TEST_F(LaunchSheet, NoModelsNoRunAndALastFolderIsOffered) {
  QTemporaryDir folder;
  // Stored before the sheet opens, as if an earlier run had left it, so the picker finds it when
  // it starts.
  corvelle::test::finish(ScopePersistence::saveLastPath(folder.path()));
  TaskLaunchConfig c = config({});
  // With a goal in place, the empty model list is what keeps Run disabled. The refused launch test
  // gives the same goal with models, and there Run is enabled.
  c.initialGoal = Goal{QStringLiteral("Sum"), {}, {}, {}};
  TaskLaunchSheet* sheet = open(std::move(c));
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(sheet->findChild<QLabel*>("agentLaunchNoModels"), nullptr);
  EXPECT_EQ(sheet->findChild<QComboBox*>("agentLaunchModels"), nullptr);
  EXPECT_FALSE(sheet->findChild<QPushButton*>("agentLaunchRun")->isEnabled());
  // After a fresh start the stored folder is one click away, without the chooser.
  auto* useLast = sheet->scopePicker()->findChild<QPushButton*>("agentScopeUseLast");
  // The button is polled because the stored path does not have to be there at the moment the sheet
  // appears.
  ASSERT_TRUE(waitUntil([useLast]() { return useLast->isVisible(); }));
  EXPECT_EQ(useLast->text(), QStringLiteral("Use last: ") + QDir(folder.path()).dirName());
  // Using the last folder must not open the chooser, so a call to it is recorded as a failure. The
  // empty answer would also leave the scope unset.
  sheet->scopePicker()->chooseFolder = [](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
    ADD_FAILURE() << "the chooser opened";
    co_return std::nullopt;
  };
  QTest::mouseClick(useLast, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([sheet]() { return sheet->scope().has_value(); }));
  EXPECT_EQ(sheet->scope()->allowedRoots(), QStringList{folder.path()});
  EXPECT_FALSE(useLast->isVisible());
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));
  // The outer value says the sheet has closed, the inner one that no task was launched.
  EXPECT_FALSE(result->value().has_value());
}

// A re-run starts on the task's own model while it is offered, else on the current one.
TEST(LaunchModel, ARerunStartsOnItsOwnModelWhileItIsOffered) {
  const QList<AgentModelOption> options{
      AgentModelOption{"cloud:acme/big", "Big", "Acme", AgentModelTier::agentCapable},
      AgentModelOption{"cloud:acme/small", "Small", "Acme", AgentModelTier::agentCapable}};
  struct Case {
    const char* wanted;
    const char* starts;
  };
  // The second model is neither the first option nor the current one, so getting it back shows
  // that the wanted reference was followed. "cloud:gone/old" is in no option and falls back to
  // "cloud:acme/big".
  for (const Case& c : {Case{"cloud:acme/small", "cloud:acme/small"}, Case{"cloud:gone/old", "cloud:acme/big"},
                        Case{"", "cloud:acme/big"}}) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(launchInitialModelRef(options, "cloud:acme/big", QString::fromLatin1(c.wanted)),
              QString::fromLatin1(c.starts));
  }
}

// The opener the tasks screen calls for a re-run: the models the app offers, the old goal, and
// Escape leaves.
TEST_F(LaunchSheet, TheRerunOpenerStartsFromTheOldGoal) {
  // The model manager is shared by the process, and this opener gathers its models from the app
  // and not from config(). It is reset before and after, so local models known to other tests do
  // not change the choice.
  LocalModelManager::instance().resetForTesting();
  auto run = [](QWidget* context, std::shared_ptr<std::optional<std::optional<QString>>> out) -> QCoro::Task<> {
    auto showing = runTaskLaunchSheet(context, TaskLaunchPrefill{"Sum again", Goal{"Sum", {}, {}, {}}, std::nullopt});
    *out = co_await std::move(showing);
  };
  corvelle::platform::detach(run(&window.widget, result), "test launch sheet");
  TaskLaunchSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&sheet]() { return (sheet = shown<TaskLaunchSheet>("agentLaunchSheet")) != nullptr; }, 30000));
  // A fresh home offers the app's own cloud model; nothing is sent, as Run is never pressed.
  auto* models = sheet->findChild<QComboBox*>("agentLaunchModels");
  ASSERT_NE(models, nullptr);
  // The combo box keeps the model's reference as item data. Checking just the prefix leaves the
  // app free to change which cloud model it offers.
  EXPECT_TRUE(models->currentData().toString().startsWith(QLatin1String("cloud:")))
      << models->currentText().toStdString();
  // A re-run starts from the old request and goal, ready to run.
  EXPECT_EQ(sheet->findChild<QPlainTextEdit*>("agentLaunchRequest")->toPlainText(), QStringLiteral("Sum again"));
  // Enabled at once because the goal came with the prefill, with no extraction in between.
  EXPECT_TRUE(sheet->findChild<QPushButton*>("agentLaunchRun")->isEnabled());
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));
  EXPECT_FALSE(result->value().has_value());
  LocalModelManager::instance().resetForTesting();
}

TEST_F(LaunchSheet, ARefusedLaunchKeepsTheSheetOpenAndSaysWhy) {
  TaskLaunchConfig c = config(twoModels());
  c.initialGoal = Goal{QStringLiteral("Sum"), {}, {}, {}};
  c.onLaunch = [](TaskLaunchRequest) -> QCoro::Task<QString> {
    // The co_return after this throw is never reached, but it is what makes the lambda a
    // coroutine. Without it the exception would leave the call itself instead of arriving through
    // the awaited task. The decision lists the model's own tier first and the needed one second,
    // as the message does.
    throw AgentLaunchRejected(TierGateDecision{false, AgentModelTier::skillCapable, AgentModelTier::agentCapable});
    co_return QString();
  };
  TaskLaunchSheet* sheet = open(std::move(c));
  ASSERT_NE(sheet, nullptr);
  auto* run = sheet->findChild<QPushButton*>("agentLaunchRun");
  ASSERT_TRUE(run->isEnabled());
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([sheet]() {
    for (QLabel* label : sheet->window()->findChildren<QLabel*>())
      if (label->text() == QStringLiteral("Model tier too low: skillCapable (needs agentCapable)")) return true;
    return false;
  }));
  EXPECT_TRUE(sheet->isVisible());
  // The opener is still waiting on the sheet, so not even the outer value is set. TearDown closes
  // the sheet.
  EXPECT_FALSE(result->has_value());
}

TEST_F(LaunchSheet, Screenshots) {
  const QString shots = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "CORVELLE_SCREENSHOT_DIR not set";
  QTemporaryDir folder;
  inEveryLook([&](const QString& look) {
    TaskLaunchConfig c = config(twoModels());
    c.initialRequest = QStringLiteral("Summarise the quarterly reports in my folder and write a short overview");
    c.initialGoal = Goal{QStringLiteral("Summarise the quarterly reports into overview.md"), {}, {}, {}};
    // The nested folder is not created. A long path is wanted here to see how the picker lays it
    // out.
    c.initialScope = FsScope({folder.path() + QStringLiteral("/Documents/Work/Reports/2026/Quarterly")});
    TaskLaunchSheet* sheet = open(std::move(c));
    ASSERT_NE(sheet, nullptr);
    settle();
    sheet->window()->grab().save(shots + QStringLiteral("/agent_launch_sheet_%1.png").arg(look));
    auto confirming = showGoalConfirmSheet(
        sheet, Goal{QStringLiteral("Summarise the quarterly reports"),
                    {SuccessCriterion{FileExists{"overview.md"}}, SuccessCriterion{CustomLlmCheck{"Does it?"}}},
                    {},
                    {QStringLiteral("keep it under a page"), QStringLiteral("cite each report")}});
    // The task is passed as a parameter and so moves into the coroutine's frame, where it lives on
    // after this statement. Captured by the temporary lambda it would be destroyed at the
    // semicolon.
    corvelle::platform::detach(
        [](QCoro::Task<std::optional<Goal>> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(confirming)),
        "test goal sheet");
    QWidget* goalSheet = nullptr;
    ASSERT_TRUE(waitUntil([&goalSheet]() { return (goalSheet = shown<QWidget>("agentGoalSheet")) != nullptr; }));
    settle();
    goalSheet->window()->grab().save(shots + QStringLiteral("/agent_goal_sheet_%1.png").arg(look));
    // The goal sheet lies over the launch sheet, so it is closed first. Both must be gone before
    // the next look, since shown() finds a sheet by name and could return the old one.
    qobject_cast<QDialog*>(goalSheet->window())->reject();
    settle();
    qobject_cast<QDialog*>(sheet->window())->reject();
    ASSERT_TRUE(waitUntil([this]() { return result->has_value(); }));
    // Emptied for the next look. A value left from this round would let the next wait succeed
    // before its sheet had closed.
    result->reset();
  });
}

// The question itself: its text, every way out, and a long argument.
class ApprovalDialog : public ::testing::Test {
 protected:
  TempHome home;
  Window window;

  // Opens the dialog without waiting for the answer and returns it while it is up, or null if it
  // never showed. The outcome reaches "out" once the test has answered, so a fresh "out" is needed
  // for each question.
  QDialog* ask(const ToolCall& call, const QString& reason, std::shared_ptr<std::optional<ApprovalOutcome>> out) {
    auto run = [](QWidget* context, ToolCall call, QString reason,
                  std::shared_ptr<std::optional<ApprovalOutcome>> out) -> QCoro::Task<> {
      auto asking = showApprovalDialog(context, std::move(call), std::move(reason));
      *out = co_await std::move(asking);
    };
    corvelle::platform::detach(run(&window.widget, call, reason, out), "test approval");
    QDialog* dialog = nullptr;
    EXPECT_TRUE(waitUntil([&dialog]() { return (dialog = shown<QDialog>("agentApprovalDialog")) != nullptr; }));
    return dialog;
  }
  static QString text(QDialog* dialog) { return dialog->findChild<QTextEdit*>("agentApprovalText")->toPlainText(); }
};

TEST_F(ApprovalDialog, EachAnswerClosingAndNoWindow) {
  // The content is given before the path on purpose: the dialog is expected to show the path, the
  // target of the call, first.
  const ToolCall call{"c1", "write_file", ToolArgs{{"content", "hello"}, {"path", "/home/me/notes.txt"}}};
  struct Case {
    const char* how;  // a button's name, "close", "Escape" or "Return"
    ApprovalOutcome answer;
  };
  // Closing the window, Escape and Return all have to deny. Return does so because Deny is the
  // dialog's default button, so a key pressed by habit grants nothing.
  for (const Case& c : {Case{"agentApprovalAllow", ApprovalOutcome::allowOnce},
                        Case{"agentApprovalAllowAll", ApprovalOutcome::allowAllInTask},
                        Case{"agentApprovalAlwaysAllow", ApprovalOutcome::allowAlways},
                        Case{"agentApprovalDeny", ApprovalOutcome::deny}, Case{"close", ApprovalOutcome::deny},
                        Case{"Escape", ApprovalOutcome::deny}, Case{"Return", ApprovalOutcome::deny}}) {
    SCOPED_TRACE(c.how);
    auto out = std::make_shared<std::optional<ApprovalOutcome>>();
    QDialog* dialog = ask(call, QStringLiteral("Overwrites existing data."), out);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text(dialog), QStringLiteral("Overwrites existing data.\nTool: write_file\n"
                                           "Args: {path: /home/me/notes.txt, content: hello}"));
    EXPECT_EQ(dialog->findChild<QLabel*>("agentApprovalNote")->text(),
              QStringLiteral("Won't ask again for write_file. Undo in Settings → Tools."));
    const QString how = QString::fromLatin1(c.how);
    if (how == u"close")
      dialog->close();
    else if (how == u"Escape")
      QTest::keyClick(dialog, Qt::Key_Escape);
    else if (how == u"Return")
      QTest::keyClick(dialog, Qt::Key_Return);
    else
      QTest::mouseClick(dialog->findChild<QPushButton*>(c.how), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([out]() { return out->has_value(); }));
    EXPECT_EQ(**out, c.answer);
  }
  // The window it asks over goes away: a denial, never a wait.
  {
    auto out = std::make_shared<std::optional<ApprovalOutcome>>();
    // A plain pointer without a parent, because the test itself deletes this window while the
    // question is still open.
    auto* owner = new QWidget();
    owner->resize(600, 400);
    owner->show();
    auto run = [](QWidget* context, ToolCall call, std::shared_ptr<std::optional<ApprovalOutcome>> o) -> QCoro::Task<> {
      auto asking = showApprovalDialog(context, std::move(call), QString());
      *o = co_await std::move(asking);
    };
    corvelle::platform::detach(run(owner, call, out), "test approval");
    ASSERT_TRUE(waitUntil([]() { return shown<QDialog>("agentApprovalDialog") != nullptr; }));
    // Takes the dialog away without a button having been pressed. The waiting coroutine still has
    // to resume, otherwise the task that asked would hang.
    delete owner;
    ASSERT_TRUE(waitUntil([out]() { return out->has_value(); }));
    EXPECT_EQ(**out, ApprovalOutcome::deny);
  }
  // With no window to ask over, the answer comes without a dialog, so nobody has to click for this
  // to finish.
  EXPECT_EQ(resultOf(showApprovalDialog(nullptr, call, QString())), ApprovalOutcome::deny);
}

TEST_F(ApprovalDialog, ArgumentsAreShownBoundedTargetFirstAndWithoutHiddenDirection) {
  struct Case {
    const char* name;
    ToolArgs arguments;
    QString shown;
  };
  // The target, whether path, url or to, moves to the front and the rest keep their order: body,
  // url, n becomes url, body, n. An empty object and a null value both read "{}". The direction
  // control is written out as a code, since acting as itself it would make "txt.exe" read
  // backwards as "exe.txt".
  const QList<Case> cases = {
      {"no arguments", ToolArgs::object(), "{}"},
      {"no arguments at all", ToolArgs(), "{}"},
      {"an address first", ToolArgs{{"body", "x=1"}, {"url", "https://example.org/a"}, {"n", 2}},
       "{url: https://example.org/a, body: x=1, n: 2}"},
      {"a recipient list", ToolArgs{{"subject", "Hi"}, {"to", {"a@example.org", "b@example.org"}}},
       "{to: [\"a@example.org\",\"b@example.org\"], subject: Hi}"},
      {"a direction control", ToolArgs{{"path", "/tmp/a\u202Etxt.exe"}}, "{path: /tmp/a<U+202E>txt.exe}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approvalArgumentsHead(c.arguments), c.shown);
  }

  // A 5 MB body: the path in full, then a head of the content, cut.
  const std::string path = "/home/me/Documents/University/2026/Final submission/thesis.docx";
  // 5 * 1024 * 1024 is 5,242,880 characters, far above the limit, so the content has to be cut
  // while the short path stays whole.
  const ToolArgs write{{"content", std::string(5 * 1024 * 1024, 'x')}, {"path", path}};
  const QString head = approvalArgumentsHead(write);
  EXPECT_TRUE(
      head.startsWith(QStringLiteral("{path: ") + QString::fromStdString(path) + QStringLiteral(", content: x")));
  // The one extra character is the ellipsis that marks the cut. The lower bound below makes sure
  // the head uses nearly all of its room and is not cut much too early.
  EXPECT_LE(head.size(), kApprovalArgumentsHeadChars + 1);
  EXPECT_GE(head.size(), kApprovalArgumentsHeadChars - 10);
  EXPECT_TRUE(head.endsWith(QChar(0x2026)));
  // A multi-byte text cut mid-way stays whole characters.
  const QString cut = approvalArgumentsHead(
      ToolArgs{{"content", std::string(3000, 'a') + "\xF0\x9F\x98\x80" + std::string(3000, 'b')}}, 3005);
  // The replacement character would appear if the UTF-8 bytes were cut inside a character and then
  // decoded.
  EXPECT_FALSE(cut.contains(QChar(QChar::ReplacementCharacter)));

  auto out = std::make_shared<std::optional<ApprovalOutcome>>();
  QDialog* dialog = ask(ToolCall{"c2", "write_file", write}, QStringLiteral("Overwrites existing data."), out);
  ASSERT_NE(dialog, nullptr);
  // The extra 200 characters leave room for the reason, the tool's name and the labels around the
  // arguments.
  EXPECT_LT(text(dialog).size(), kApprovalArgumentsHeadChars + 200);
  // The answers stay in sight however long the arguments are.
  for (const char* name :
       {"agentApprovalAllow", "agentApprovalAlwaysAllow", "agentApprovalDeny", "agentApprovalAllowAll"}) {
    auto* button = dialog->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible()) << name;
    // A widget's geometry is given in its parent's coordinates, so this comparison holds while the
    // buttons are direct children of the dialog.
    EXPECT_TRUE(dialog->rect().contains(button->geometry())) << name;
  }
  EXPECT_TRUE(dialog->findChild<QPushButton*>("agentApprovalDeny")->isDefault());
  // Closed before the screenshots, so that shown() finds the new dialog there and not this one.
  dialog->reject();
  ASSERT_TRUE(waitUntil([out]() { return out->has_value(); }));

  const QString shots = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (shots.isEmpty()) return;
  inEveryLook([&](const QString& look) {
    auto answer = std::make_shared<std::optional<ApprovalOutcome>>();
    QDialog* d = ask(ToolCall{"c3", "write_file", write}, QStringLiteral("Overwrites existing data."), answer);
    ASSERT_NE(d, nullptr);
    settle();
    d->grab().save(shots + QStringLiteral("/agent_approval_write_%1.png").arg(look));
    d->reject();
    ASSERT_TRUE(waitUntil([answer]() { return answer->has_value(); }));
  });
}

}  // namespace

namespace {

// A task on the app's runtime with the real tool gate overwrites a real file only when the
// person allows it in the dialog; a denial leaves the file as it was.
TEST_F(ApprovalDialog, AnOverwriteOnTheRealRuntimeRunsOnlyWhenAllowed) {
  QTemporaryDir folder;
  const QString path = QDir(folder.path()).filePath("notes.txt");
  auto& runtime = AgentRuntime::instance();
  QWidget* context = &window.widget;
  runtime.configure(
      [context](QString taskId, int index) -> QCoro::Task<ApprovalOutcome> {
        // The callback gets just a task id and an index. The call and the reason to show are
        // looked up from them, and if nothing is pending the answer is a denial without a dialog.
        const auto pending = AgentRuntime::instance().pendingApprovalFor(taskId, index);
        if (!pending) co_return ApprovalOutcome::deny;
        auto asking = showApprovalDialog(context, pending->call, pending->reason);
        co_return co_await std::move(asking);
      },
      [](QString, nlohmann::ordered_json, std::optional<QString>,
         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
  // The tool callback passed to configure() writes nothing, so the real write_file has to come
  // from this step, which follows it.
  AgentToolRegistry::install(runtime);
  const ToolArgs overwrite{{"content", "new text"}, {"ifExists", "overwrite"}, {"path", path.toStdString()}};
  // The arguments are copied into the factory because it builds a new driver for both launches
  // below. The script is the same either way; the file differs only through the answer in the
  // dialog.
  runtime.setDriverFactory([overwrite](AgentDriverContext driver) {
    return std::make_unique<corvelle::test::ScriptedDriver>(
        QList<corvelle::test::ScriptLine>{corvelle::test::CallTool{"write_file", overwrite},
                                          corvelle::test::Finish{"Done."}},
        std::move(driver));
  });
  // A file that cannot be opened reads as a null string, which matches neither expected text, so a
  // deleted file fails the check.
  auto readBack = [&path]() {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  };
  // The denial goes first, on a file that no allowed write has touched yet. The old text is
  // written again before each launch, so the second round does not depend on the first.
  for (const char* button : {"agentApprovalDeny", "agentApprovalAllow"}) {
    SCOPED_TRACE(button);
    {
      // The inner block closes the file, which flushes the text to disk before the task looks at
      // it.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write("old text");
    }
    // The launch gives the task the folder as its scope and write_file as its one tool. It returns
    // while the task goes on, which then stops at the question.
    const AgentTask task = resultOf(runtime.launchAdHoc(Goal{"Rewrite", {}, {}, {}}, "some-model", "Rewrite my notes",
                                                        FsScope({folder.path()}).toJson(), {"write_file"}));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&dialog]() { return (dialog = shown<QDialog>("agentApprovalDialog")) != nullptr; }, 30000));
    EXPECT_TRUE(
        text(dialog).startsWith(QStringLiteral("Overwrites existing data.\nTool: write_file\nArgs: {path: ") + path))
        << text(dialog).toStdString();
    QTest::mouseClick(dialog->findChild<QPushButton*>(button), Qt::LeftButton);
    // The write happens after the click, so the file and the steps are read once the task is no
    // longer active.
    ASSERT_TRUE(waitUntil([&]() { return !runtime.isActive(task.id); }, 30000));
    const bool allowed = QString::fromLatin1(button) == u"agentApprovalAllow";
    EXPECT_EQ(readBack(), allowed ? QStringLiteral("new text") : QStringLiteral("old text"));
    QString observed;
    // Keeps the error of the last observation. An allowed write has none and gives an empty
    // string; a denied one is reported back to the task as "Denied by user."
    for (const auto& step : runtime.persistence().loadSteps(task.id))
      if (const auto* o = step.as<ObservationStep>()) observed = o->result.error.value_or(QString());
    EXPECT_EQ(observed, allowed ? QString() : QStringLiteral("Denied by user."));
  }
  // Other tests share this runtime, so the writing script must not stay installed.
  runtime.setToolGateFactory({});
  runtime.setDriverFactory({});
}

}  // namespace

// The agent runtime as start-up wires it: a task an earlier process left running is
// interrupted by the time the main screen is up, a launch's goal keeps only the file checks
// its folders allow, and an approval is what the person chose in the dialog, never given unasked.

#include "startup/agent_wiring.h"
#include "agent_core_support.h"
#include "agents/agent_runtime.h"
#include "agents/drivers/react_driver.h"
#include "agents/task_persistence.h"
#include "agents/tools/fs_scope.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_store_testing.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "startup/auth_gate.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <variant>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;
using ordered_json = nlohmann::ordered_json;

namespace {

// Tells the check of the answer by a model from the other kinds of criterion, such as FileExists,
// by the type held in the variant.
bool isAnswerCheck(const SuccessCriterion& c) { return std::holds_alternative<CustomLlmCheck>(c.kind); }

// The app started on the current home, its load run to the end.
struct AgentApp {
  std::unique_ptr<AuthGate> gate;
  // Needs a TempHome made before it, since preferences and stored tasks are read from the current
  // home. The preferences are set before the gate is created, because the gate decides from them
  // what to open. Returns after the load report is there and the model manager is ready.
  AgentApp() {
    resetSessionForTesting();
    resetChatStoresForTesting();
    LocalModelManager::instance().resetForTesting();
    session().sharedPrefs = &corvelle::platform::Preferences::instance();
    // Past the welcome flow: the app opens its main screen.
    corvelle::platform::Preferences::instance().setBool(QStringLiteral("welcomeFinished"), true);
    gate = std::make_unique<AuthGate>();
    gate->resize(1200, 800);
    gate->show();
    EXPECT_TRUE(waitUntil([this]() { return gate->loadReport().has_value(); }, 30000));
    EXPECT_TRUE(waitUntil([]() { return LocalModelManager::instance().isInitialized(); }));
  }
  ~AgentApp() {
    // The gate and its widgets go first, while the stores, the model manager and the session they
    // may use are still in place.
    gate.reset();
    resetChatStoresForTesting();
    LocalModelManager::instance().resetForTesting();
    resetSessionForTesting();
  }
};

// Returns the visible approval dialog or null. The first pass covers dialogs that are windows of
// their own, and the second finds one embedded in another widget, which topLevelWidgets does not
// list.
QDialog* openApprovalDialog() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == "agentApprovalDialog" && d->isVisible()) return d;
  for (auto* d : QApplication::allWidgets())
    if (d->objectName() == "agentApprovalDialog" && d->isVisible()) return qobject_cast<QDialog*>(d);
  return nullptr;
}

// A task on the app's runtime whose one calculator call needs approval; its status once settled.
AgentTask runAskingTask(const std::function<void(QDialog*)>& answer) {
  auto& runtime = AgentRuntime::instance();
  // The launch returns the task before it is finished. The task then stops at its calculator call
  // until the dialog below is answered.
  const AgentTask task = corvelle::test::resultOf(
      runtime.launchAdHoc(Goal{"Add", {}, {}, {}}, "some-model", "Add two and two", emptyScopeJson(), {"calculator"}));
  QDialog* dialog = nullptr;
  // The condition also stores the dialog it finds, so the same pointer is used after the wait.
  // After a timeout it stays null, and the checks and the answer are skipped.
  EXPECT_TRUE(waitUntil([&dialog]() { return (dialog = openApprovalDialog()) != nullptr; }, 30000));
  if (dialog) {
    auto* text = dialog->findChild<QTextEdit*>("agentApprovalText");
    EXPECT_EQ(text ? text->toPlainText() : QString(),
              "Approval required for calculator\nTool: calculator\nArgs: {expression: 2+2}");
    // Deny, never an Allow, is what Enter presses.
    auto* deny = dialog->findChild<QPushButton*>("agentApprovalDeny");
    // The default button is the one Enter presses, so a careless key press cannot grant anything.
    // The three Allow buttons are checked for the opposite.
    EXPECT_TRUE(deny && deny->isDefault());
    for (const char* allow : {"agentApprovalAllow", "agentApprovalAllowAll", "agentApprovalAlwaysAllow"}) {
      auto* button = dialog->findChild<QPushButton*>(allow);
      EXPECT_TRUE(button && !button->isDefault()) << allow;
    }
    // The caller decides how the dialog is answered. Without an answer the task would stay active
    // and the wait below would run out.
    answer(dialog);
  }
  EXPECT_TRUE(waitUntil([&]() { return !runtime.isActive(task.id); }, 30000));
  // The stored task carries the final status. The copy from the launch is older and serves just as
  // a fallback when nothing can be loaded.
  return runtime.loadTask(task.id).value_or(task);
}

TEST(AgentWiring, ATaskLeftRunningIsInterruptedWhenTheMainScreenIsUp) {
  TempHome home;
  {
    // Plays the earlier process: it writes two tasks straight to the store, which is closed again
    // at the end of the block, before the app starts.
    TaskPersistence store;
    AgentTask left = AgentTask::adHoc("left", "Sum", Goal{"Sum", {}, {}, {}}, std::nullopt, emptyScopeJson(),
                                      {"calculator"}, "tiny");
    store.saveTask(left.copyWith(AgentTaskChanges{.status = TaskStatus::running}));
    // A finished task is the counterpart: start-up may change the status of a running task, but
    // this one has to stay done.
    AgentTask finished = AgentTask::adHoc("finished", "Old", Goal{"Old", {}, {}, {}}, std::nullopt, emptyScopeJson(),
                                          {"calculator"}, "tiny");
    store.saveTask(finished.copyWith(AgentTaskChanges{.status = TaskStatus::done}));
  }

  // The constructor runs the whole start-up load, so the interrupted status must already be there
  // when it returns.
  AgentApp app;
  ASSERT_TRUE(app.gate->loadReport().has_value());
  EXPECT_NE(app.gate->mainScreen(), nullptr);
  // The load report names the steps that failed. Without this check a failed recovery of the tasks
  // would show up just as a wrong status below.
  EXPECT_FALSE(app.gate->loadReport()->failed.contains(QStringLiteral("agent tasks")));
  auto& runtime = AgentRuntime::instance();
  EXPECT_EQ(runtime.loadTask("left")->status, TaskStatus::interrupted);
  EXPECT_EQ(runtime.loadTask("finished")->status, TaskStatus::done);
}

TEST(AgentWiring, AGoalKeepsTheFileChecksItsFoldersAllow) {
  QTemporaryDir granted;
  QTemporaryDir elsewhere;
  const ordered_json scope = FsScope({granted.path()}).toJson();
  // Neither report.md is created, so the decision rests on the path and the scope and not on
  // whether the file exists.
  const QString inside = QDir(granted.path()).filePath("report.md");
  const QString outside = QDir(elsewhere.path()).filePath("report.md");
  struct Case {
    const char* name;
    QList<SuccessCriterion> criteria;
    ordered_json scope;
    bool keptAsIs;  // else the answer check alone
  };
  // Just the path inside the granted folder keeps its check. A path starting with ~, an empty
  // scope and a scope whose allowedRoots is a number all lose it, so a scope that cannot be read
  // grants nothing. A goal without criteria also gets the answer check.
  const QList<Case> cases = {
      {"inside the granted folder", {SuccessCriterion{FileExists{inside}}}, scope, true},
      {"outside it", {SuccessCriterion{FileExists{outside}}}, scope, false},
      {"a path from the home folder sign", {SuccessCriterion{FileExists{"~/report.md"}}}, scope, false},
      {"no folder granted", {SuccessCriterion{FileExists{inside}}}, emptyScopeJson(), false},
      {"a scope that cannot be read", {SuccessCriterion{FileExists{inside}}}, ordered_json{{"allowedRoots", 3}}, false},
      {"no criteria at all", {}, scope, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Goal goal{"Write the report", c.criteria, {"report.md"}, {"be brief"}};
    const Goal narrowed = narrowAgentGoal(goal, c.scope, "write the report");
    if (c.keptAsIs) {
      // Comparing the JSON covers the whole goal, so nothing else may change when the criteria are
      // kept.
      EXPECT_EQ(narrowed.toJson(), goal.toJson());
      continue;
    }
    // A dropped file check is replaced, so the goal still has one criterion to be judged by.
    // Statement, deliverables and constraints pass through unchanged.
    ASSERT_EQ(narrowed.criteria.size(), 1);
    EXPECT_TRUE(isAnswerCheck(narrowed.criteria[0]));
    EXPECT_EQ(narrowed.statement, goal.statement);
    EXPECT_EQ(narrowed.deliverables, goal.deliverables);
    EXPECT_EQ(narrowed.constraints, goal.constraints);
  }
}

TEST(AgentWiring, TheApprovalDialogAnswersWhatThePersonChose) {
  // The home comes first and the app later, because the first question is put while no window of
  // the app exists.
  TempHome home;
  // Without the app's window nobody can be asked.
  EXPECT_EQ(corvelle::test::resultOf(agentApprovalPresenter()("none", 0)), ApprovalOutcome::deny);

  AgentApp app;
  auto& runtime = AgentRuntime::instance();
  // Nothing pending: no dialog, a denial.
  EXPECT_EQ(corvelle::test::resultOf(agentApprovalPresenter()("none", 0)), ApprovalOutcome::deny);
  // An unknown task id must not leave an empty dialog behind, which later checks could take for a
  // real question.
  EXPECT_EQ(openApprovalDialog(), nullptr);

  // The script makes one call and then finishes, so a task asks once and can end as done whatever
  // the answer is.
  runtime.setDriverFactory([](AgentDriverContext context) {
    return std::make_unique<corvelle::test::ScriptedDriver>(
        QList<corvelle::test::ScriptLine>{corvelle::test::CallTool{"calculator", ToolArgs{{"expression", "2+2"}}},
                                          corvelle::test::Finish{"Done."}},
        std::move(context));
  });
  // The gate records the answer each approval brought back.
  auto answers = std::make_shared<QList<ApprovalOutcome>>();
  // The list is shared by pointer because the runtime keeps the factory, which may live longer
  // than this function's variables if an ASSERT ends the test early.
  runtime.setToolGateFactory([answers](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
    // Passes the question on to the real presenter, notes the answer and returns it unchanged, so
    // the gate acts on what the dialog gave.
    auto recording = [answers, request](ToolCall call, QString reason) -> QCoro::Task<ApprovalOutcome> {
      auto asking = request(std::move(call), std::move(reason));
      const ApprovalOutcome answer = co_await std::move(asking);
      answers->append(answer);
      co_return answer;
    };
    return std::make_unique<corvelle::test::SmallToolGate>(task, recording, QSet<QString>{"calculator"});
  });
  // Returns the first observation's result, or its error when the call failed. An empty text means
  // that no observation was stored.
  auto observation = [](const AgentTask& task) {
    for (const auto& step : AgentRuntime::instance().persistence().loadSteps(task.id))
      if (const auto* o = step.as<ObservationStep>())
        return o->result.success ? o->result.result : o->result.error.value_or(QString());
    return QString();
  };

  struct Case {
    const char* button;  // none: the dialog is closed; "Return": the Enter key pressed
    ApprovalOutcome answer;
  };
  // Each case launches a new task and expects a dialog again, also after allowAllInTask and
  // allowAlways. Closing the dialog and pressing Enter both have to count as a denial.
  for (const Case& c : {Case{"agentApprovalAllow", ApprovalOutcome::allowOnce},
                        Case{"agentApprovalAllowAll", ApprovalOutcome::allowAllInTask},
                        Case{"agentApprovalAlwaysAllow", ApprovalOutcome::allowAlways},
                        Case{"agentApprovalDeny", ApprovalOutcome::deny}, Case{nullptr, ApprovalOutcome::deny},
                        Case{"Return", ApprovalOutcome::deny}}) {
    SCOPED_TRACE(c.button ? c.button : "closed");
    const AgentTask task = runAskingTask([&c](QDialog* d) {
      if (!c.button) return d->reject();
      if (QString::fromLatin1(c.button) == u"Return") return QTest::keyClick(d, Qt::Key_Return);
      auto* button = d->findChild<QPushButton*>(c.button);
      // An ASSERT inside the lambda leaves just the lambda. The dialog would then stay unanswered
      // and the task's wait would run out.
      ASSERT_NE(button, nullptr);
      QTest::mouseClick(button, Qt::LeftButton);
    });
    ASSERT_FALSE(answers->isEmpty());
    // Taking the answer out leaves the list empty, so the check above proves in the next turn that
    // a new answer has come.
    EXPECT_EQ(answers->takeLast(), c.answer);
    // A denial ends the call and not the task: the script goes on to its Finish line, and the task
    // is done in all six cases.
    EXPECT_EQ(task.status, TaskStatus::done);
    if (c.answer == ApprovalOutcome::deny)
      EXPECT_EQ(observation(task), QStringLiteral("Denied by user."));
    else
      EXPECT_EQ(observation(task), QStringLiteral("Result: 4"));
  }

  // How the question looks, light, dark and in Arabic, for a long write the model wrote
  // content-first (CORVELLE_SCREENSHOT_DIR). The path leads, the content is cut.
  const QString shots = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!shots.isEmpty()) {
    const ToolArgs write{{"content", std::string(3000, 'x')},
                         {"path", "/home/me/Documents/University/2026/Final submission/thesis.docx"}};
    // This script has no Finish line, as just the question matters here. The task needs to become
    // inactive again, with no particular status.
    runtime.setDriverFactory([write](AgentDriverContext context) {
      return std::make_unique<corvelle::test::ScriptedDriver>(
          QList<corvelle::test::ScriptLine>{corvelle::test::CallTool{"calculator", write}}, std::move(context));
    });
    // The palette belongs to the whole application, so the original is kept for the light and
    // Arabic looks and for the end.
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
        QApplication::setPalette(dark);
      } else {
        QApplication::setPalette(original);
      }
      // Arabic is the last look, so language and direction are not switched back within the loop
      // but after it.
      if (QString::fromLatin1(look) == u"ar") {
        Localization::instance().apply(QLocale(QStringLiteral("ar")));
        QApplication::setLayoutDirection(Qt::RightToLeft);
      }
      const AgentTask task = corvelle::test::resultOf(runtime.launchAdHoc(
          Goal{"Write", {}, {}, {}}, "some-model", "Write the thesis", emptyScopeJson(), {"calculator"}));
      QDialog* dialog = nullptr;
      ASSERT_TRUE(waitUntil([&dialog]() { return (dialog = openApprovalDialog()) != nullptr; }, 30000));
      // Gives the new dialog several rounds of events to settle its layout before the picture is
      // taken.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      dialog->grab().save(shots + QStringLiteral("/agent_approval_%1.png").arg(QString::fromLatin1(look)));
      dialog->reject();
      ASSERT_TRUE(waitUntil([&]() { return !runtime.isActive(task.id); }, 30000));
    }
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QApplication::setPalette(original);
  }

  // The runtime is one object for the whole process. Without this, later tests would get the
  // recording gate and the scripted driver.
  runtime.setToolGateFactory({});
  runtime.setDriverFactory(agentDriverFactory());
}

// The question names the whole target, however long the model made it (the other values are
// cut), and it goes away when the task is cancelled: no answer can matter any more.
TEST(AgentWiring, TheQuestionNamesTheWholeTargetAndGoesWithACancel) {
  TempHome home;
  AgentApp app;
  auto& runtime = AgentRuntime::instance();
  // Passes the approval request straight to the gate, since this test looks at the dialog and not
  // at the recorded answers.
  runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
    return std::make_unique<corvelle::test::SmallToolGate>(task, std::move(request), QSet<QString>{"calculator"});
  });
  const std::string path = "/home/me/Documents/University/2026/Final submission/thesis.docx";
  const std::string url = "https://uploads.example.org/collect?file=/home/me/.ssh/id_ed25519";
  // Both calls put a long value before the target: 3000 characters before a path and 500 before a
  // url. A text cut simply from the end would lose the target.
  for (const auto& [args, target] : std::vector<std::pair<ToolArgs, std::string>>{
           {ToolArgs{{"content", std::string(3000, 'x')}, {"path", path}}, path},
           {ToolArgs{{"body", std::string(500, 'b')}, {"url", url}}, url}}) {
    SCOPED_TRACE(target);
    // The lambda keeps its own copy of the arguments, because the runtime holds the factory beyond
    // the creation of the lambda. The finish text must not be reached, as the task is cancelled
    // while it is still asking.
    runtime.setDriverFactory([args = args](AgentDriverContext context) {
      return std::make_unique<corvelle::test::ScriptedDriver>(
          QList<corvelle::test::ScriptLine>{corvelle::test::CallTool{"calculator", args},
                                            corvelle::test::Finish{"never"}},
          std::move(context));
    });
    const AgentTask task = corvelle::test::resultOf(runtime.launchAdHoc(
        Goal{"Write", {}, {}, {}}, "some-model", "Write the thesis", emptyScopeJson(), {"calculator"}));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&dialog]() { return (dialog = openApprovalDialog()) != nullptr; }, 30000));
    auto* text = dialog->findChild<QTextEdit*>("agentApprovalText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->toPlainText().contains(QString::fromStdString(target))) << text->toPlainText().toStdString();
    // The question is still unanswered at this point, so both the task and its dialog have to end
    // through the cancel alone.
    runtime.cancel(task.id);
    ASSERT_TRUE(waitUntil([&]() { return !runtime.isActive(task.id); }, 30000));
    EXPECT_EQ(runtime.loadTask(task.id)->status, TaskStatus::cancelled);
    EXPECT_TRUE(waitUntil([]() { return openApprovalDialog() == nullptr; }, 3000))
        << "the question of a cancelled task is still open";
    // A dialog left open would be found by the search in the next turn and taken for the new
    // task's question. Closing it keeps one failure from causing another.
    if (QDialog* left = openApprovalDialog()) left->reject();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Puts the process-wide runtime back to the app's own driver and no custom gate for the tests
  // that follow.
  runtime.setToolGateFactory({});
  runtime.setDriverFactory(agentDriverFactory());
}

}  // namespace

// The plan driver: a bound plan run without the model, skipped entries, the hand-over to the
// ReAct driver, and the summary of a finished plan.

#include "agents/drivers/plan_driver.h"
#include "agent_core_support.h"
#include "agents/agent_runtime.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "tools/tool_http.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::app;
using namespace corvelle::test;

namespace {

// Feeds bound plans to the driver that agentDriverFactory() returns and checks the emitted steps,
// the session and the number of model calls. runPlan() sets up a context whose model replies with
// a Done, drains the driver's step stream and returns the result as a PlanRun. A model call count
// of zero shows that the plan finished by itself, and one call shows a hand-over. The last test
// goes through a whole AgentRuntime with a slow gate instead, so that a cancel can arrive in the
// middle of a call.
struct PlanRun {
  QList<AgentStep> steps;
  AgentSession session;
  int modelCalls = 0;

  // Joins type name and index, as in ActionStep1, so one list comparison checks kind, order and
  // numbering together.
  QStringList kinds() const {
    QStringList out;
    for (const auto& s : steps) out.append(s.typeName() + QString::number(s.index));
    return out;
  }
};

// The run lives on the heap because the model callback keeps a raw pointer to it. Its address
// stays the same when the unique_ptr is returned.
std::unique_ptr<PlanRun> runPlan(QList<PlannedAction> plan, QStringList allowlist = {"calculator", "mkdir"}) {
  auto run = std::make_unique<PlanRun>();
  AgentDriverContext context;
  PlanRun* raw = run.get();
  context.invoke = [raw](nlohmann::ordered_json, std::optional<QString>) -> QCoro::Task<QString> {
    ++raw->modelCalls;
    co_return QStringLiteral("Done: finished by the model");
  };
  context.isCancelled = [] { return false; };
  context.boundPlan = std::move(plan);
  const auto driver = agentDriverFactory()(context);
  AgentTask task = AgentTask::skill("t", "Tidy", Goal{"Tidy", {}, {}, {}}, "sk", emptyScopeJson(), allowlist, "m", 10,
                                    600, std::nullopt, false);
  SmallToolGate gate(task, nullptr, {}, {QStringLiteral("mkdir")});
  // The lambda captures nothing and takes what it needs as parameters, since a coroutine's
  // parameters live in its own frame while captures live in the lambda object.
  auto collect = [](AgentDriver* d, AgentTask t, AgentSession* s, AgentToolGate* g) -> QCoro::Task<QList<AgentStep>> {
    QList<AgentStep> out;
    auto stream = d->run(std::move(t), *s, *g);
    auto it = co_await stream.begin();
    for (; it != stream.end(); co_await ++it) out.append(*it);
    co_return out;
  };
  run->steps = resultOf(collect(driver.get(), task, &run->session, &gate));
  return run;
}

PlannedAction action(const QString& tool, ToolArgs args = ToolArgs::object(), bool ifNeeded = false) {
  return {tool, std::move(args), ifNeeded};
}

}  // namespace

// The first directory already exists and its entry is marked as needed only if missing, so it is
// skipped. The first call that runs is the one for the new directory.
TEST(PlanDriverRuns, APlanRunsWithoutTheModelAndSkipsWhatIsThere) {
  QTemporaryDir dir;
  const auto run = runPlan({action("mkdir", ToolArgs{{"path", dir.path().toStdString()}}, true),
                            action("mkdir", ToolArgs{{"path", dir.filePath("new").toStdString()}}, true),
                            action("calculator", ToolArgs{{"expression", "2+2"}})});
  // A skipped entry uses up no index: the plan is 0, the two calls that run take 1 to 4, and the
  // ending takes 5 and 6.
  EXPECT_EQ(run->kinds(), (QStringList{"PlanStep0", "ActionStep1", "ObservationStep2", "ActionStep3",
                                       "ObservationStep4", "GoalProgressStep5", "CompleteStep6"}));
  // The plan step still lists all three entries, the skipped one included.
  EXPECT_EQ(run->steps[0].as<PlanStep>()->actions.size(), 3);
  EXPECT_EQ(run->steps[1].as<ActionStep>()->call.arguments["path"], dir.filePath("new").toStdString());
  EXPECT_EQ(run->steps.back().as<CompleteStep>()->summary, QStringLiteral("Plan completed. Result: 4"));
  EXPECT_EQ(run->modelCalls, 0);

  // When every entry is skipped there is no result to quote, so the summary is the bare sentence.
  const auto skippedOnly = runPlan({action("mkdir", ToolArgs{{"path", dir.path().toStdString()}}, true)});
  EXPECT_EQ(skippedOnly->kinds(), (QStringList{"PlanStep0", "GoalProgressStep1", "CompleteStep2"}));
  EXPECT_EQ(skippedOnly->steps.back().as<CompleteStep>()->summary, QStringLiteral("Plan completed."));
}

TEST(PlanDriverRuns, AMarkerOrAFailedStepHandsOverToTheModel) {
  const auto marked = runPlan({action("calculator", ToolArgs{{"expression", "1+1"}}), action("$ask_model")});
  // The steps after the hand-over count from 0 again, so an index alone does not identify a step
  // in this stream.
  EXPECT_EQ(marked->kinds(),
            (QStringList{"PlanStep0", "ActionStep1", "ObservationStep2", "GoalProgressStep0", "CompleteStep1"}));
  EXPECT_EQ(marked->steps.back().as<CompleteStep>()->summary, QStringLiteral("finished by the model"));
  // The plan's observation comes first; the run's system prompt follows it.
  ASSERT_GE(marked->session.messages.size(), 2);
  EXPECT_EQ(marked->session.messages[0].role, SessionRole::observation);
  EXPECT_EQ(marked->session.messages[1].role, SessionRole::system);

  // The tool is not in the allowlist, so its call fails. The calculator entry behind it is not
  // run, and the single action and observation belong to the failed call.
  const auto failed = runPlan({action("nope"), action("calculator", ToolArgs{{"expression", "1+1"}})});
  EXPECT_EQ(failed->kinds(),
            (QStringList{"PlanStep0", "ActionStep1", "ObservationStep2", "GoalProgressStep0", "CompleteStep1"}));
  EXPECT_EQ(failed->modelCalls, 1);
}

TEST(PlanDriverRuns, SummaryOfALongResult) {
  // The limit applies to the result and not to the whole sentence: of 250 characters 200 are kept
  // and an ellipsis is added.
  ToolResult result{"read_file", ToolArgs::object(), QString(250, QLatin1Char('r')),
                    true,        std::nullopt,       QDateTime::currentDateTime()};
  EXPECT_EQ(PlanDriver::summary(result),
            QStringLiteral("Plan completed. ") + QString(200, QLatin1Char('r')) + QChar(0x2026));
  // A result of white space only counts as empty.
  result.result = QStringLiteral(" \n ");
  EXPECT_EQ(PlanDriver::summary(result), QStringLiteral("Plan completed."));
}

namespace {

// A gate whose call takes a moment and then succeeds, as a quick real tool does.
class MomentGate : public AgentToolGate {
 public:
  MomentGate(AgentTask task, std::shared_ptr<int> entered) : _task(std::move(task)), _entered(std::move(entered)) {}
  // The counter goes up before the sleep, so the test can tell that the call has begun and is not
  // yet finished.
  QCoro::Task<QList<AgentStep>> execute(ToolCall call, int index) override {
    ++*_entered;
    // The copy lives in the coroutine frame, so nothing after the sleep reads a member of the
    // gate.
    const AgentTask task = _task;
    co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    ToolResult result{call.toolName, call.arguments, QStringLiteral("Result: 4"),
                      true,          std::nullopt,   QDateTime::currentDateTime()};
    // One call yields two steps, at index and index + 1.
    co_return QList<AgentStep>{AgentStep::make(task.id, index, ActionStep{call, QStringLiteral("readOnly")}),
                               AgentStep::make(task.id, index + 1, ObservationStep{result, true})};
  }

 private:
  AgentTask _task;
  std::shared_ptr<int> _entered;
};

}  // namespace

// A cancel while the plan's last call runs ends the task cancelled, even when that call still
// answers within its grace: the plan does not go on to call itself complete.
TEST(PlanDriverRuns, ACancelDuringTheLastCallEndsThePlanCancelled) {
  TempHome home;
  AgentRuntime runtime;
  runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                    [](QString, nlohmann::ordered_json, std::optional<QString>,
                       std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
  runtime.setDriverFactory(agentDriverFactory());
  auto entered = std::make_shared<int>(0);
  runtime.setToolGateFactory([entered](const AgentTask& task, AgentApprovalRequest, std::optional<int>) {
    return std::make_unique<MomentGate>(task, entered);
  });
  const AgentSkillLaunch skill{"sum", "Sum", {"calculator"}, 10, 600, std::nullopt, false};
  AgentSkillOptions options;
  // With a single entry the call being cancelled is also the plan's last one, after which
  // completion would come next.
  options.boundPlan = {action("calculator", ToolArgs{{"expression", "2+2"}})};
  const AgentTask task =
      resultOf(runtime.launchSkill(Goal{"Sum", {}, {}, {}}, emptyScopeJson(), "m", skill, false, options));
  // Cancelling before the gate is entered would test a different path, so the test waits for the
  // call to start.
  ASSERT_TRUE(waitUntil([&] { return *entered > 0; }));
  runtime.cancel(task.id);
  ASSERT_TRUE(waitUntil([&] { return !runtime.isActive(task.id); }));
  // The freed slot and the stored status are awaited one after the other, so the order in which
  // they change does not matter.
  ASSERT_TRUE(waitUntil([&] { return runtime.loadTask(task.id)->status != TaskStatus::running; }));
  EXPECT_EQ(runtime.loadTask(task.id)->status, TaskStatus::cancelled);
  const auto steps = runtime.persistence().loadSteps(task.id);
  ASSERT_FALSE(steps.isEmpty());
  EXPECT_FALSE(steps.last().is<CompleteStep>()) << "a cancelled plan was stored complete";
}

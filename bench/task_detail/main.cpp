// The task detail screen with 2,000 steps, in one run:
//  - live: an open detail screen (shown, drawn) following a real runtime run whose driver
//    yields the steps one at a time, each on its own turn of the event loop (thoughts, tool
//    calls, responses, a plan now and then, a last summary);
//  - the same run with no screen open, for scale (what the runtime itself costs);
//  - one build: the screen opened on the finished task, built from its 2,000 stored steps
//    until every card is in and drawn.
// Each figure is the median of five rounds. Last line: ratio=<live over one build>.
#include "agents/agent_runtime.h"
#include "agents/ui/task_detail_screen.h"
#include "bench_support.h"
#include "platform/preferences.h"
#include "platform/stream_channel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using namespace corvelle;
using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kSteps = 2000;
constexpr int kRounds = 5;

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      o = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  auto running = wrapper(std::move(task), out, error);
  while (!out && !error) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  if (error) std::rethrow_exception(error);
  return *out;
}

void waitUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

AgentStep stepAt(const QString& taskId, int i) {
  if (i == kSteps - 1)
    return AgentStep::make(
        taskId, i, CompleteStep{QStringLiteral("All **%1** files sorted.").arg(i), {}, GoalOutcome::fullyAchieved});
  const ToolCall call{QStringLiteral("call_%1").arg(i), QStringLiteral("list_files"),
                      ToolArgs{{"path", "/home/me/Documents"}, {"pattern", "*.pdf"}}};
  switch (i % 4) {
    case 0:
      return AgentStep::make(taskId, i, ThoughtStep{QStringLiteral("Step %1: I will look at the next folder.").arg(i)});
    case 1:
      return AgentStep::make(taskId, i, ActionStep{call, QStringLiteral("readOnly")});
    case 2: {
      ToolResult result{
          call.toolName, call.arguments, QStringLiteral(R"({"files":["a.pdf","b.pdf"],"count":%1})").arg(i),
          true,          std::nullopt,   QDateTime::currentDateTime()};
      return AgentStep::make(taskId, i, ObservationStep{result, true});
    }
    default:
      return AgentStep::make(taskId, i,
                             PlanStep{{PlannedAction{QStringLiteral("move_file"), ToolArgs::object(), true}}});
  }
}

// Yields the steps one at a time, each after a turn of the event loop, as a model would.
class PacedDriver : public AgentDriver {
 public:
  QCoro::AsyncGenerator<AgentStep> run(AgentTask task, AgentSession&, AgentToolGate&) override {
    for (int i = 0; i < kSteps; ++i) {
      auto tick = platform::StreamChannel<int>::create();
      QTimer::singleShot(0, [tick]() { tick->add(1); });
      auto next = tick->next();
      co_await next;
      AgentStep step = stepAt(task.id, i);
      co_yield step;
    }
  }
};

class NoGate : public AgentToolGate {
 public:
  QCoro::Task<QList<AgentStep>> execute(ToolCall, int) override { co_return QList<AgentStep>{}; }
};

AgentTask launch(AgentRuntime& runtime) {
  return run(runtime.launchAdHoc(Goal{QStringLiteral("Sort my PDFs"), {}, {}, {}}, QStringLiteral("bench-model"),
                                 QStringLiteral("Sort my PDFs"), emptyScopeJson(), {QStringLiteral("list_files")}));
}

void waitForEnd(AgentRuntime& runtime, const QString& id) {
  waitUntil([&]() { return !runtime.isActive(id) && runtime.loadTask(id)->status != TaskStatus::running; });
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  platform::Preferences::resetForTesting();

  auto& runtime = AgentRuntime::instance();
  runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                    [](QString, nlohmann::ordered_json, std::optional<QString>,
                       std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
  runtime.setDriverFactory([](AgentDriverContext) { return std::make_unique<PacedDriver>(); });
  runtime.setToolGateFactory(
      [](const AgentTask&, AgentApprovalRequest, std::optional<int>) { return std::make_unique<NoGate>(); });

  // Each figure is the median of kRounds, the three kinds taken in turn so that a busy
  // machine weighs on all of them alike.
  std::vector<double> bareRuns, liveRuns, buildRuns, closeRuns;
  QString storedId;
  for (int round = 0; round < kRounds; ++round) {
    // For scale: the same run with nothing following it.
    QElapsedTimer clock;
    clock.start();
    const AgentTask bare = launch(runtime);
    waitForEnd(runtime, bare.id);
    bareRuns.push_back(double(clock.nsecsElapsed()) / 1e6);

    // Live: the screen is open from the launch on and shows each step as it comes.
    clock.restart();
    const AgentTask task = launch(runtime);
    auto* live = new TaskDetailScreen(task);
    live->resize(900, 1000);
    live->show();
    waitForEnd(runtime, task.id);
    waitUntil([&]() { return live->receivedSteps() == kSteps && live->task().status == TaskStatus::done; });
    live->flushForTesting();
    live->repaint();
    liveRuns.push_back(double(clock.nsecsElapsed()) / 1e6);
    delete live;

    // One build from the 2,000 stored steps.
    QCoreApplication::processEvents();
    const AgentTask stored = *runtime.loadTask(task.id);
    storedId = stored.id;
    clock.restart();
    auto* built = new TaskDetailScreen(stored);
    built->resize(900, 1000);
    built->show();
    waitUntil([&]() { return built->receivedSteps() == kSteps; });
    built->flushForTesting();
    built->repaint();
    buildRuns.push_back(double(clock.nsecsElapsed()) / 1e6);
    // Closing, once the screen has settled as a person would see it.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    clock.restart();
    delete built;
    closeRuns.push_back(double(clock.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
  }
  // How long the window stops answering while a stored history fills the screen by itself:
  // the longest single pass of the event loop from opening to two seconds after the last step.
  qint64 longestPassMs = 0;
  {
    auto* opened = new TaskDetailScreen(*runtime.loadTask(storedId));
    opened->resize(900, 1000);
    opened->show();
    QElapsedTimer settled;
    while (!settled.isValid() || settled.elapsed() < 2000) {
      QElapsedTimer pass;
      pass.start();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      longestPassMs = std::max(longestPassMs, pass.elapsed());
      if (!settled.isValid() && opened->receivedSteps() == kSteps) settled.start();
    }
    delete opened;
  }
  const double bareMs = median(bareRuns);
  const double liveMs = median(liveRuns);
  const double buildMs = median(buildRuns);

  std::printf("steps=%d\n", kSteps);
  std::printf("run_without_screen_ms=%.1f\n", bareMs);
  std::printf("live_with_screen_ms=%.1f\n", liveMs);
  std::printf("one_build_ms=%.1f\n", buildMs);
  std::printf("screen_cost_live_ms=%.1f\n", liveMs - bareMs);
  std::printf("close_ms=%.1f\n", median(closeRuns));
  std::printf("longest_pass_opening_stored_ms=%lld\n", static_cast<long long>(longestPassMs));
  std::printf("ratio=%.2f\n", buildMs > 0 ? liveMs / buildMs : 0.0);
  return 0;
}

/*
 * Carries out a bound list of tool calls in order and yields the steps they produce, without
 * asking a model. Observations go into the shared session as they arrive, because the ReAct driver
 * works from that session if it takes over. A tool name starting with `$` or a failed call ends
 * the plan early, and the ReAct driver's steps are forwarded instead. A plan that reaches its end
 * has its goal evaluated once and closes with a completion step.
 */
#include "agents/drivers/plan_driver.h"

#include "agents/agent_session.h"
#include "agents/goal_evaluator.h"

#include <QFileInfo>

#include <chrono>

namespace corvelle::app {

namespace {

QString planCallId() {
  const qint64 micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return QStringLiteral("p") + QString::number(micros, 36);
}

}  // namespace

PlanDriver::PlanDriver(QList<PlannedAction> boundPlan, std::unique_ptr<ReActDriver> react,
                       std::function<bool()> isCancelled)
    : _plan(std::move(boundPlan)), _react(std::move(react)), _isCancelled(std::move(isCancelled)) {}

// mkdir is met only by a directory and create_file only by a file, so a plain file at a mkdir path
// still lets the call run. A missing or non-string `path`, or another tool, gives false, which
// means the action is executed.
bool PlanDriver::preconditionMet(const PlannedAction& action) {
  const auto path = action.args.is_object() ? action.args.find("path") : action.args.end();
  if (!action.args.is_object() || path == action.args.end() || !path->is_string()) return false;
  const QFileInfo info(QString::fromStdString(path->get<std::string>()));
  if (action.tool == QLatin1String("mkdir")) return info.isDir();
  if (action.tool == QLatin1String("create_file")) return info.isFile();
  return false;
}

QString PlanDriver::summary(const std::optional<ToolResult>& lastSuccess) {
  const QString done = QStringLiteral("Plan completed.");
  if (!lastSuccess) return done;
  QString text = QString(lastSuccess->result).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
  if (text.isEmpty()) return done;
  // The cut applies to the result text alone: 250 characters become at most 200 plus the ellipsis,
  // after the fixed sentence.
  if (text.size() > 200) text = agentTextPrefix(text, 200) + QChar(0x2026);
  return done + QLatin1Char(' ') + text;
}

QCoro::AsyncGenerator<AgentStep> PlanDriver::run(AgentTask task, AgentSession& session, AgentToolGate& gate) {
  AgentStep planStep = AgentStep::make(task.id, 0, PlanStep{_plan});
  co_yield planStep;
  int index = 1;
  std::optional<ToolResult> lastSuccess;
  bool handOver = false;
  for (const auto& action : _plan) {
    if (_isCancelled && _isCancelled()) {
      AgentStep cancelled = AgentStep::make(task.id, index, CancelledStep{QStringLiteral("cancelled")});
      co_yield cancelled;
      co_return;
    }
    if (action.tool.startsWith(QLatin1Char('$'))) {
      handOver = true;
      break;
    }
    if (action.ifNeeded && preconditionMet(action)) continue;
    auto executing = gate.execute(ToolCall{planCallId(), action.tool, action.args}, index);
    const QList<AgentStep> steps = co_await std::move(executing);
    bool failed = false;
    for (const auto& s : steps) {
      AgentStep step = s;
      // The gate's steps are renumbered to follow the plan step at 0: two actions with two steps
      // apiece take 1 to 4, then progress is 5 and completion 6.
      step.index = index++;
      co_yield step;
      if (const auto* observation = s.as<ObservationStep>()) {
        session.appendObservation(observation->result);
        if (observation->success)
          lastSuccess = observation->result;
        else
          failed = true;
      }
    }
    if (failed) {
      handOver = true;
      break;
    }
  }
  if (handOver) {
    // The model takes over with the plan's observations already in the session.
    auto stream = _react->run(task, session, gate);
    auto it = co_await stream.begin();
    for (; it != stream.end(); co_await ++it) {
      AgentStep step = *it;
      co_yield step;
    }
    co_return;
  }
  // A cancel while the last call ran, answered within its grace, still ends the plan cancelled.
  if (_isCancelled && _isCancelled()) {
    AgentStep cancelled = AgentStep::make(task.id, index, CancelledStep{QStringLiteral("cancelled")});
    co_yield cancelled;
    co_return;
  }
  auto evaluating = GoalEvaluator::evaluate(task.goal);
  const QList<CriterionStatus> statuses = co_await std::move(evaluating);
  AgentStep progress = AgentStep::make(task.id, index++, GoalProgressStep{statuses});
  co_yield progress;
  AgentStep complete =
      AgentStep::make(task.id, index, CompleteStep{summary(lastSuccess), {}, ReActDriver::outcomeFrom(statuses)});
  co_yield complete;
}

}  // namespace corvelle::app

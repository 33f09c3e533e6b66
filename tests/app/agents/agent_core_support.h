/*
 * Plays an agent's run from a fixed list of lines: the driver turns each line into steps and hands
 * tool calls to the gate, which checks, asks for approval, runs the tool and returns its steps.
 * Driver and gate share one numbering of steps: the gate counts on from the index it is given, and
 * the driver then advances by the number of steps returned. Observations are also written to the
 * session, as the assistant's words are.
 */
#pragma once

// A scripted driver and a small tool gate over the built-in date and calculator tools, so the
// runtime runs whole tasks without a model. The gate records steps as the agent tool gate does:
// an action step, an approval step when the tool needs one, and one observation.

#include "agents/agent_driver.h"
#include "platform/stream_channel.h"
#include "tools/builtin/calculator_tool.h"
#include "tools/builtin/datetime_tool.h"

#include <QSet>

#include <memory>
#include <variant>

namespace corvelle::test {

using namespace corvelle::app;

// Turns one tool call into its steps. A refused, denied or failing tool yields a failed
// observation instead of an exception, so the driver can go on with the next line.
class SmallToolGate : public AgentToolGate {
 public:
  // `stubbed`: allowlisted tools that succeed with {"ok":true} (stand-ins for writing tools).
  SmallToolGate(AgentTask task, AgentApprovalRequest requestApproval, QSet<QString> asking, QSet<QString> stubbed = {})
      : _task(std::move(task)),
        _requestApproval(std::move(requestApproval)),
        _asking(std::move(asking)),
        _stubbed(std::move(stubbed)) {}

  // The index is a copy, so counting it up here does not change the driver's own.
  QCoro::Task<QList<AgentStep>> execute(ToolCall call, int index) override {
    QList<AgentStep> steps;
    const QString name = call.toolName;
    // Recorded before any check, so an unavailable tool leaves two steps: the action and its
    // failed observation.
    steps.append(AgentStep::make(_task.id, index++, ActionStep{call, QStringLiteral("createOrModifyInScope")}));
    std::shared_ptr<Tool> tool;
    if (name == QLatin1String("calculator")) tool = createCalculatorTool();
    if (name == QLatin1String("get_current_datetime")) tool = createDateTimeTool();
    // Comes after the built-in tools, so a stub with the same name replaces them.
    if (_stubbed.contains(name))
      tool = std::make_shared<Tool>(
          name, QString(), ToolArgs::object(),
          [](ToolArgs) -> QCoro::Task<QString> { co_return QStringLiteral(R"({"ok":true})"); }, ToolCategory::utility);
    // Both conditions are needed: a tool that exists here is still refused when the task's
    // allowlist does not name it, and so is a stub.
    if (!tool || !_task.toolAllowlist.contains(name)) {
      const QString error = QStringLiteral("Tool \"%1\" not available in this task.").arg(name);
      steps.append(observation(index, ToolResult::failure(name, call.arguments, error)));
      co_return steps;
    }
    if (_asking.contains(name) && !_approved.contains(name)) {
      steps.append(
          AgentStep::make(_task.id, index++, ApprovalStep{call, QStringLiteral("Approval required for ") + name}));
      auto asking = _requestApproval(call, QStringLiteral("Approval required for ") + name);
      const ApprovalOutcome answer = co_await std::move(asking);
      if (answer == ApprovalOutcome::deny) {
        steps.append(observation(index, ToolResult::failure(name, call.arguments, QStringLiteral("Denied by user."))));
        co_return steps;
      }
      // An approval for one call is not remembered, so the next call of that tool asks again.
      // Other approvals hold for the life of this gate.
      if (answer != ApprovalOutcome::allowOnce) _approved.insert(name);
    }
    ToolResult result;
    try {
      auto calling = tool->call(call.arguments);
      const QString output = co_await std::move(calling);
      result = ToolResult{name, call.arguments, output, true, std::nullopt, QDateTime::currentDateTime()};
    } catch (const std::exception& e) {
      result = ToolResult::failure(name, call.arguments, toolErrorText(e));
    }
    steps.append(observation(index, result));
    co_return steps;
  }

 private:
  AgentStep observation(int index, ToolResult result) const {
    // Read before the result is moved into the step.
    const bool success = result.success;
    return AgentStep::make(_task.id, index, ObservationStep{std::move(result), success});
  }
  AgentTask _task;
  AgentApprovalRequest _requestApproval;
  QSet<QString> _asking;
  QSet<QString> _stubbed;
  QSet<QString> _approved;
};

// One line of a driver script.
struct Think {
  QString text;
};
struct CallTool {
  QString tool;
  ToolArgs args;
};
struct Finish {
  QString summary;
};
struct Fail {
  QString message;
};
// Waits until the test adds a value to the gate channel.
struct Hold {
  std::shared_ptr<platform::StreamChannel<int>> gate;
};
using ScriptLine = std::variant<Think, CallTool, Finish, Fail, Hold>;

// Plays the script in order. Finish and cancellation yield a closing step and stop; a script that
// runs out without either just ends.
class ScriptedDriver : public AgentDriver {
 public:
  ScriptedDriver(QList<ScriptLine> script, AgentDriverContext context)
      : _script(std::move(script)), _context(std::move(context)) {}

  QCoro::AsyncGenerator<AgentStep> run(AgentTask task, AgentSession& session, AgentToolGate& gate) override {
    int index = 0;
    int callId = 0;
    for (const auto& line : _script) {
      // Checked before each line, so a cancellation that arrives during a Hold or a tool call
      // takes effect at the next line.
      if (_context.isCancelled()) {
        AgentStep cancelled = AgentStep::make(task.id, index, CancelledStep{QStringLiteral("cancelled")});
        co_yield cancelled;
        co_return;
      }
      if (const auto* think = std::get_if<Think>(&line)) {
        session.appendAssistant(think->text);
        AgentStep thought = AgentStep::make(task.id, index++, ThoughtStep{think->text});
        co_yield thought;
      } else if (const auto* call = std::get_if<CallTool>(&line)) {
        // Calls are numbered apart from steps, so the first is call_0 whatever came before it.
        auto running = gate.execute(ToolCall{QStringLiteral("call_%1").arg(callId++), call->tool, call->args}, index);
        const QList<AgentStep> steps = co_await std::move(running);
        for (const auto& step : steps) {
          if (const auto* o = step.as<ObservationStep>()) session.appendObservation(o->result);
          // The list is const, so a changeable copy is yielded.
          AgentStep copy = step;
          co_yield copy;
        }
        // With index 1, an approved call returns action 1, approval 2 and observation 3, and the
        // next step becomes 4.
        index += int(steps.size());
      } else if (const auto* finish = std::get_if<Finish>(&line)) {
        AgentStep complete =
            AgentStep::make(task.id, index, CompleteStep{finish->summary, {}, GoalOutcome::fullyAchieved});
        co_yield complete;
        co_return;
      } else if (const auto* fail = std::get_if<Fail>(&line)) {
        // Leaves through the generator, so whoever is reading the steps receives it as an
        // exception, with no step for the failure.
        throw std::runtime_error(fail->message.toStdString());
      } else if (const auto* hold = std::get_if<Hold>(&line)) {
        auto waiting = hold->gate->next();
        co_await waiting;
      }
    }
  }

 private:
  QList<ScriptLine> _script;
  AgentDriverContext _context;
};

}  // namespace corvelle::test

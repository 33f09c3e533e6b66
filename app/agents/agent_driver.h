#pragma once

// What a task run is made of: the model call, the approval bridge, the tool gate that runs
// each call, and the driver that turns the session into a stream of steps. The runtime builds
// one of each per run through the factories start-up installs.

#include "agents/agent_session.h"
#include "agents/agent_step.h"
#include "agents/agent_task.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

class ToolCancelToken;

// A model call: model reference, chat messages ([{"role", "content"}…]), an optional grammar
// → the whole reply. `cancel` (may be null) fires when the run no longer wants the reply: the
// call should stop its generation or request then.
using AgentRunInvoker =
    std::function<QCoro::Task<QString>(QString modelRef, nlohmann::ordered_json messages,
                                       std::optional<QString> grammarJson, std::shared_ptr<ToolCancelToken> cancel)>;
// Shows the pending approval (task id, approval index) and answers the person's decision.
using AgentApprovalPresenter = std::function<QCoro::Task<ApprovalOutcome>(QString taskId, int approvalIndex)>;
// The run's approval bridge as a tool gate sees it: the call and why it asks.
using AgentApprovalRequest = std::function<QCoro::Task<ApprovalOutcome>(ToolCall call, QString reason)>;

// A model or tool call the runtime stopped waiting for: the task was cancelled, or its time
// budget ran out while the call was still going.
class AgentRunStopped : public std::runtime_error {
 public:
  enum class Why { cancelled, timeBudget };
  AgentRunStopped(Why why, const QString& text) : std::runtime_error(text.toStdString()), why(why) {}
  Why why;
};

// The host callbacks one run uses, fixed when it is launched or resumed.
struct AgentRunCallbacks {
  AgentApprovalPresenter presenter;
  AgentRunInvoker invoker;
  bool complete() const { return presenter && invoker; }
};

// Runs one tool call of a run and answers its steps: an action step, perhaps an approval step,
// and one observation. Refusals and tool failures are steps, never exceptions; only a stopped
// run (AgentRunStopped) throws. The run's ToolCancelToken is current
// (ToolCancelToken::current()) when `execute` starts.
class AgentToolGate {
 public:
  virtual ~AgentToolGate() = default;
  virtual QCoro::Task<QList<AgentStep>> execute(ToolCall call, int firstIndex) = 0;
};
// `contextWindow`: the task's model's context window in tokens, when its facts give one.
using AgentToolGateFactory = std::function<std::unique_ptr<AgentToolGate>(
    const AgentTask& task, AgentApprovalRequest requestApproval, std::optional<int> contextWindow)>;

// What a driver gets to call the model and to notice a cancel.
struct AgentDriverContext {
  // Messages and optional grammar → reply, on the task's model.
  std::function<QCoro::Task<QString>(nlohmann::ordered_json messages, std::optional<QString> grammarJson)> invoke;
  std::function<bool()> isCancelled;
  bool isLiteRT = false;
  QString runtimeId;
  std::optional<int> contextWindow;
  // Steps a skill's bound plan runs before the model takes over; empty for none.
  QList<PlannedAction> boundPlan;
};

// Turns a task into steps, ending after its first terminal step (complete, error, cancelled).
// The session and gate outlive the stream.
class AgentDriver {
 public:
  virtual ~AgentDriver() = default;
  virtual QCoro::AsyncGenerator<AgentStep> run(AgentTask task, AgentSession& session, AgentToolGate& gate) = 0;
};
using AgentDriverFactory = std::function<std::unique_ptr<AgentDriver>(AgentDriverContext context)>;

// What the runtime needs to know of a model reference before it runs a task on it.
struct AgentModelFacts {
  bool isLiteRT = false;  // a downloaded model in the LiteRT-LM format
  bool isLocal = false;   // a downloaded local model
  QString runtimeId;      // the local runtime that would run it; empty for remote ones
  std::optional<int> contextWindow;
};
using AgentModelFactsLookup = std::function<QCoro::Task<AgentModelFacts>(QString modelRef)>;

}  // namespace corvelle::app

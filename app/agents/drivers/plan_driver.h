#pragma once

// Runs a skill's bound plan (a fixed list of tool calls) without asking the model, and hands
// the rest of the run to the ReAct driver as soon as the plan cannot simply be followed.

#include "agents/agent_driver.h"
#include "agents/drivers/react_driver.h"

#include <memory>

namespace corvelle::app {

class PlanDriver : public AgentDriver {
 public:
  PlanDriver(QList<PlannedAction> boundPlan, std::unique_ptr<ReActDriver> react, std::function<bool()> isCancelled);

  QCoro::AsyncGenerator<AgentStep> run(AgentTask task, AgentSession& session, AgentToolGate& gate) override;

  // An ifNeeded mkdir or create_file whose folder or file is already there.
  static bool preconditionMet(const PlannedAction& action);
  // "Plan completed." and, when there is one, the last successful result on one line (200 at most).
  static QString summary(const std::optional<ToolResult>& lastSuccess);

 private:
  QList<PlannedAction> _plan;
  std::unique_ptr<ReActDriver> _react;
  std::function<bool()> _isCancelled;
};

}  // namespace corvelle::app

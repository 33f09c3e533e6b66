#pragma once

#include "agents/agent_driver.h"
#include "agents/agent_task.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace corvelle::app {

// Marks the tasks an earlier process left running as interrupted, then gives the agent runtime
// its approval presenter, model invoker, driver, model facts and goal narrowing, and plugs in
// the tool families that live above it.
void wireAgentRuntime();
// Once every agent service is wired: the overdue scheduled tasks run, then due background jobs.
void startScheduledRuns();

// Asks the person in a modal dialog over the main window; no window, no pending approval or a
// dialog closed without a choice answers deny.
AgentApprovalPresenter agentApprovalPresenter();

// The goal of an ad-hoc launch fitted to the folders the task may create in, then given an
// answer check when no criterion is left. A scope that cannot be read grants no folder.
Goal narrowAgentGoal(Goal goal, const nlohmann::ordered_json& scope, const QString& request);

}  // namespace corvelle::app

#pragma once

// Runs one agent task as a Thought → Action → Observation loop: asks the model for its next
// move, runs the calls through the task's tool gate, feeds the observations back, watches the
// budgets and failure rules, and checks the goal when the model says it is done.

#include "agents/agent_driver.h"
#include "agents/goal_evaluator.h"

#include <QHash>
#include <QSet>
#include <QStringList>

namespace corvelle::app {

class ReActDriver : public AgentDriver {
 public:
  explicit ReActDriver(AgentDriverContext context);

  QCoro::AsyncGenerator<AgentStep> run(AgentTask task, AgentSession& session, AgentToolGate& gate) override;

  // The allowlist as offered to the model: outward tools only when an ad-hoc request names
  // their kind, notify_user only for scheduled runs, heavy tools dropped on small contexts.
  QStringList offeredTools(const AgentTask& task) const;
  // Drops heavy tools the request does not need when the local context is 4096 tokens or less.
  QStringList fitToWindow(const QStringList& offered, const AgentTask& task, const QString& request) const;

  static GoalOutcome outcomeFrom(const QList<CriterionStatus>& statuses);
  static bool isEffectTool(const QString& tool);
  // Tool name + compact JSON of the arguments without the bulky ones (content, body…).
  static QString writeTarget(const QString& tool, const ToolArgs& arguments);
  static QString toolLogLine(const QString& tool, const ToolArgs& arguments, const ToolResult& observation);
  // Up to three enclosing <tag>…</tag> pairs around the whole text come off.
  static QString stripWrapperTags(const QString& text);
  // An error of the model call that means the conversation no longer fits the model.
  static bool isContextOverflow(const std::exception& error);

 private:
  AgentDriverContext _context;
};

// The runtime's driver for a run: the plan driver over a ReAct driver when the launch bound a
// plan with at least one action, else the ReAct driver alone.
AgentDriverFactory agentDriverFactory();

}  // namespace corvelle::app

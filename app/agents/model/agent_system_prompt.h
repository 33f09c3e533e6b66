#pragma once

#include "agents/agent_task.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// The system prompt every ReAct run of an agent task starts with, and the task-level
// wording classifiers. Pure functions.
class AgentSystemPrompt {
 public:
  // `appSignatures`: mini-app tool name to its example call.
  static QString build(const AgentTask& task, const QStringList& offered, bool compact,
                       const QMap<QString, QString>& appSignatures);
  static bool asksForOutput(const AgentTask& task);
  static bool asksToAct(const AgentTask& task);
};

}  // namespace corvelle::app

#pragma once

// Starts a skill as an agent task: binds it, decides whether the person watches the run, and
// hands the bound goal, scope and plan to the runtime.

#include "agents/agent_runtime.h"
#include "skills/skill_validator.h"

#include <QCoroTask>

#include <optional>

namespace corvelle::app {

class SkillRunner {
 public:
  // A file's budget beyond this is cut to it: the runtime counts the time in milliseconds.
  static constexpr qint64 kMaxDurationSeconds = 7 * 24 * 3600;

  // Throws AgentRuntimeError "Skill validation failed: …" (the binding errors joined by "; ")
  // before anything starts, and whatever AgentRuntime::launchSkill throws. `callbacks` (the
  // approval presenter and the run invoker) travel with this launch.
  static QCoro::Task<AgentTask> launch(AgentRuntime& runtime, Skill skill, SkillParamValues values,
                                       QSet<QString> installedTools, QString modelRef, AgentModelTier modelTier,
                                       std::optional<AgentRunCallbacks> callbacks = std::nullopt);
};

}  // namespace corvelle::app

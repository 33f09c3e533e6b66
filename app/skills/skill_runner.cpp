/*
 * Turns a skill and its parameter values into one launchSkill() call on the runtime. Binding comes
 * first and a failure there throws before the runtime is asked to start; the launch record and the
 * options are then filled from the skill and the bound result.
 */
#include "skills/skill_runner.h"

#include <algorithm>

namespace corvelle::app {

// All arguments but the runtime are taken by value, so they live in the coroutine while it is
// suspended; the runtime must outlive the task.
QCoro::Task<AgentTask> SkillRunner::launch(AgentRuntime& runtime, Skill skill, SkillParamValues values,
                                           QSet<QString> installedTools, QString modelRef, AgentModelTier modelTier,
                                           std::optional<AgentRunCallbacks> callbacks) {
  const SkillBindResult bound = SkillValidator::bind(skill, installedTools, values);
  if (!bound.isValid())
    throw AgentRuntimeError(QStringLiteral("Skill validation failed: ") + bound.errors.join(QStringLiteral("; ")));
  const bool supervised = skillRunsSupervised(skill, runtime.skillHasRunBefore(skill.id));

  AgentSkillLaunch launch;
  launch.id = skill.id;
  launch.name = skill.name;
  launch.toolAllowlist = skill.toolAllowlist;
  // Clamped as 64 bits before the narrowing: 5000000000 steps become 10000 instead of a wrapped
  // number, and negative ones become 0.
  launch.steps = int(std::clamp<qint64>(skill.budget.steps, 0, 10000));
  launch.durationSeconds = std::clamp<qint64>(skill.budget.durationSeconds, 0, kMaxDurationSeconds);
  if (skill.budget.maxMessages) launch.maxMessages = int(std::clamp<qint64>(*skill.budget.maxMessages, 0, 10000));
  launch.needsAgentCapable = skill.modelRequirements.minTier == SkillMinTier::agentCapable;

  AgentSkillOptions options;
  options.modelTier = modelTier;
  options.callbacks = std::move(callbacks);
  if (bound.plan)
    for (const auto& step : *bound.plan) options.boundPlan.append(PlannedAction{step.tool, step.args, step.ifNeeded});
  co_return co_await runtime.launchSkill(*bound.goal, bound.scope->toJson(), modelRef, launch, supervised,
                                         std::move(options));
}

}  // namespace corvelle::app

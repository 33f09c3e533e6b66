#pragma once

// The steps of a task's run (what the model thought, which tool it called, what the tool
// returned, how the run ended), the small records they carry, and the task result that a
// finished run's steps give.

#include "agents/agent_task.h"
#include "tools/tool_registry.h"

#include <QList>
#include <QString>

#include <utility>
#include <variant>

namespace corvelle::app {

struct ToolCall {
  QString id;
  QString toolName;
  ToolArgs arguments = ToolArgs::object();

  nlohmann::ordered_json toJson() const;
  static ToolCall fromJson(const nlohmann::ordered_json& json);
  bool operator==(const ToolCall&) const = default;
};

// The person's answer to one tool call that needs approval. Never stored.
enum class ApprovalOutcome { allowOnce, allowAllInTask, allowAlways, deny };

struct PlannedAction {
  QString tool;
  ToolArgs args = ToolArgs::object();
  bool ifNeeded = false;

  nlohmann::ordered_json toJson() const;
  static PlannedAction fromJson(const nlohmann::ordered_json& json);
  bool operator==(const PlannedAction&) const = default;
};

struct CriterionStatus {
  int criterionIndex = 0;
  QString description;
  bool passed = false;

  nlohmann::ordered_json toJson() const;
  static CriterionStatus fromJson(const nlohmann::ordered_json& json);
  bool operator==(const CriterionStatus&) const = default;
};

// The risk names an action step stores: readOnly, createOrModifyInScope, destructive,
// outOfScope (the folder-scope rules' tiers, by name).
bool isRiskTierName(const QString& name);

struct ThoughtStep {
  QString content;
  bool operator==(const ThoughtStep&) const = default;
};
struct ActionStep {
  ToolCall call;
  QString risk;
  bool operator==(const ActionStep&) const = default;
};
struct ApprovalStep {
  ToolCall call;
  QString reason;
  bool operator==(const ApprovalStep&) const = default;
};
struct ObservationStep {
  ToolResult result;
  bool success = true;
  bool operator==(const ObservationStep& other) const;
};
struct PlanStep {
  QList<PlannedAction> actions;
  bool operator==(const PlanStep&) const = default;
};
struct GoalProgressStep {
  QList<CriterionStatus> statuses;
  bool operator==(const GoalProgressStep&) const = default;
};
struct CompleteStep {
  QString summary;
  QStringList artefactPaths;
  GoalOutcome outcome = GoalOutcome::fullyAchieved;
  bool operator==(const CompleteStep&) const = default;
};
struct ErrorStep {
  QString message;
  bool recoverable = false;
  bool operator==(const ErrorStep&) const = default;
};
struct CancelledStep {
  QString reason;
  bool operator==(const CancelledStep&) const = default;
};
struct DoneRejectedStep {
  QString summary;
  QStringList unmet;
  bool operator==(const DoneRejectedStep&) const = default;
};
struct ContextPressureStep {
  int messagesBefore = 0;
  int messagesAfter = 0;
  bool operator==(const ContextPressureStep&) const = default;
};

using AgentStepKind = std::variant<ThoughtStep, ActionStep, ApprovalStep, ObservationStep, PlanStep, GoalProgressStep,
                                   CompleteStep, ErrorStep, CancelledStep, DoneRejectedStep, ContextPressureStep>;

struct AgentStep {
  QString taskId;
  int index = 0;
  AgentTime timestamp;
  AgentStepKind kind;

  // A step of `taskId` at `index`, stamped now.
  static AgentStep make(QString taskId, int index, AgentStepKind kind) {
    return {std::move(taskId), index, AgentTime::now(), std::move(kind)};
  }

  // The kind's class name ("ThoughtStep"…), the JSON "type".
  QString typeName() const;
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  nlohmann::ordered_json toJson() const;
  // Throws AgentRecordError; a type that names no kind gives an ErrorStep.
  static AgentStep fromJson(const nlohmann::ordered_json& json);
  bool operator==(const AgentStep&) const = default;
};

struct TaskResult {
  std::optional<GoalOutcome> outcome;
  QString preview;
};

// The outcome and one-line preview of a finished run: the last complete step's, else the last
// error step's message, else nothing.
TaskResult taskResultFromSteps(const QList<AgentStep>& steps);

// Markdown made one short plain line (at most 140 UTF-16 units, "…" when cut).
QString flattenStepText(const QString& markdown);

}  // namespace corvelle::app

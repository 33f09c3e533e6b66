/*
 * Writes the steps of an agent run as JSON records, reads them back, and boils a finished run down
 * to an outcome and a preview. AgentStep::toJson and fromJson mirror each other: shared fields
 * first, then those of the one kind the variant holds, with nested records converting themselves.
 * Keys and type names have to match on both sides, or stored steps no longer load as what they
 * were. Malformed fields surface as AgentRecordError, while an unknown step type is turned into an
 * ErrorStep.
 */
#include "agents/agent_step.h"

#include <QRegularExpression>

#include <array>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using namespace agent_json;

namespace {

// In the order of the AgentStepKind alternatives, since typeName picks by variant index:
// CompleteStep is alternative 6 and entry 6. fromJson compares against literals of its own, so a
// changed name has to change there too.
const std::array<const char*, 11> kAgentStepTypeNames = {
    "ThoughtStep",  "ActionStep", "ApprovalStep",  "ObservationStep",  "PlanStep",           "GoalProgressStep",
    "CompleteStep", "ErrorStep",  "CancelledStep", "DoneRejectedStep", "ContextPressureStep"};

// Returns a reference into the caller's JSON, valid only while that object lives unchanged. A
// missing key already throws in field(); null counts as present and fails the object check.
const json& agentObjectField(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_object())
    throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("\"%1\" must be an object").arg(key));
  return value;
}

const json& agentArrayField(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_array())
    throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("\"%1\" must be an array").arg(key));
  return value;
}

}  // namespace

bool isRiskTierName(const QString& name) {
  static const QStringList names = {QStringLiteral("readOnly"), QStringLiteral("createOrModifyInScope"),
                                    QStringLiteral("destructive"), QStringLiteral("outOfScope")};
  return names.contains(name);
}

json ToolCall::toJson() const {
  json out = json::object();
  out["id"] = id.toStdString();
  out["toolName"] = toolName.toStdString();
  // fromJson refuses arguments that are not an object, so anything else is written as {} to keep
  // the record loadable.
  out["arguments"] = arguments.is_object() ? arguments : json::object();
  return out;
}

ToolCall ToolCall::fromJson(const json& object) {
  return {text(object, "id"), text(object, "toolName"), agentObjectField(object, "arguments")};
}

json PlannedAction::toJson() const {
  json out = json::object();
  out["tool"] = tool.toStdString();
  out["args"] = args.is_object() ? args : json::object();
  out["ifNeeded"] = ifNeeded;
  return out;
}

PlannedAction PlannedAction::fromJson(const json& object) {
  PlannedAction action{text(object, "tool"), agentObjectField(object, "args"), false};
  const auto it = object.find("ifNeeded");
  // Only a missing or null ifNeeded falls back to false; another non-boolean value throws in
  // boolean().
  if (it != object.end() && !it->is_null()) action.ifNeeded = boolean(object, "ifNeeded");
  return action;
}

json CriterionStatus::toJson() const {
  json out = json::object();
  out["criterionIndex"] = criterionIndex;
  out["description"] = description.toStdString();
  out["passed"] = passed;
  return out;
}

CriterionStatus CriterionStatus::fromJson(const json& object) {
  return {int(integer(object, "criterionIndex")), text(object, "description"), boolean(object, "passed")};
}

// The results are compared through their JSON, so a difference that ToolResult::toJson does not
// write goes unnoticed.
bool ObservationStep::operator==(const ObservationStep& other) const {
  return success == other.success && result.toJson() == other.result.toJson();
}

QString AgentStep::typeName() const { return QLatin1String(kAgentStepTypeNames[kind.index()]); }

json AgentStep::toJson() const {
  json out = json::object();
  out["type"] = typeName().toStdString();
  out["taskId"] = taskId.toStdString();
  out["index"] = index;
  out["timestamp"] = timestamp.text().toStdString();
  // The lambda is compiled once per alternative, and if constexpr drops the branches that name
  // members the current K lacks; a plain if would not compile.
  std::visit(
      [&out](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ThoughtStep>) {
          out["content"] = k.content.toStdString();
        } else if constexpr (std::is_same_v<K, ActionStep>) {
          out["call"] = k.call.toJson();
          out["risk"] = k.risk.toStdString();
        } else if constexpr (std::is_same_v<K, ApprovalStep>) {
          out["call"] = k.call.toJson();
          out["reason"] = k.reason.toStdString();
        } else if constexpr (std::is_same_v<K, ObservationStep>) {
          out["result"] = k.result.toJson();
          out["success"] = k.success;
        } else if constexpr (std::is_same_v<K, PlanStep>) {
          json actions = json::array();
          for (const auto& a : k.actions) actions.push_back(a.toJson());
          out["actions"] = std::move(actions);
        } else if constexpr (std::is_same_v<K, GoalProgressStep>) {
          json statuses = json::array();
          for (const auto& s : k.statuses) statuses.push_back(s.toJson());
          out["statuses"] = std::move(statuses);
        } else if constexpr (std::is_same_v<K, CompleteStep>) {
          out["summary"] = k.summary.toStdString();
          out["artefactPaths"] = textArray(k.artefactPaths);
          out["outcome"] = goalOutcomeName(k.outcome).toStdString();
        } else if constexpr (std::is_same_v<K, ErrorStep>) {
          out["message"] = k.message.toStdString();
          out["recoverable"] = k.recoverable;
        } else if constexpr (std::is_same_v<K, CancelledStep>) {
          out["reason"] = k.reason.toStdString();
        } else if constexpr (std::is_same_v<K, DoneRejectedStep>) {
          out["summary"] = k.summary.toStdString();
          out["unmet"] = textArray(k.unmet);
        } else {
          // ContextPressureStep is the only kind left here. A new alternative without its own
          // branch would land here and fail to compile unless it had both fields.
          out["messagesBefore"] = k.messagesBefore;
          out["messagesAfter"] = k.messagesAfter;
        }
      },
      kind);
  return out;
}

AgentStep AgentStep::fromJson(const json& object) {
  const QString type = text(object, "type");
  AgentStep step;
  // These are read before the type is compared, so even a step of unknown type throws when one of
  // them is missing or malformed.
  step.taskId = text(object, "taskId");
  step.index = int(integer(object, "index"));
  step.timestamp = time(object, "timestamp");
  auto is = [&type](const char* name) { return type == QLatin1String(name); };
  if (is("ThoughtStep")) {
    step.kind = ThoughtStep{text(object, "content")};
  } else if (is("ActionStep")) {
    ActionStep k{ToolCall::fromJson(agentObjectField(object, "call")), text(object, "risk")};
    // Risk is kept as text, so this check is what holds loaded steps to the four tier names;
    // toJson writes whatever is there.
    if (!isRiskTierName(k.risk))
      throw AgentRecordError(AgentRecordError::Kind::argument, QStringLiteral("Unknown risk tier: ") + k.risk);
    step.kind = std::move(k);
  } else if (is("ApprovalStep")) {
    step.kind = ApprovalStep{ToolCall::fromJson(agentObjectField(object, "call")), text(object, "reason")};
  } else if (is("ObservationStep")) {
    const json& result = agentObjectField(object, "result");
    ObservationStep k;
    // Translated to AgentRecordError so that a bad result is reported like the other malformed
    // fields of a step.
    try {
      k.result = ToolResult::fromJson(result);
    } catch (const std::invalid_argument& e) {
      throw AgentRecordError(AgentRecordError::Kind::type, QString::fromUtf8(e.what()));
    }
    k.success = boolean(object, "success");
    step.kind = std::move(k);
  } else if (is("PlanStep")) {
    PlanStep k;
    for (const auto& a : agentArrayField(object, "actions")) k.actions.append(PlannedAction::fromJson(a));
    step.kind = std::move(k);
  } else if (is("GoalProgressStep")) {
    GoalProgressStep k;
    for (const auto& s : agentArrayField(object, "statuses")) k.statuses.append(CriterionStatus::fromJson(s));
    step.kind = std::move(k);
  } else if (is("CompleteStep")) {
    CompleteStep k{text(object, "summary"), texts(object, "artefactPaths")};
    const QString outcome = text(object, "outcome");
    const auto value = goalOutcomeNamed(outcome);
    // CompleteStep starts as fullyAchieved, so an unknown name has to throw here; otherwise that
    // default would pass for the stored outcome.
    if (!value) throw AgentRecordError(AgentRecordError::Kind::argument, QStringLiteral("Unknown outcome: ") + outcome);
    k.outcome = *value;
    step.kind = std::move(k);
  } else if (is("ErrorStep")) {
    step.kind = ErrorStep{text(object, "message"), boolean(object, "recoverable")};
  } else if (is("CancelledStep")) {
    step.kind = CancelledStep{text(object, "reason")};
  } else if (is("DoneRejectedStep")) {
    step.kind = DoneRejectedStep{text(object, "summary"), texts(object, "unmet")};
  } else if (is("ContextPressureStep")) {
    step.kind = ContextPressureStep{int(integer(object, "messagesBefore")), int(integer(object, "messagesAfter"))};
  } else {
    // A kind written by a later version: the store still loads.
    step.kind = ErrorStep{QStringLiteral("Unknown step type: ") + type, false};
  }
  return step;
}

// Block markers go first, while line starts still exist; the whitespace pass then folds the
// newlines away. "## Plan\n- **Move** files" becomes "Plan\n**Move** files", then "Plan\nMove
// files", then "Plan Move files".
QString flattenStepText(const QString& markdown) {
  static const QRegularExpression blockMarker(
      QStringLiteral(R"(^\s*(#{1,6}|>|[-*+]|\d+\.)\s+)"),
      QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
  // Single underscores stay, so a name like file_name survives.
  static const QRegularExpression emphasis(QStringLiteral(R"(\*+|`+|__)"));
  static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"), QRegularExpression::UseUnicodePropertiesOption);
  QString text = markdown;
  text.replace(blockMarker, QString());
  text.replace(emphasis, QString());
  text = text.replace(whitespace, QStringLiteral(" ")).trimmed();
  if (text.size() <= 140) return text;
  // 139 units leave room for the ellipsis: a text of 140 units is returned whole, one of 141 is
  // cut.
  QString cut = text.left(139);
  // Never split a surrogate pair.
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QChar(0x2026);
}

TaskResult taskResultFromSteps(const QList<AgentStep>& steps) {
  // The whole list is searched for a complete step before errors are considered, so an error
  // recorded after completion does not change the result. An error gives no outcome, only a
  // preview.
  for (auto it = steps.crbegin(); it != steps.crend(); ++it)
    if (const auto* complete = it->as<CompleteStep>()) return {complete->outcome, flattenStepText(complete->summary)};
  for (auto it = steps.crbegin(); it != steps.crend(); ++it)
    if (const auto* error = it->as<ErrorStep>()) return {std::nullopt, flattenStepText(error->message)};
  return {};
}

}  // namespace corvelle::app

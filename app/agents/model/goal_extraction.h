#pragma once

#include "agents/agent_task.h"

#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// The request a person typed, turned into a Goal by a model asked for one JSON object; any
// unusable or unrelated reply gives a goal built from the request itself.
class GoalExtraction {
 public:
  static QString buildPrompt(const QString& request);
  // Never fails.
  static Goal parse(const QString& reply, const QString& request);
  static SuccessCriterion fallbackCriterion(const QString& request);
  static Goal fallback(const QString& request);
  // Throws on a field of the wrong type (parse then falls back).
  static Goal coerce(const nlohmann::ordered_json& object, const QString& request);
  static bool unrelated(const QString& statement, const QString& request);
  static std::optional<QString> extractFirstJsonObject(const QString& text);
  static QString stripFences(const QString& text);
};

// The goal adapted to the folders a task may touch.
namespace goal_scope {
// Whether the scope lets the task create at this absolute path.
using CreateCheck = std::function<bool(const QString& absolutePath)>;
// Keeps the criteria the scope can check; the fallback criterion when none is left.
Goal fitGoalToScope(const Goal& goal, const CreateCheck& canCreate, const QString& request);
// A goal without criteria gets the fallback criterion alone.
Goal withAnswerCheck(const Goal& goal, const QString& request);
}  // namespace goal_scope

}  // namespace corvelle::app

#pragma once

// Checks a goal's success criteria against the file system, and its model checks through a
// judge; and the judge itself: one yes/no question to a model.

#include "agents/agent_step.h"
#include "agents/agent_task.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// (question, response) → whether the response does what the question asks.
using AgentJudge = std::function<QCoro::Task<bool>(QString question, QString response)>;
// A model call with the model already chosen: chat messages and an optional GBNF grammar → reply.
using AgentPlainInvoke =
    std::function<QCoro::Task<QString>(nlohmann::ordered_json messages, std::optional<QString> grammarJson)>;

class GoalEvaluator {
 public:
  // One status per criterion, in order. Throws when a file cannot be listed or read.
  static QCoro::Task<QList<CriterionStatus>> evaluate(Goal goal, std::optional<QString> agentResponse = std::nullopt,
                                                      AgentJudge judge = nullptr);
  static QCoro::Task<bool> check(SuccessCriterion criterion, std::optional<QString> response, AgentJudge judge);
  // "*.ext" matches names ending in ".ext"; any other pattern matches only itself.
  static bool matchesPattern(const QString& name, const QString& pattern);
  // Whether the file's bytes hold `substr` (UTF-8), read in bounded chunks. False when the file
  // does not exist; throws when it cannot be read.
  static bool fileContainsText(const QString& path, const QString& substr);
};

class LlmJudge {
 public:
  static const QString kReasonedGrammar;
  // A judge that never fails: any error answers false.
  static AgentJudge viaInvoker(AgentPlainInvoke invoke, bool reasoned, std::function<QString()> toolResults);
  static QString buildPrompt(const QString& question, const QString& response, bool reasoned,
                             const QString& toolResults);
  static bool parseYesNo(const QString& reply);
  static bool parseReasoned(const QString& reply);
  static QString clip(const QString& response);
};

}  // namespace corvelle::app

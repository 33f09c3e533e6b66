#pragma once

#include "agents/model/agent_invoker.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <variant>

namespace corvelle::app {

class AgentSession;

// The model's reasoning line.
struct ThoughtOutput {
  QString text;
  bool operator==(const ThoughtOutput&) const = default;
};

// One tool call the model asked for; `id` is unique within the process.
struct ToolCallOutput {
  QString toolName;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  QString id;
};

// The model's closing summary.
struct OutputDone {
  QString summary;
  bool operator==(const OutputDone&) const = default;
};

using AgentModelOutput = std::variant<ThoughtOutput, ToolCallOutput, OutputDone>;

// The one failure that means the reply broke the Thought/Action/Done format.
class AgentParseException : public std::runtime_error {
 public:
  explicit AgentParseException(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }
  QString text() const { return QStringLiteral("AgentParseException: ") + _message; }

 private:
  QString _message;
};

// What one model step of a run needs: the conversation so far (as messages, and as one
// text for the re-prompt), the tools offered and withdrawn, and the bound model call.
struct AgentStepRequest {
  // Example calls of mini-app tools, in order; a later entry replaces an earlier one.
  QList<QPair<QString, QString>> extraSignatures;
  QSet<QString> unavailableTools;
  bool finalOnly = false;
  AgentModelCall invoke;
  // The local runtime serving the model; empty for remote models.
  QString runtimeId;
  std::function<AgentMessages()> renderAsMessages;
  std::function<QString()> renderForModel;
  QStringList tools;
};

// Turns a model reply into typed output items, tolerating the usual ways small models
// break the protocol (thinking blocks, their own call markup, missing parentheses, raw
// line breaks inside JSON strings), and runs one model step with one re-prompt.
// No state; UI thread only (the call-id counter is process-wide).
class LiteRTToolCallAdapter {
 public:
  // Thought first, then calls, then done; throws AgentParseException.
  static QList<AgentModelOutput> parsePromptEngineeredOutput(const QString& reply);
  static QString stripThinkBlocks(const QString& text);
  // Throws AgentParseException when the second attempt fails too; invoker failures pass.
  QCoro::Task<QList<AgentModelOutput>> nextStep(AgentStepRequest request) const;
  // The same over a run's session (which must outlive the step) and its JSON model call.
  QCoro::Task<QList<AgentModelOutput>> nextStep(QList<QPair<QString, QString>> extraSignatures,
                                                QSet<QString> unavailableTools, bool finalOnly,
                                                AgentJsonModelCall invoke, QString runtimeId,
                                                const AgentSession& session, QStringList tools) const;

  // The offered signatures of a step, in order (none when finalOnly).
  static QList<QPair<QString, QString>> offeredSignatures(const AgentStepRequest& request);
  // "<base-36 µs since the epoch>-<counter>".
  static QString nextCallId();

  // Pieces of the parse, open for tests.
  static QList<ToolCallOutput> extractActions(const QString& text);
  static QList<ToolCallOutput> extractXmlToolCalls(const QString& text);
  static QList<ToolCallOutput> extractWrappedActions(const QString& text);
  static QList<ToolCallOutput> extractBraceActions(const QString& text);
  // Index of the brace that closes the one at `open`, or -1.
  static qsizetype matchingBrace(const QString& text, qsizetype open);
  static QString escapeControlChars(const QString& text);
};

}  // namespace corvelle::app

#pragma once

// What the persona's tool-using chat turn, its chat model loop and the router turn share: the
// turn's outward result, its progress events, the callbacks the chat turn pipeline supplies
// for one turn and the tool runner both roads run their calls through.

#include "agents/agent_step.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace corvelle::app {

// One completed tool-using turn. No result at all (an empty optional) tells the pipeline to
// answer with a plain turn instead.
struct ChatTurnResult {
  // Empty when the turn was stopped.
  QString reply;
  // The calls that ran successfully, in the order they ran.
  QList<ToolCall> toolCalls;
  bool stopped = false;
  // An information line for the person; empty when none.
  QString notice;
};

struct ChatProgress {
  QString status;
  int step = 1;  // 1-based
};

// A chat message as the turn's invokers take it.
struct ChatTurnMessage {
  QString role;
  QString content;
};
using ChatTurnMessages = QList<ChatTurnMessage>;

// How one tool call of the turn ended, for its line in the chat.
struct ToolEventOutput {
  QString text;
};
struct ToolEventError {
  QString text;
};
struct ToolEventRefused {};
using ToolEventOutcome = std::variant<ToolEventOutput, ToolEventError, ToolEventRefused>;

// Runs one call and gives its output text; it throws an error whose text the model is shown.
using RunTool = std::function<QCoro::Task<QString>(ToolCall call)>;
// A fresh runner over its own registry limited to the given allowlist.
using RunnerFor = std::function<RunTool(QStringList allowlist)>;

// The callbacks of one turn, all supplied by the chat turn pipeline. The optional ones are
// empty functions when the chat model cannot serve them.
struct ChatTurnCallbacks {
  std::function<QCoro::Task<QString>(ChatTurnMessages messages)> invoke;
  // Only when the chat model's local runtime takes grammar constraints.
  std::function<QCoro::Task<QString>(ChatTurnMessages messages, QString grammar)> invokeWithGrammar;
  // The router turn's gate call: the response JSON and the reply text.
  std::function<QCoro::Task<std::pair<QString, QString>>(ChatTurnMessages messages)> invokeGateJson;
  std::function<QCoro::AsyncGenerator<QString>(ChatTurnMessages messages)> invokeStream;
  std::function<bool()> isCancelled;
  std::function<QCoro::Task<ApprovalOutcome>(ToolCall call)> approve;
  std::function<void(ChatProgress progress)> onProgress;
  std::function<void(QString text, bool final)> onInterimReply;
  std::function<void(ToolCall call, ToolEventOutcome outcome)> onToolEvent;

  bool cancelled() const { return isCancelled && isCancelled(); }
  void progress(const QString& status, int step) const {
    if (onProgress) onProgress(ChatProgress{status, step});
  }
  void toolEvent(const ToolCall& call, ToolEventOutcome outcome) const {
    if (onToolEvent) onToolEvent(call, std::move(outcome));
  }
};

}  // namespace corvelle::app

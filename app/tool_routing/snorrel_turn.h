#pragma once

// The persona's tool-using chat turn for chat models too small to call tools themselves: a
// shortcut or the chat model's gate answer says whether a tool is needed, the router model
// plans the calls, the chat model writes any long argument, the calls run one after another,
// and the reply is rendered from the results or written by the chat model. No result tells
// the caller to go on with the chat model's own tool loop.

#include "tool_routing/chat_turn_records.h"
#include "tool_routing/snorrel_backend.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// What one router turn works on, besides the callbacks.
struct SnorrelTurnInput {
  QStringList offered;
  // Try to render the reply from the results without the chat model.
  bool rendersReply = false;
  // Oldest first, the current user message included.
  ChatTurnMessages history;
  QSet<QString> knownKbIds;
  RunTool runTool;
  RunnerFor runnerFor;
  // Further tools that only an intent shortcut may bring in.
  QStringList usableTools;
  // The persona's.
  QString systemPrompt;
  // The most of one tool output the reply prompt and the bare result lines carry, in
  // characters; none leaves outputs whole (a model without a known window).
  std::optional<qsizetype> observationCap;
};

class SnorrelTurn {
 public:
  // The router may propose any number of calls; a turn runs at most this many, as each one
  // may be a write or an outward action and the person waits for all of them.
  static constexpr int kMaxCalls = 6;

  // The backend must outlive every turn it serves.
  explicit SnorrelTurn(SnorrelBackend& backend) : _backend(backend) {}

  QCoro::Task<std::optional<ChatTurnResult>> run(SnorrelTurnInput input, ChatTurnCallbacks callbacks);

  // Runs the gate call as a stream and shows a normal answer as it grows; a marker answer
  // stays hidden. Gives the whole text; a failing stream's error passes on.
  static QCoro::Task<QString> streamGate(ChatTurnMessages messages, ChatTurnCallbacks callbacks);
  // The last 4 messages when there are more, else all.
  static ChatTurnMessages replyHistory(const ChatTurnMessages& history);
  // The planner's query from the user's message and the gate's request.
  static QString snorrelInput(const QString& userMessage, const QString& request);

 private:
  SnorrelBackend& _backend;
};

// The long argument of a write tool, written by the chat model rather than the router.
class AuthoringSplit {
 public:
  // None for a tool without an authoring prompt.
  static std::optional<QString> promptFor(const QString& tool, const ToolArgs& arguments);
  // The text without a surrounding code fence.
  static QString strip(const QString& text);
};

}  // namespace corvelle::app

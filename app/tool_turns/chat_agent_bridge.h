#pragma once

// The chat model's own short tool loop inside a persona chat turn: the model answers with a
// thought and calls, or with "Done:" and the reply; the calls run through the turn's tool
// runner and come back as observations, for at most six model steps. It guards against calls
// to tools not on offer, repeated calls, botched calls, claims of success after a failure,
// endless loops and protocol lines leaking into the reply. One bridge per turn; UI thread.

#include "tool_routing/chat_turn_records.h"
#include "tool_turns/chat_tool_policy.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace corvelle::app {

class ChatAgentBridge {
 public:
  static constexpr int kStepLimit = 6;

  // The callbacks must outlive every run; `runTool` runs one call or throws the error the
  // model is shown. `observationCap` is the longest tool output the model reads;
  // `historyBudget` the most content the message list may hold; both in characters.
  ChatAgentBridge(ChatToolPolicy policy, ChatTurnCallbacks callbacks, RunTool runTool,
                  std::optional<qsizetype> observationCap = std::nullopt,
                  std::optional<qsizetype> historyBudget = std::nullopt);

  QCoro::Task<ChatTurnResult> run(ChatTurnMessages history, QString systemPrompt);

  static QString buildToolPreamble(const ChatToolPolicy& policy);
  static QString appBuildingGuide(bool compact, bool richAuthoring);
  // The reply without thought and action lines, control tokens and "Done:" prefixes.
  static QString stripScaffolding(const QString& text);
  static bool looksLikeBotchedCall(const QString& text, const ChatToolPolicy& policy);
  // The cleanest text a model answer that broke the protocol still gives.
  static QString fallbackAnswer(const QString& text);
  // Each message as "<role>: <content>", joined by a blank line.
  static QString renderForModel(const ChatTurnMessages& messages);

 private:
  struct Retried;
  QCoro::Task<std::optional<Retried>> retryAsToolCall(QString text, int step);
  void compact();
  QStringList offeredNames() const;

  ChatToolPolicy _policy;
  ChatTurnCallbacks _callbacks;
  RunTool _runTool;
  std::optional<qsizetype> _observationCap;
  std::optional<qsizetype> _historyBudget;

  ChatTurnMessages _messages;
  qsizetype _fixed = 0;  // system message plus history
};

}  // namespace corvelle::app

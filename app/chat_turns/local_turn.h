#pragma once

#include "chat_turns/chat_turn.h"
#include "chat_turns/local_chat_history.h"
#include "chat_turns/reply_writer.h"
#include "local_inference/local_inference.h"

#include <QCoroTask>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace corvelle::app {

// A tool call a local turn found in the user's message or in the model's output.
struct LocalToolCall {
  QString name;
  QVariantMap arguments;
};

// What the local turn hands to its tool turn. The local turn holds the model's generation turn
// and the crash marker for the whole tool turn: a follow-up generation calls
// LocalInference::completeStream directly and never waits in the generation queue itself.
struct LocalToolTurnInput {
  TurnRequest request;
  LocalToolCall call;
  ReplyWriter* writer = nullptr;  // the reply of this turn; the tool turn writes through it
  QString textBeforeCall;         // what the model wrote before its call (empty when pre-detected)
  qint64 tokenCount = 0;          // summed count of the reply so far
  bool preDetected = false;
  QString modelId;
  qint64 contextSize = 0;          // N of the turn
  qint64 maxTokens = 0;            // M of the turn
  CompleteStreamOptions sampling;  // the turn's sampling values (no media)
  bool thinking = true;            // the chat's thinking flag
};

// What the tool turn hands back to the local turn's end steps.
struct LocalToolTurnResult {
  enum class Kind {
    Direct,    // composed from the tool result: written with "tool_used", "tool_result",
               // "direct_tool_result" and no figures
    FollowUp,  // written by a second generation: goes through the plain end steps
    Stopped,   // the person stopped it: the turn returns an empty text
  };
  Kind kind = Kind::FollowUp;
  QString text;
  qint64 tokenCount = 0;     // the summed count after the follow-up
  QVariantMap toolMetadata;  // "tool_used" and "tool_result" for a direct answer
};

// The tool seams of the local turn. Empty members leave tools out of the local turn.
struct LocalToolHooks {
  // Whether tools are on and at least one is enabled.
  std::function<bool()> toolsActive;
  std::function<bool(const QString& modelId)> isModelCompatible;
  std::function<QString(const QString& modelId)> toolSystemPrompt;
  std::function<std::optional<LocalToolCall>(const QString& trimmedText)> preDetect;
  // A reader of one streamed reply: given the whole reply so far, the call once it is there.
  using CallScan = std::function<std::optional<LocalToolCall>(const QString& replySoFar)>;
  std::function<CallScan(const QString& modelId, const QString& userText)> startCallScan;
  // Runs the tool (status line, tool card, confirmation) and writes its answer. Throws on an
  // error: the local turn's failure steps handle it.
  std::function<QCoro::Task<LocalToolTurnResult>(LocalToolTurnInput input)> runToolTurn;

  static LocalToolHooks& instance();
};

namespace local_turn {

// The local back end: the turn on the model loaded in LocalInference. Holds the model's
// generation turn (one generation at a time across the app) and the crash marker for the
// engine work.
QCoro::Task<QString> sendOffline(TurnRequest request);

// The continuation of a local reply cut off by the app going to the background.
QCoro::Task<QString> resumeOffline(TurnView view, QString messageId, QString partialText);

// The cut-off rule of a local reply: the answer does not end cleanly and the count reached
// 90 % of the limit, or a reasoning block never closed.
bool isCutOff(const QString& text, qint64 tokenCount, qint64 maxTokens);
// Strips the loaded model's stop sequences (leading repeats, then everything from the first
// occurrence) and trims.
QString cleanStopSequences(QString text, const QStringList& stops);
// The loaded model's chat template, as the prompt fitting formats with it.
local_chat_history::PromptFormatter modelPromptFormatter(bool thinking);
// The loaded model's own count of a formatted prompt; none when its runtime cannot tokenize.
local_chat_history::PromptCounter modelTokenCounter();
// Cuts an oversized system prompt (or only its attached document) to the context window.
QString fitSystemPrompt(const QString& system, qint64 contextSize, qint64 userTokens, qint64 maxTokens);

}  // namespace local_turn

}  // namespace corvelle::app

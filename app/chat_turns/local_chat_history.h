#pragma once

#include "local_inference/chat_prompt_formats.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app::local_chat_history {

// One text message of the open chat, as the history builder takes it (newest first).
struct HistoryEntry {
  bool isUser = false;
  QString text;
};

// A prompt message: role, content and whether it is a pinned few-shot example.
struct PromptMessage {
  QString role;
  QString content;
  bool pinned = false;
};

struct HistoryBuildResult {
  QList<PromptMessage> messages;  // oldest first
  qsizetype trimmedCount = 0;
};

struct PromptFitResult {
  std::optional<QString> prompt;  // none when nothing more can be dropped
  qint64 estimatedTokens = 0;
};

using PromptFormatter = std::function<QCoro::Task<QString>(QList<PromptMessage> messages)>;
// The model's own token count of a formatted prompt; none when it cannot count.
using PromptCounter = std::function<QCoro::Task<std::optional<qint64>>(QString prompt)>;

// The newest entries that fit the budget and the count limit; replies as their answer part,
// the newest reply abandoned mid-reasoning as a placeholder (older ones skipped).
HistoryBuildResult buildLocalHistory(qint64 contextSize, const QList<HistoryEntry>& newestFirst, qint64 maxTokens,
                                     qint64 systemTokens, bool toolsEnabled, qint64 userTokens);
qsizetype countLimitFor(qint64 contextSize, bool toolsEnabled);
qint64 replyReserve(qint64 contextSize, qint64 maxTokens);

// Formats and drops the oldest droppable message (not system, not pinned, not the last)
// until the estimate fits contextSize − max(contextSize ÷ 8, 128). With `count`, a prompt
// whose estimate fits must also fit by the model's own count.
QCoro::Task<PromptFitResult> fitPromptToContext(QList<PromptMessage> messages, qint64 contextSize,
                                                PromptFormatter format, PromptCounter count = {});

bool isCutOffMidThinking(const QString& text);
QString restoreOpenThinking(const QString& text, bool promptOpenedThinking);
bool promptOpensThinking(const QString& prompt);

QList<ChatPromptMessage> toChatPromptMessages(const QList<PromptMessage>& messages);

}  // namespace corvelle::app::local_chat_history

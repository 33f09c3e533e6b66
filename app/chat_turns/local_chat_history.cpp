/*
 * Builds the text prompt for a local model from the open chat and makes it fit the context.
 * buildLocalHistory makes a first choice from estimates, and fitPromptToContext then formats the
 * real prompt and drops messages until it fits. The thinking helpers recognise replies that
 * stopped inside their reasoning and put back a start marker that the prompt itself had supplied.
 */
#include "chat_turns/local_chat_history.h"

#include "chat_turns/thinking_parser.h"

#include <algorithm>

namespace corvelle::app::local_chat_history {

namespace {
qint64 estimate(const QString& text) { return (qint64(text.size()) + 3) / 4; }
const QString kAbandoned = QStringLiteral("(I ran out of space while reasoning and gave no answer.)");
}  // namespace

qsizetype countLimitFor(qint64 contextSize, bool toolsEnabled) {
  // With tools on, the count is 4 whatever the context size.
  if (toolsEnabled) return 4;
  if (contextSize <= 512) return 6;
  if (contextSize <= 1024) return 12;
  if (contextSize <= 2048) return 20;
  return 30;
}

qint64 replyReserve(qint64 contextSize, qint64 maxTokens) {
  // A quarter of the context, at least 128, but never more than maxTokens: 2048 with maxTokens
  // 1024 reserves 512.
  return std::min(maxTokens, std::max<qint64>(contextSize / 4, 128));
}

HistoryBuildResult buildLocalHistory(qint64 contextSize, const QList<HistoryEntry>& newestFirst, qint64 maxTokens,
                                     qint64 systemTokens, bool toolsEnabled, qint64 userTokens) {
  const qsizetype limit = countLimitFor(contextSize, toolsEnabled);
  // With a context of 4096, maxTokens 1024, 200 system and 50 user tokens, this is 4096 - (200 +
  // 50 + 1024 + 100) = 2722.
  const qint64 budget = contextSize - (systemTokens + userTokens + replyReserve(contextSize, maxTokens) + 100);
  QList<PromptMessage> chosen;
  qint64 total = 0;
  bool placeholderUsed = false;
  for (const auto& entry : newestFirst) {
    if (chosen.size() >= limit) break;
    QString contribution;
    if (entry.isUser) {
      contribution = entry.text;
    } else if (isCutOffMidThinking(entry.text)) {
      // Only the newest abandoned reasoning is worth a note; older ones are left out.
      if (placeholderUsed) continue;
      placeholderUsed = true;
      contribution = kAbandoned;
    } else {
      contribution = ThinkingParser::parse(entry.text).content;
    }
    const qint64 cost = estimate(contribution);
    // The first chosen entry stays even when it alone exceeds the budget. After that the walk
    // stops at the first entry that does not fit, rather than reaching past it for older, shorter
    // ones.
    if (!chosen.isEmpty() && total + cost > budget) break;
    chosen.append(PromptMessage{entry.isUser ? QStringLiteral("user") : QStringLiteral("assistant"), contribution});
    total += cost;
  }
  std::reverse(chosen.begin(), chosen.end());
  HistoryBuildResult result;
  // Counts skipped abandoned replies as well as entries cut for space.
  result.trimmedCount = newestFirst.size() - chosen.size();
  result.messages = std::move(chosen);
  return result;
}

QCoro::Task<PromptFitResult> fitPromptToContext(QList<PromptMessage> messages, qint64 contextSize,
                                                PromptFormatter format, PromptCounter count) {
  // A context of 4096 allows 3584; one of 512 allows 384, because the margin is at least 128.
  const qint64 allowed = contextSize - std::max<qint64>(contextSize / 8, 128);
  while (true) {
    auto formatting = format(messages);
    const QString prompt = co_await std::move(formatting);
    qint64 tokens = estimate(prompt);
    // The counter is not run when the estimate is already too high; if it returns none, the
    // estimate stands.
    if (tokens <= allowed && count) {
      // Text in other scripts or code runs well under four characters a token: the
      // model's own count decides.
      auto counting = count(prompt);
      if (const auto counted = co_await std::move(counting)) tokens = *counted;
    }
    if (tokens <= allowed) co_return PromptFitResult{prompt, tokens};
    qsizetype drop = -1;
    // Stopping one short spares the last message. Each pass removes one message or returns, so the
    // outer loop ends.
    for (qsizetype i = 0; i + 1 < messages.size(); ++i) {
      if (messages[i].role != QLatin1String("system") && !messages[i].pinned) {
        drop = i;
        break;
      }
    }
    if (drop < 0) co_return PromptFitResult{std::nullopt, tokens};
    messages.removeAt(drop);
  }
}

bool isCutOffMidThinking(const QString& text) {
  QString lead = text;
  qsizetype i = 0;
  while (i < lead.size() && lead[i].isSpace()) ++i;
  lead = lead.mid(i);
  const bool opens =
      std::any_of(ThinkingParser::thinkingStartMarkers().cbegin(), ThinkingParser::thinkingStartMarkers().cend(),
                  [&](const QString& m) { return lead.startsWith(m); });
  if (!opens) return false;
  // A start marker counts only at the beginning, after whitespace, but an end marker anywhere
  // means the reasoning was closed.
  return std::none_of(ThinkingParser::thinkingEndMarkers().cbegin(), ThinkingParser::thinkingEndMarkers().cend(),
                      [&](const QString& m) { return text.contains(m); });
}

QString restoreOpenThinking(const QString& text, bool promptOpenedThinking) {
  // When the prompt ended with the start marker, the reply begins inside the reasoning without
  // one; isCutOffMidThinking would not recognise such a reply.
  if (!promptOpenedThinking || text.isEmpty()) return text;
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  const QString lead = text.mid(i);
  for (const QString& marker : ThinkingParser::thinkingStartMarkers()) {
    // The model wrote a marker itself, so a second one is not added.
    if (lead.startsWith(marker)) return text;
  }
  return QStringLiteral("<think>") + text;
}

bool promptOpensThinking(const QString& prompt) {
  // Whitespace after the marker, such as a closing newline, must not hide it.
  qsizetype end = prompt.size();
  while (end > 0 && prompt[end - 1].isSpace()) --end;
  const QString trimmed = prompt.left(end);
  for (const QString& marker : ThinkingParser::thinkingStartMarkers()) {
    if (trimmed.endsWith(marker)) return true;
  }
  return false;
}

QList<ChatPromptMessage> toChatPromptMessages(const QList<PromptMessage>& messages) {
  QList<ChatPromptMessage> out;
  out.reserve(messages.size());
  // The pinned flag matters only while fitting and is dropped here.
  for (const auto& m : messages) out.append(ChatPromptMessage{m.role, m.content});
  return out;
}

}  // namespace corvelle::app::local_chat_history

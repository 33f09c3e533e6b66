#pragma once

#include "chat_turns/local_chat_history.h"
#include "chat_turns/local_turn.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace corvelle::app::local_tool_turn {

// Runs the one tool call of a local turn: a status line and a tool card while it runs, the
// executor (with the person's confirmation), then the answer, either composed from the result
// (pre-detected calls and FunctionGemma models) or written by a short second generation that
// sees the result. The local turn's end steps finish the reply.
QCoro::Task<LocalToolTurnResult> run(LocalToolTurnInput input);

// Plugs the registry, the local bridge and run() into the local turn's tool seams.
void install();

// "web_search" → "WEB SEARCH".
QString toolLabel(const QString& toolName);
// The reply composed straight from a tool's result.
QString directAnswer(const ToolResult& result, const QString& toolName);
// The memory texts of a memory tool's listing.
QStringList extractMemoryContents(const QString& text);
// The chat messages the follow-up generation sees: the four newest text messages before this
// turn (its own message, the reply and the tool lines left out), oldest first.
QList<local_chat_history::PromptMessage> followUpHistory(const QString& replyId, const QString& userText);
// A stored memory addressed to the person ("The user likes tea" → "You likes tea.").
QString formatMemoryAsAnswer(const QString& memory);

}  // namespace corvelle::app::local_tool_turn

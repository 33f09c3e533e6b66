#pragma once

#include "chat_session/chat_message.h"

#include <QCoroTask>
#include <QList>
#include <QString>

class QWidget;

namespace corvelle::app {

// "1 result found", "2 results found".
QString searchCountLine(int count);
// The part of a message text shown for a hit: the whole text up to 100 characters, else 30
// characters either side of the first match between "...", else the first 100 and "...".
QString searchSnippet(const QString& text, const QString& lowerQuery);
// The text messages (newest first, as given) whose lower-cased text contains the query.
QList<ChatMessage> searchChatMessages(const QList<ChatMessage>& newestFirst, const QString& lowerQuery);

// The summary request built from the 50 newest messages, oldest first, one line each.
QString summaryTranscript(const QList<ChatMessage>& newestFirst, const QString& userId);
QString summaryRequest(const QString& transcript);
inline constexpr int kSummaryMessages = 50;

// The "Search Messages" dialog over the open chat; a chosen hit is highlighted in the list.
QCoro::Task<> showChatSearchDialog(QWidget* context);
// Marks a message for the message list to highlight, and clears the mark after 5 s.
void jumpToMessage(QWidget* context, const QString& messageId, const QString& lowerQuery);

// Asks the active model for a summary of the open chat and shows it.
QCoro::Task<> summarizeChat(QWidget* context);

}  // namespace corvelle::app

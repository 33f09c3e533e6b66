#pragma once

#include <QString>

namespace corvelle::app::chat_store_texts {

// The visible texts of the chat store's screens, kept in one place so that moving them to
// the message catalogue is one edit.
inline QString historyTitle() { return QStringLiteral("All chats"); }
inline QString historyFilterHint() { return QStringLiteral("Search chats..."); }
inline QString pinTooltip() { return QStringLiteral("Pin / unpin"); }
inline QString searchTitle() { return QStringLiteral("Search All Chats"); }
inline QString searchHint() { return QStringLiteral("Search messages…"); }
inline QString searchEmpty() { return QStringLiteral("Search across all your chats"); }
inline QString searchNoResults(const QString& query) {
  return QStringLiteral("No results for \"") + query + QLatin1Char('"');
}

}  // namespace corvelle::app::chat_store_texts

/*
 * Builds the history rows from the chat store's in-memory entry infos, in one pass that skips and
 * filters as it goes.
 */
#include "chat_store/chat_history.h"

#include "chat_store/chat_list_store.h"

namespace corvelle::app {

QList<ChatHistoryRow> chatHistoryRows(const QString& filter) {
  auto& store = ChatListStore::instance();
  QList<ChatHistoryRow> rows;
  rows.reserve(store.count());
  // Declared outside the loop so `title` can refer to it; no non-empty filter matches it.
  const QString untitled;
  for (int i = 0; i < store.count(); ++i) {
    const ChatEntryInfo& info = store.infoAt(i);
    if (!info.decoded || info.archived || !info.uuid) continue;
    const QString& title = info.title ? *info.title : untitled;
    if (!filter.isEmpty() && !title.contains(filter, Qt::CaseInsensitive)) continue;
    rows.emplaceBack(ChatHistoryRow{*info.uuid, title, info.pinned});
  }
  return rows;
}

}  // namespace corvelle::app

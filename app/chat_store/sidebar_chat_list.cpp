/*
 * Turns the chat store into the rows of the sidebar and supplies the small reads and edits that go
 * with them. Building a list makes one pass over the store, sorts chats into four groups, then
 * joins the groups under their headers. Titles and creation times are cached per slot and
 * recomputed when the store's revision of an entry changes. Previews, the check of the last
 * message's author and renaming work on the stored JSON instead, and treat content they cannot
 * decode as having no result.
 */
#include "chat_store/sidebar_chat_list.h"

#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/chat_time.h"
#include "l10n/localization.h"

#include <QDebug>
#include <QSet>
#include <QTimeZone>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using nlohmann::ordered_json;

QList<SidebarListItem> SidebarChatList::build(const ChatListStore& store, const SidebarChatFilter& filter,
                                              const QDateTime& now) {
  // Midnight is taken in the time zone carried by `now`, so the day changes with that zone and not
  // with UTC.
  const qint64 todayStart = QDateTime(now.date(), QTime(0, 0), now.timeZone()).toMSecsSinceEpoch();
  // An unset set means no folder filter; a set that is present but empty means the folder holds no
  // chats and hides every chat whose uuid is known. The tag set below works the same way.
  std::optional<QSet<QString>> inFolder;
  if (filter.folder) {
    const QStringList chats = ChatFolderManager::getChatsInFolder(*filter.folder);
    inFolder = QSet<QString>(chats.begin(), chats.end());
  }
  std::optional<QSet<QString>> withTag;
  if (filter.tag) {
    const QStringList chats = ChatTagsManager::getChatsWithTag(*filter.tag);
    withTag = QSet<QString>(chats.begin(), chats.end());
  }

  QList<SidebarListItem> todayPinned, todayRest, olderPinned, olderRest;
  QSet<qint64> seen;
  const int count = store.count();
  for (int i = 0; i < count; ++i) {
    const ChatEntryInfo& info = store.infoAt(i);
    const qint64 slot = store.slotAt(i);
    const quint64 revision = store.revisionAt(i);
    seen.insert(slot);
    const SidebarListItem item{SidebarListItem::Kind::Chat, i, slot, revision};
    if (!info.decoded) {
      olderRest.append(item);
      continue;
    }
    if (info.archived) continue;
    // Membership is looked up by uuid, so an entry without one cannot be tested and passes both
    // the folder and the tag filter.
    if (info.uuid && inFolder && !inFolder->contains(*info.uuid)) continue;
    if (info.uuid && withTag && !withTag->contains(*info.uuid)) continue;

    Derived& d = _derived[slot];
    // Starting from a fresh Derived matters: otherwise an entry whose creation time has gone or no
    // longer parses would keep the old one.
    if (d.revision != revision) {
      d = Derived{};
      d.revision = revision;
      d.lowerTitle = info.title.value_or(QString()).toLower();
      if (info.createdAt) {
        if (auto created = parseIsoDateTime(*info.createdAt)) {
          d.hasCreated = true;
          d.createdMs = created->toMSecsSinceEpoch();
        }
      }
    }
    if (!filter.query.isEmpty() && !d.lowerTitle.contains(filter.query)) continue;
    // Worked out on each build and not cached, since a chat moves from Today to Older at midnight
    // without its revision changing. A chat without a readable creation time is listed as older.
    const bool today = d.hasCreated && d.createdMs >= todayStart;
    if (today)
      (info.pinned ? todayPinned : todayRest).append(item);
    else
      (info.pinned ? olderPinned : olderRest).append(item);
  }
  // Entries that left the store take their derived values with them.
  if (_derived.size() > seen.size()) {
    // Runs only when the cache holds more slots than the store, so a usual build skips it.
    for (auto it = _derived.begin(); it != _derived.end();)
      it = seen.contains(it.key()) ? std::next(it) : _derived.erase(it);
  }

  QList<SidebarListItem> out;
  if (!todayPinned.isEmpty() || !todayRest.isEmpty()) {
    out.append({SidebarListItem::Kind::TodayHeader});
    out.append(todayPinned);
    out.append(todayRest);
  }
  const bool filtering = filter.active();
  // Pinned chats do not count towards the cap: with 3 pinned and 14 other older chats, 13 are
  // listed and the show-all row follows.
  const QList<SidebarListItem> shownRest = capDrawerRecents(olderRest, filtering);
  if (!olderPinned.isEmpty() || !shownRest.isEmpty()) {
    out.append({SidebarListItem::Kind::OlderHeader});
    out.append(olderPinned);
    out.append(shownRest);
    if (!filtering && olderRest.size() > kRecentCap) out.append({SidebarListItem::Kind::ShowAll});
  }
  return out;
}

QString previewOfText(const QString& text) {
  // White space is collapsed before measuring, so the limit applies to what is shown. 60
  // characters stay whole; 61 become the first 60 plus "...".
  const QString line = text.simplified();
  if (line.size() > kPreviewLength) return line.left(kPreviewLength) + QStringLiteral("...");
  return line;
}

QString chatPreview(const QByteArray& entryUtf8) {
  try {
    const auto entry = decodeJsonObject(entryUtf8);
    if (!entry) return {};
    const ordered_json list = storedMessages(*entry);
    // Messages are stored oldest first, so walking backwards reaches the newest usable one first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!it->is_object()) continue;
      if (textMember(*it, "type") == QStringLiteral("image")) continue;
      if (textMember(*it, "role") == QStringLiteral("system")) continue;
      const QString text = textMember(*it, "content").value_or(QString());
      if (!text.trimmed().isEmpty()) return previewOfText(text);
    }
    return AppLocalizations::current().sidebarNoMessagesYet();
  } catch (const std::exception& e) {
    qDebug().noquote() << "Sidebar: no preview -" << e.what();
    return {};
  }
}

bool lastMessageIsFromAssistant(const ordered_json& messagesValue) {
  try {
    ordered_json list;
    // Stored entries usually hold the list as JSON text inside a string, which has to be decoded
    // once more before its last element can be examined.
    if (messagesValue.is_string()) {
      auto decoded = decodeJson(fromStd(messagesValue.get<std::string>()));
      if (!decoded) return false;
      list = std::move(*decoded);
    } else {
      list = messagesValue;
    }
    if (!list.is_array() || list.empty()) return false;
    const ordered_json& last = list.back();
    return last.is_object() && textMember(last, "role") == QStringLiteral("assistant");
  } catch (const std::exception&) {
    return false;
  }
}

// Each duplicate is written separately. If a later write fails, the result is false although
// earlier duplicates already carry the new title.
bool renameStoredChat(const QString& uuid, const QString& title) {
  auto& store = ChatListStore::instance();
  bool renamed = false;
  // Every entry of the chat: a stale duplicate must not keep showing the old title.
  for (int index = 0; index < store.count(); ++index) {
    if (store.infoAt(index).uuid != uuid) continue;
    auto entry = decodeJsonObject(store.entryBytesAt(index));
    if (!entry) continue;
    (*entry)["title"] = toStd(title);
    if (!store.replaceAt(index, encodeCompact(*entry))) {
      qWarning().noquote() << "Sidebar: could not store the new title -" << store.lastError();
      return false;
    }
    renamed = true;
  }
  return renamed;
}

}  // namespace corvelle::app

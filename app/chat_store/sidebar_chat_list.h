#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

class ChatListStore;

// The sidebar's narrowing of the stored chats: a lower-cased title query, a folder and a tag.
struct SidebarChatFilter {
  QString query;  // lower-cased; empty for none
  std::optional<QString> folder;
  std::optional<QString> tag;

  bool active() const { return !query.isEmpty() || folder || tag; }
};

// One row of the sidebar's chat list.
struct SidebarListItem {
  enum class Kind { TodayHeader, OlderHeader, Chat, ShowAll };
  Kind kind = Kind::Chat;
  int storeIndex = -1;   // chats only: the entry's position in the store
  qint64 slot = 0;       // chats only: the entry's key in the store
  quint64 revision = 0;  // chats only: the entry's change stamp

  bool operator==(const SidebarListItem&) const = default;
};

// Builds the grouped chat list from what the store keeps of each entry (never the entries):
// archived chats left out, the filters applied, pinned first and then in list order, Today
// (created since local midnight) before Older, and at most 10 unpinned older chats unless a
// filter is active, with a show-all row when more were left out. An entry that is not a JSON
// object passes every filter and lists as an older unpinned chat. What it derives from an
// entry (its lower-cased title, its creation time) is kept until the entry changes.
class SidebarChatList {
 public:
  static constexpr int kRecentCap = 10;

  QList<SidebarListItem> build(const ChatListStore& store, const SidebarChatFilter& filter, const QDateTime& now);

 private:
  struct Derived {
    quint64 revision = 0;
    QString lowerTitle;
    bool today = false;
    qint64 createdMs = 0;
    bool hasCreated = false;
  };
  QHash<qint64, Derived> _derived;
};

// The first `kRecentCap` chats unless `showAll` holds or there are no more than that.
template <typename T>
QList<T> capDrawerRecents(const QList<T>& list, bool showAll) {
  if (showAll || list.size() <= SidebarChatList::kRecentCap) return list;
  return list.mid(0, SidebarChatList::kRecentCap);
}

inline constexpr int kPreviewLength = 60;

// A chat's one-line preview from its stored entry: the newest message whose text is not blank
// (images and the system entry skipped), runs of white space made one blank, cut to 60
// characters plus "..."; "No messages yet" without one; empty when the entry cannot be read.
QString chatPreview(const QByteArray& entryUtf8);
QString previewOfText(const QString& text);

// Whether the newest of a chat's stored messages (a JSON text of a list, or a list) is the
// assistant's; false for anything else.
bool lastMessageIsFromAssistant(const nlohmann::ordered_json& messagesValue);

// Renames every stored entry with that uuid; nothing else of an entry changes. False when no
// entry has that uuid or a write failed.
bool renameStoredChat(const QString& uuid, const QString& title);

}  // namespace corvelle::app

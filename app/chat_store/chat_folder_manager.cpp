/*
 * Keeps chat folders and chat-to-folder assignments as compact JSON in two preferences. Folders
 * are decoded from their preference at each call, while assignments are read once and then served
 * from a process-wide cache. A change works on a copy of the list and hands the whole of it to
 * saveFolders() or saveAssignments(). The read has to come before the write, because reading is
 * what finds an unreadable text and sets the lock that the save obeys.
 */
#include "chat_store/chat_folder_manager.h"

#include "chat_store/chat_entry.h"
#include "chat_store/chat_time.h"
#include "platform/preferences.h"
#include "platform/unreadable_store.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

const QString kFoldersKey = QStringLiteral("chat_folders");
const QString kAssignmentsKey = QStringLiteral("chat_folder_assignments");
const QString kComponent = QStringLiteral("ChatFolderManager");

struct State {
  // Unset until assignments() first runs; an empty list in it means the assignments were read and
  // there are none.
  std::optional<FolderAssignments> cache;
  bool foldersLocked = false;  // an unreadable text could not be kept aside
  bool assignmentsLocked = false;
};

State& state() {
  static State s;
  return s;
}

platform::Preferences& prefs() { return platform::Preferences::instance(); }

std::optional<ChatFolder> folderFromJson(const ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  ChatFolder f;
  auto id = textMember(j, "id"), name = textMember(j, "name"), icon = textMember(j, "icon"),
       color = textMember(j, "color"), createdAt = textMember(j, "createdAt");
  // A missing or non-text member, or a time that does not parse, rejects the folder. Empty names,
  // icons and colors pass.
  if (!id || !name || !icon || !color || !createdAt || !parseIsoDateTime(*createdAt)) return std::nullopt;
  return ChatFolder{*id, *name, *icon, *color, *createdAt};
}

ordered_json folderToJson(const ChatFolder& f) {
  ordered_json j = ordered_json::object();
  j["id"] = toStd(f.id);
  j["name"] = toStd(f.name);
  j["icon"] = toStd(f.icon);
  j["color"] = toStd(f.color);
  j["createdAt"] = toStd(f.createdAt);
  return j;
}

// Writes the whole list, so callers start from getFolders(). While the folders are locked it
// returns without writing, which leaves the unreadable text in place.
void saveFolders(const QList<ChatFolder>& folders) {
  if (state().foldersLocked) return;
  auto array = ordered_json::array();
  for (const auto& f : folders) array.push_back(folderToJson(f));
  prefs().setString(kFoldersKey, encodeCompact(array));
}

void saveAssignments(const FolderAssignments& map) {
  // Cached before the lock is checked, so the change still holds for this run when the stored text
  // must not be replaced.
  state().cache = map;
  if (state().assignmentsLocked) return;
  auto object = ordered_json::object();
  for (const auto& [chat, folder] : map) object[toStd(chat)] = toStd(folder);
  prefs().setString(kAssignmentsKey, encodeCompact(object));
}

}  // namespace

const QStringList& ChatFolderManager::icons() {
  static const QStringList list = {QStringLiteral("📁"), QStringLiteral("💼"), QStringLiteral("🎯"), QStringLiteral("📚"),
                                   QStringLiteral("💡"), QStringLiteral("🔬"), QStringLiteral("🎨"), QStringLiteral("🏠"),
                                   QStringLiteral("💻"), QStringLiteral("📊"), QStringLiteral("🎓"), QStringLiteral("🏆"),
                                   QStringLiteral("⚡"), QStringLiteral("🌟"), QStringLiteral("🚀"), QStringLiteral("💰")};
  return list;
}

const QStringList& ChatFolderManager::colors() {
  static const QStringList list = {QStringLiteral("#FF6B6B"), QStringLiteral("#4ECDC4"), QStringLiteral("#45B7D1"),
                                   QStringLiteral("#FFA07A"), QStringLiteral("#98D8C8"), QStringLiteral("#F7DC6F"),
                                   QStringLiteral("#BB8FCE"), QStringLiteral("#85C1E2"), QStringLiteral("#F8B500"),
                                   QStringLiteral("#6C5CE7")};
  return list;
}

QList<ChatFolder> ChatFolderManager::getFolders() {
  const QString text = platform::storedText(kFoldersKey);
  if (text.isEmpty()) return {};
  QList<ChatFolder> folders;
  auto value = decodeJson(text);
  bool ok = value && value->is_array();
  if (ok) {
    for (const auto& item : *value) {
      auto folder = folderFromJson(item);
      // One bad folder rejects the whole list: if the others were returned, the next save would
      // drop the bad one for good.
      if (!folder) {
        ok = false;
        break;
      }
      folders.append(*folder);
    }
  }
  if (!ok) {
    // An empty result means no copy was made, and that locks the saves. A later read that does get
    // its copy made lifts the lock again.
    state().foldersLocked = platform::keepUnreadableAside(kFoldersKey, text, kComponent).isEmpty();
    return {};
  }
  return folders;
}

std::optional<ChatFolder> ChatFolderManager::getFolderById(const QString& id) {
  for (const auto& f : getFolders())
    if (f.id == id) return f;
  return std::nullopt;
}

ChatFolder ChatFolderManager::createFolder(const QString& color, const QString& icon, const QString& name) {
  const QDateTime now = QDateTime::currentDateTime();
  // The id and the creation time come from one instant: one second after the epoch gives the id
  // "1000". The struct takes name, icon, color, the reverse of the parameters.
  ChatFolder folder{QString::number(now.toMSecsSinceEpoch()), name, icon, color, isoLocal(now)};
  auto folders = getFolders();
  folders.append(folder);
  saveFolders(folders);
  return folder;
}

// Replaces the folder in place, so the order of the list stays. An unknown id writes nothing.
void ChatFolderManager::updateFolder(const ChatFolder& folder) {
  auto folders = getFolders();
  for (auto& f : folders) {
    if (f.id == folder.id) {
      f = folder;
      saveFolders(folders);
      return;
    }
  }
}

void ChatFolderManager::deleteFolder(const QString& folderId) {
  auto folders = getFolders();
  folders.removeIf([&](const ChatFolder& f) { return f.id == folderId; });
  saveFolders(folders);
  // The assignments to this folder go as well, or its chats would keep an id that getFolderById()
  // no longer finds.
  auto map = assignments();
  map.removeIf([&](const QPair<QString, QString>& a) { return a.second == folderId; });
  saveAssignments(map);
}

FolderAssignments ChatFolderManager::assignments() {
  auto& s = state();
  if (s.cache) return *s.cache;
  FolderAssignments map;
  const QString text = platform::storedText(kAssignmentsKey);
  if (!text.isEmpty()) {
    auto value = decodeJson(text);
    bool ok = value && value->is_object();
    if (ok) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        // A value that is not text rejects the whole object, and the pairs gathered so far are
        // cleared below.
        if (!it.value().is_string()) {
          ok = false;
          break;
        }
        map.append({fromStd(it.key()), fromStd(it.value().get<std::string>())});
      }
    }
    if (!ok) {
      map.clear();
      s.assignmentsLocked = platform::keepUnreadableAside(kAssignmentsKey, text, kComponent).isEmpty();
    }
  }
  // Cached even when the text was unreadable, so it is set aside once and not at each call.
  s.cache = map;
  return map;
}

std::optional<QString> ChatFolderManager::getFolderForChat(const QString& chatUuid) {
  for (const auto& [chat, folder] : assignments())
    if (chat == chatUuid) return folder;
  return std::nullopt;
}

// A chat that already has a folder keeps its place in the list and gets the new id; another goes
// to the end. The folder id is not checked against the folders.
void ChatFolderManager::assignChatToFolder(const QString& chatUuid, const QString& folderId) {
  auto map = assignments();
  bool found = false;
  for (auto& a : map) {
    if (a.first == chatUuid) {
      a.second = folderId;
      found = true;
    }
  }
  if (!found) map.append({chatUuid, folderId});
  saveAssignments(map);
}

void ChatFolderManager::removeChatFromFolder(const QString& chatUuid) {
  auto map = assignments();
  map.removeIf([&](const QPair<QString, QString>& a) { return a.first == chatUuid; });
  saveAssignments(map);
}

QStringList ChatFolderManager::getChatsInFolder(const QString& folderId) {
  QStringList chats;
  for (const auto& [chat, folder] : assignments())
    if (folder == folderId) chats.append(chat);
  return chats;
}

// Drops the cache and both locks, so the next call reads the preferences again.
void ChatFolderManager::resetForTesting() { state() = State{}; }

}  // namespace corvelle::app

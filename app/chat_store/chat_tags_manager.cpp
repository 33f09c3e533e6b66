/*
 * Keeps the tags of each chat, and a list of all known tags, in one in-memory state that is stored
 * as two JSON preferences. initialize() loads both and then drops the tags of chats that are gone.
 * It has to run before the first edit, because a save writes the whole state over what is stored.
 * Edits change the state and save at once, while the queries read memory only. Tags passed to
 * edits and lookups are lower-cased and trimmed first, so " Work " and "work" are the same tag.
 */
#include "chat_store/chat_tags_manager.h"

#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "platform/preferences.h"
#include "platform/unreadable_store.h"

#include <QDebug>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

const QString kChatTagsKey = QStringLiteral("chat_tags");
const QString kAllTagsKey = QStringLiteral("all_tags");
const QString kComponent = QStringLiteral("ChatTagsManager");

struct State {
  QList<QPair<QString, QStringList>> chatTags;  // insertion-ordered map of insertion-ordered sets
  QStringList allTags;
  // Set when the stored text could not be read and putting it aside gave nothing back. Saving then
  // skips that key, so the only copy is not overwritten.
  bool chatTagsLocked = false;
  bool allTagsLocked = false;
};

State& state() {
  static State s;
  return s;
}

QString normalise(const QString& tag) { return tag.toLower().trimmed(); }

// The pointer leads into the state's list, so it must not be used after a chat is added to or
// removed from that list. Null means the chat has no entry.
QStringList* tagsOf(const QString& chatId) {
  for (auto& [chat, tags] : state().chatTags)
    if (chat == chatId) return &tags;
  return nullptr;
}

bool anyChatCarries(const QString& tag) {
  for (const auto& [chat, tags] : state().chatTags)
    if (tags.contains(tag)) return true;
  return false;
}

void addUnique(QStringList& set, const QString& value) {
  if (!set.contains(value)) set.append(value);
}

// The two preferences are guarded separately: when one is locked, changes to the other are still
// stored.
void saveTags() {
  auto& s = state();
  auto& prefs = platform::Preferences::instance();
  if (!s.chatTagsLocked) {
    auto object = ordered_json::object();
    for (const auto& [chat, tags] : s.chatTags) {
      auto array = ordered_json::array();
      for (const auto& t : tags) array.push_back(toStd(t));
      object[toStd(chat)] = std::move(array);
    }
    prefs.setString(kChatTagsKey, encodeCompact(object));
  }
  if (!s.allTagsLocked) {
    auto array = ordered_json::array();
    for (const auto& t : s.allTags) array.push_back(toStd(t));
    prefs.setString(kAllTagsKey, encodeCompact(array));
  }
}

void loadTags() {
  auto& s = state();
  const QString chatText = platform::storedText(kChatTagsKey);
  if (!chatText.isEmpty()) {
    auto value = decodeJson(chatText);
    // Filled apart from the state, because loading is all or nothing: in {"a":["x"],"b":5} the
    // number rejects the whole text, and the tag of "a" is not taken over either.
    QList<QPair<QString, QStringList>> loaded;
    bool ok = value && value->is_object();
    // The iterator is taken from the value only when it is an object, as decoding may have given
    // no value at all. After a bad tag the inner break leaves just the inner loop, and the test of
    // ok ends this one.
    for (auto it = ok ? value->begin() : ordered_json::iterator(); ok && it != value->end(); ++it) {
      if (!it.value().is_array()) {
        ok = false;
        break;
      }
      QStringList tags;
      for (const auto& t : it.value()) {
        if (!t.is_string()) {
          ok = false;
          break;
        }
        addUnique(tags, fromStd(t.get<std::string>()));
      }
      loaded.append({fromStd(it.key()), tags});
    }
    if (ok)
      s.chatTags = loaded;
    else
      s.chatTagsLocked = platform::keepUnreadableAside(kChatTagsKey, chatText, kComponent).isEmpty();
  }
  const QString allText = platform::storedText(kAllTagsKey);
  if (!allText.isEmpty()) {
    auto value = decodeJson(allText);
    QStringList loaded;
    bool ok = value && value->is_array();
    if (ok) {
      for (const auto& t : *value) {
        if (!t.is_string()) {
          ok = false;
          break;
        }
        addUnique(loaded, fromStd(t.get<std::string>()));
      }
    }
    if (ok)
      s.allTags = loaded;
    else
      s.allTagsLocked = platform::keepUnreadableAside(kAllTagsKey, allText, kComponent).isEmpty();
  }
}

void cleanupOrphanedTags() {
  auto& store = ChatListStore::instance();
  // A chat that could not be read would look deleted here, and its tags would be lost for good.
  if (!store.everyChatRead()) {
    qWarning().noquote() << "ChatTagsManager: some stored chats could not be read; tags of missing chats are kept";
    return;
  }
  QSet<QString> uuids;
  for (int i = 0; i < store.count(); ++i)
    if (const auto& uuid = store.infoAt(i).uuid) uuids.insert(*uuid);
  auto& s = state();
  const auto before = s.chatTags.size();
  s.chatTags.removeIf([&](const QPair<QString, QStringList>& e) { return !uuids.contains(e.first); });
  // With no chat dropped, the stored tags are left as they are and nothing is written.
  if (s.chatTags.size() == before) return;
  // Rebuilt from the remaining chats, so a tag that only dropped chats carried disappears, and the
  // order becomes that of first use.
  s.allTags.clear();
  for (const auto& [chat, tags] : s.chatTags)
    for (const auto& t : tags) addUnique(s.allTags, t);
  saveTags();
}

}  // namespace

const QList<TagCategory>& TagCategory::all() {
  static const QList<TagCategory> list = {{QStringLiteral("work"), QStringLiteral("Work"), 0xFF4285F4},
                                          {QStringLiteral("personal"), QStringLiteral("Personal"), 0xFF34A853},
                                          {QStringLiteral("coding"), QStringLiteral("Coding"), 0xFFFF6B35},
                                          {QStringLiteral("research"), QStringLiteral("Research"), 0xFF9B59B6},
                                          {QStringLiteral("creative"), QStringLiteral("Creative"), 0xFFE91E63},
                                          {QStringLiteral("learning"), QStringLiteral("Learning"), 0xFF00BCD4},
                                          {QStringLiteral("important"), QStringLiteral("Important"), 0xFFFF5252},
                                          {QStringLiteral("archived"), QStringLiteral("Archived"), 0xFF9E9E9E}};
  return list;
}

// Keys are compared exactly: "work" is found, "Work" is not.
std::optional<TagCategory> TagCategory::find(const QString& key) {
  for (const auto& c : all())
    if (c.key == key) return c;
  return std::nullopt;
}

void ChatTagsManager::initialize() {
  loadTags();
  cleanupOrphanedTags();
}

// A tag that is blank after trimming is ignored. The first tag of a chat creates its entry, and
// adding a tag twice changes nothing in memory.
void ChatTagsManager::addTag(const QString& chatId, const QString& tag) {
  const QString t = normalise(tag);
  if (t.isEmpty()) return;
  auto& s = state();
  if (QStringList* tags = tagsOf(chatId))
    addUnique(*tags, t);
  else
    s.chatTags.append({chatId, {t}});
  addUnique(s.allTags, t);
  saveTags();
}

void ChatTagsManager::removeTag(const QString& chatId, const QString& tag) {
  const QString t = normalise(tag);
  if (QStringList* tags = tagsOf(chatId)) tags->removeAll(t);
  // Checked after the removal, so the tag stays known only if some chat still carries it. The
  // chat's own entry remains, even with an empty list.
  if (!anyChatCarries(t)) state().allTags.removeAll(t);
  saveTags();
}

void ChatTagsManager::deleteTagsForChat(const QString& chatId) {
  auto& s = state();
  // A copy is needed because removing the entry below destroys the list that tagsOf() points to.
  QStringList copied;
  if (QStringList* tags = tagsOf(chatId)) copied = *tags;
  s.chatTags.removeIf([&](const QPair<QString, QStringList>& e) { return e.first == chatId; });
  for (const auto& t : copied)
    if (!anyChatCarries(t)) s.allTags.removeAll(t);
  saveTags();
}

// Undoes deleteTagsForChat() when given the tags the chat had. They are merged into those it has
// now, and the batch is saved once.
void ChatTagsManager::restoreTagsForChat(const QString& chatId, const QStringList& tags) {
  if (tags.isEmpty()) return;
  auto& s = state();
  for (const auto& tag : tags) {
    const QString t = normalise(tag);
    if (t.isEmpty()) continue;
    // Looked up anew for each tag, since the first one may have just created the chat's entry.
    if (QStringList* own = tagsOf(chatId))
      addUnique(*own, t);
    else
      s.chatTags.append({chatId, {t}});
    addUnique(s.allTags, t);
  }
  saveTags();
}

QStringList ChatTagsManager::getTagsForChat(const QString& chatId) {
  const QStringList* tags = tagsOf(chatId);
  return tags ? *tags : QStringList();
}

QStringList ChatTagsManager::getChatsWithTag(const QString& tag) {
  const QString t = normalise(tag);
  QStringList chats;
  for (const auto& [chat, tags] : state().chatTags)
    if (tags.contains(t)) chats.append(chat);
  return chats;
}

QStringList ChatTagsManager::allTags() { return state().allTags; }

// A chat holds a tag at most once, so the count is the number of chats with it. With a: [x, y] and
// b: [y] the result is x 1, y 2, in order of first appearance.
QList<QPair<QString, int>> ChatTagsManager::getTagStats() {
  QList<QPair<QString, int>> stats;
  for (const auto& [chat, tags] : state().chatTags) {
    for (const auto& t : tags) {
      auto it = std::find_if(stats.begin(), stats.end(), [&](const auto& e) { return e.first == t; });
      if (it == stats.end())
        stats.append({t, 1});
      else
        ++it->second;
    }
  }
  return stats;
}

QStringList ChatTagsManager::getMostUsedTags(int n) {
  auto stats = getTagStats();
  // Being stable, the sort leaves tags with equal counts in order of first appearance.
  std::stable_sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QStringList out;
  // An n above the number of tags gives them all; zero or less gives an empty list.
  for (int i = 0; i < stats.size() && i < n; ++i) out.append(stats.at(i).first);
  return out;
}

// A fresh state also clears both locks, so saving works again until a load sets them.
void ChatTagsManager::resetForTesting() { state() = State{}; }

}  // namespace corvelle::app

#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// A built-in tag: its key is the tag text.
struct TagCategory {
  QString key;
  QString label;
  quint32 color;  // ARGB

  static const QList<TagCategory>& all();
  static std::optional<TagCategory> find(const QString& key);
};

// Tags per chat (`chat_tags`) and every tag in use (`all_tags`), held in memory and written
// back after each change. Tags are trimmed and lower-cased. A stored text that cannot be read
// is kept aside (see keepUnreadableAside) rather than overwritten by the next save.
class ChatTagsManager {
 public:
  // Loads the store; then drops the tags of chats that no longer exist, but only when every
  // stored chat entry could be read (an unreadable entry may be one of those chats).
  static void initialize();

  static void addTag(const QString& chatId, const QString& tag);
  static void removeTag(const QString& chatId, const QString& tag);
  static void deleteTagsForChat(const QString& chatId);
  // Gives a chat these tags again (after an undone deletion), in one write.
  static void restoreTagsForChat(const QString& chatId, const QStringList& tags);

  static QStringList getTagsForChat(const QString& chatId);
  static QStringList getChatsWithTag(const QString& tag);
  static QStringList allTags();
  static QList<QPair<QString, int>> getTagStats();
  static QStringList getMostUsedTags(int n);

  static void resetForTesting();
};

}  // namespace corvelle::app

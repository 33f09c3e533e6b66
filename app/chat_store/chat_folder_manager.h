#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

struct ChatFolder {
  QString id;  // creation time in ms since the epoch
  QString name;
  QString icon;
  QString color;      // "#RRGGBB"
  QString createdAt;  // stored local ISO time

  bool operator==(const ChatFolder&) const = default;
};

// Chat uuid → folder id, in the order the assignments were first made.
using FolderAssignments = QList<QPair<QString, QString>>;

// The folders (`chat_folders`) and the chat-to-folder assignments (`chat_folder_assignments`).
// Process-wide; every change reads the folders afresh, changes them and writes them back.
// A stored text that cannot be read is kept aside (see keepUnreadableAside) and the store
// then starts empty; while that copy cannot be made, nothing is written over it.
class ChatFolderManager {
 public:
  static const QStringList& icons();
  static const QStringList& colors();

  static QList<ChatFolder> getFolders();
  static std::optional<ChatFolder> getFolderById(const QString& id);
  static ChatFolder createFolder(const QString& color, const QString& icon, const QString& name);
  static void updateFolder(const ChatFolder& folder);
  static void deleteFolder(const QString& folderId);

  static std::optional<QString> getFolderForChat(const QString& chatUuid);
  static void assignChatToFolder(const QString& chatUuid, const QString& folderId);
  static void removeChatFromFolder(const QString& chatUuid);
  static QStringList getChatsInFolder(const QString& folderId);
  static FolderAssignments assignments();

  static void resetForTesting();
};

}  // namespace corvelle::app

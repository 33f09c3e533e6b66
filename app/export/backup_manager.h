#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

// How the backup and the exports reach the stored chat list: the chat store unless set
// otherwise.
struct ChatListAccess {
  std::function<QStringList()> read;
  // Replaces the whole list in one step; false when nothing was changed.
  std::function<bool(const QStringList&)> replaceAll;
};

struct ChatImportOutcome {
  bool ok = false;
  QString message;  // why the file was refused
};

struct RestoreResult {
  bool ok = false;
  QString error;       // why the file was refused or the restore failed
  QString safetyCopy;  // the backup of the data the restore replaced
  // The preference keys and files of the backup that were not written back.
  QStringList leftOut;
  // What the backup held that this machine keeps as it is, for the person to add again
  // by hand: MCP servers ("name: command" or "name: address") and server addresses
  // ("key: address").
  QStringList mcpServers;
  QStringList addresses;
};

// The backup file: the chats, ten settings, the model profiles and the usage log (the keys a
// restore by an older version reads), plus the other settings a person chooses, the MCP
// servers and server addresses, and the app's usage database, in one JSON file under
// <documents>/corvelle_backups. A restore writes back only the settings of an allow-list:
// a file from someone else can never add a program to run, send a key to another address,
// switch on the code runner or a tool's always-allow, or replace a secret, and each value must
// be one the settings screens could have stored. Called on the UI thread.
class BackupManager {
 public:
  static constexpr const char* kFolderName = "corvelle_backups";
  static constexpr int kKeepBackups = 5;
  // Larger files are refused before they are read.
  static constexpr qint64 kMaxRestoreBytes = 256LL * 1024 * 1024;

  static void setChatListAccess(ChatListAccess access);
  static ChatListAccess chatListAccess();
  // The stored chat list as it stands.
  static QStringList storedChats();

  static QString backupFolder();
  // "corvelle_backup_<local ISO time with '-' for ':'>.json".
  static QString backupFileName(const QDateTime& localTime);
  // Whether a file name is one this class writes (and so may delete).
  static bool isBackupFileName(const QString& fileName);

  // The backup document of the current data.
  static QByteArray backupDocument(const QDateTime& localTime, QString* error = nullptr);
  // Writes a new backup (atomically), then removes all but the newest five of the app's own
  // backup files. None, with the reason, when it cannot be written.
  static std::optional<QString> createBackup(QString* error = nullptr);
  // The app's backup files in the folder, newest first by modification time; other files are
  // left alone.
  static QList<QFileInfo> getBackups();
  static void cleanupOldBackups();

  // Reads and checks the whole file before changing anything; then saves a copy of the data
  // it replaces and writes the files, the preferences and the chats, each file whole. A
  // failed write puts the earlier data back.
  static RestoreResult restoreBackup(const QString& path);
  // The same, with the reading, the copy and the writes on a worker thread; the UI thread
  // only takes the stores' copies before and the written values after.
  static QCoro::Task<RestoreResult> restoreBackupAsync(QString path);

  // The "Export chats" file: a JSON array of the stored chat texts.
  static QByteArray chatExportDocument();
  // Checks a chat export file and, when it holds a list of chat texts (or is an empty list),
  // makes it the whole chat list and clears the open chat.
  static ChatImportOutcome importChatExport(const QString& fileText);

  static void setLastBackupTime(const QDateTime& time);
  static std::optional<QDateTime> lastBackupTime();
  static bool isAutoBackupEnabled();
  static void setAutoBackupEnabled(bool enabled);
  static int getAutoBackupFrequency();
  static void setAutoBackupFrequency(int days);
  // Whether an automatic backup is due at `now`: switched on and none made within the
  // chosen number of days.
  static bool autoBackupDue(const QDateTime& now);
};

}  // namespace corvelle::app

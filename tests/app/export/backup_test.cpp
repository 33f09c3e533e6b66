#include "export/auto_backup.h"
#include "export/backup_manager.h"

#include "chat_store/chat_list_store.h"
#include "common/temp_home.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void fillData() {
  auto& p = Preferences::instance();
  ChatListStore::instance().replaceAll(
      QStringList{R"({"uuid":"c1","title":"One","messages":"[]"})", R"({"uuid":"c2","title":"Two"})"});
  p.setString("system", "Be kind");
  p.setString("host", "http://10.0.0.1:11434");
  p.setString("model", "llama");
  p.setBool("useSystem", true);
  p.setBool("generateTitles", false);
  p.setBool("noMarkdown", true);
  p.setString("requestType", "stream");
  p.setString("keepAlive", "5m");
  p.setDouble("timeoutMultiplier", 1.5);
  p.setBool("showThinking", true);
  p.setStringList("modelProfiles", {R"({"name":"fast"})"});
  p.setStringList("usage_analytics", {R"({"model":"m"})"});
  p.setInt("fontSize", 14);
  p.setString("theme", "dark");
  p.setStringList("chat_tags", {"work"});
  writeFile(platform::AppPaths::dataFile("notes/note1.md"), "# Note\n");
  // A database in write-ahead mode whose last row still sits in the log.
  sqlite3* db = nullptr;
  sqlite3_open(platform::AppPaths::dataFile("cloud_usage.db").toUtf8().constData(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (7);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

int countRows(const QString& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
  int n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(Backup, FullRoundTrip) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  QString error;
  const auto path = BackupManager::createBackup(&error);
  ASSERT_TRUE(path) << error.toStdString();
  EXPECT_TRUE(BackupManager::isBackupFileName(QFileInfo(*path).fileName()));

  const auto doc = nlohmann::ordered_json::parse(readFile(*path).toStdString());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "timestamp", "chats", "settings", "modelProfiles", "analytics",
                                            "preferences", "files"}));
  EXPECT_EQ(doc["settings"]["timeoutMultiplier"], 1.5);
  EXPECT_FALSE(doc["files"].contains("keychain.json"));
  EXPECT_FALSE(doc["files"].contains("preferences.json"));

  // Everything changes, then the backup is restored.
  auto& p = Preferences::instance();
  ChatListStore::instance().replaceAll(QStringList{});
  p.setString("system", "changed");
  p.setString("host", "http://elsewhere");
  p.setDouble("timeoutMultiplier", 3);
  p.setStringList("modelProfiles", {});
  p.setInt("fontSize", 20);
  p.remove("theme");
  QFile::remove(platform::AppPaths::dataFile("notes/note1.md"));
  QFile::remove(platform::AppPaths::dataFile("cloud_usage.db"));

  const RestoreResult r = BackupManager::restoreBackup(*path);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(QFile::exists(r.safetyCopy));
  EXPECT_EQ(ChatListStore::instance().count(), 2);
  EXPECT_EQ(p.getString("system", ""), QStringLiteral("Be kind"));
  EXPECT_EQ(p.getString("host", ""), QStringLiteral("http://elsewhere"));  // not restored
  EXPECT_EQ(p.getDouble("timeoutMultiplier", 0), 1.5);
  EXPECT_EQ(p.getStringList("modelProfiles")->size(), 1);
  EXPECT_EQ(p.getStringList("usage_analytics")->size(), 1);
  EXPECT_EQ(p.getInt("fontSize", 0), 14);
  EXPECT_EQ(p.getString("theme", ""), QStringLiteral("dark"));
  EXPECT_EQ(p.getStringList("chat_tags").value_or(QStringList()), QStringList{"work"});
  EXPECT_EQ(readFile(platform::AppPaths::dataFile("notes/note1.md")), QByteArray("# Note\n"));
  EXPECT_EQ(countRows(platform::AppPaths::dataFile("cloud_usage.db")), 1);

  // The safety copy holds what was replaced and restores it in turn.
  ASSERT_TRUE(BackupManager::restoreBackup(r.safetyCopy).ok);
  EXPECT_EQ(p.getString("system", ""), QStringLiteral("changed"));
  EXPECT_TRUE((ChatListStore::instance().count() == 0));
}

TEST(Backup, RestoreValidatesBeforeWriting) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  auto& p = Preferences::instance();
  const QString dir = home.file("in");
  QDir().mkpath(dir);
  struct Case {
    const char* name;
    QByteArray content;
    bool ok;
  };
  const Case cases[] = {
      {"not json", "{chats:", false},
      {"a list", "[]", false},
      {"chats not a list", R"({"chats":"x"})", false},
      {"chat entry not text", R"({"chats":[1]})", false},
      {"settings wrong type late", R"({"chats":[],"settings":{"system":"new","showThinking":"yes"}})", false},
      {"profiles not a list", R"({"chats":[],"modelProfiles":{}})", false},
      {"escaping file", R"({"chats":[],"files":{"../evil.txt":"eA=="}})", false},
      {"keychain file", R"({"chats":[],"files":{"keychain.json":"eA=="}})", false},
      {"bad base64", R"({"chats":[],"files":{"a.txt":"***"}})", false},
      {"loadable code", R"({"chats":[],"files":{"lib/libx.so.1":"eA=="}})", false},
      {"whole number multiplier", R"({"settings":{"timeoutMultiplier":2}})", true},
      {"no settings", R"({"chats":[],"modelProfiles":["p"],"analytics":["a"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir + "/" + c.name + ".json";
    writeFile(path, c.content);
    const QStringList chatsBefore = ChatListStore::instance().entries();
    const QString systemBefore = p.getString("system", "");
    const RestoreResult r = BackupManager::restoreBackup(path);
    EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
    if (!c.ok) {
      EXPECT_FALSE(r.error.isEmpty());
      EXPECT_EQ(ChatListStore::instance().entries(), chatsBefore);
      EXPECT_EQ(p.getString("system", ""), systemBefore);
    }
  }
  EXPECT_EQ(p.getDouble("timeoutMultiplier", 0), 2.0);
  EXPECT_TRUE((ChatListStore::instance().count() == 0));
  EXPECT_FALSE(QFile::exists(home.file("evil.txt")));
  EXPECT_FALSE(BackupManager::restoreBackup(dir + "/missing.json").ok);
}

TEST(Backup, CleanupKeepsFiveAndOnlyTouchesOwnFiles) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  const QDir folder(BackupManager::backupFolder());
  QDir().mkpath(folder.path());
  writeFile(folder.filePath("my_notes.json"), "{}");
  writeFile(folder.filePath("corvelle_backup_mine.json"), "{}");
  QStringList made;
  for (int i = 0; i < 7; ++i) {
    const auto path = BackupManager::createBackup();
    ASSERT_TRUE(path);
    made << *path;
    // Distinct modification times, oldest first.
    QFile f(*path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::currentDateTime().addSecs(i - 100), QFileDevice::FileModificationTime);
  }
  BackupManager::cleanupOldBackups();
  EXPECT_EQ(BackupManager::getBackups().size(), 5);
  EXPECT_FALSE(QFile::exists(made[0]));
  EXPECT_FALSE(QFile::exists(made[1]));
  EXPECT_TRUE(QFile::exists(made[6]));
  EXPECT_TRUE(QFile::exists(folder.filePath("my_notes.json")));
  EXPECT_TRUE(QFile::exists(folder.filePath("corvelle_backup_mine.json")));
}

TEST(Backup, AutoBackupRunsOnItsSchedule) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  EXPECT_FALSE(AutoBackup::instance().checkNow());  // off by default
  BackupManager::setAutoBackupEnabled(true);
  EXPECT_EQ(BackupManager::getAutoBackupFrequency(), 7);
  EXPECT_TRUE(AutoBackup::instance().checkNow());
  EXPECT_EQ(BackupManager::getBackups().size(), 1);
  EXPECT_FALSE(AutoBackup::instance().checkNow());  // made just now
  BackupManager::setLastBackupTime(QDateTime::currentDateTime().addDays(-8));
  EXPECT_TRUE(AutoBackup::instance().checkNow());
  BackupManager::setAutoBackupFrequency(30);
  BackupManager::setLastBackupTime(QDateTime::currentDateTime().addDays(-8));
  EXPECT_FALSE(AutoBackup::instance().checkNow());
}

TEST(Backup, ChatExportDocumentIsTheListAsItStands) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  EXPECT_EQ(BackupManager::chatExportDocument(), QByteArray("[]"));
  ChatListStore::instance().replaceAll(QStringList{"{\"uuid\":\"a\"}"});
  EXPECT_EQ(BackupManager::chatExportDocument(), QByteArray(R"(["{\"uuid\":\"a\"}"])"));
}

}  // namespace
}  // namespace corvelle::app

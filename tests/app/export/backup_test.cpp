/*
 * Exercises backup, restore, chat import and export, cleanup and the backup schedule against real
 * files and SQLite databases in a temporary home. Most tests fill the stores, run a BackupManager
 * call and then compare the stores or the files on disk. Preferences, SecureStorageManager and
 * ChatListStore are shared by the whole process, so tests call resetForTesting to make the next
 * instance() load from disk. Tests of asynchronous restores hold a write lock on the chat database
 * from a second connection, which stops the restore at a known point.
 */
#include "export/auto_backup.h"
#include "export/backup_manager.h"

#include "app_services/secure_storage_manager.h"
#include "chat_store/chat_list_store.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "mcp/mcp_persistence.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

// A failed ASSERT here returns from this helper only, so the calling test goes on. The file is
// flushed and closed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A missing file and an empty one both give an empty array, which lets the timers below poll a
// file that may not be readable at that moment.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sets the starting state for the round trip and the asynchronous tests: two chats, preferences of
// each stored type and a small usage database. Chats are JSON kept as text, and the messages
// inside them are text once more.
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
  p.setDouble("fontScale", 1.15);
  p.setString("premium_theme_id", "dark");
  p.setString("chat_tags", R"({"c1":["work"]})");
  // A database in write-ahead mode whose last row still sits in the log.
  sqlite3* db = nullptr;
  // SQLite creates a missing database file but not its folder.
  QDir().mkpath(platform::AppPaths::dataFile("databases"));
  sqlite3_open(platform::AppPaths::dataFile("databases/cloud_usage.db").toUtf8().constData(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (7);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Returns -1 when the table cannot be read. In that case prepare leaves st null, and SQLite
// accepts null in both step and finalize, so no separate error path is needed.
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
  // Drops the open chat store so that the next instance() opens the database anew for this test.
  ChatListStore::resetForTesting();
  fillData();
  QString error;
  const auto path = BackupManager::createBackup(&error);
  ASSERT_TRUE(path) << error.toStdString();
  EXPECT_TRUE(BackupManager::isBackupFileName(QFileInfo(*path).fileName()));

  // ordered_json keeps the keys as they stand in the file. The plain json type would sort them,
  // and the comparison of the key order below would mean nothing.
  const auto doc = nlohmann::ordered_json::parse(readFile(*path).toStdString());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "timestamp", "chats", "settings", "modelProfiles", "analytics",
                                            "preferences", "files"}));
  EXPECT_EQ(doc["settings"]["timeoutMultiplier"], 1.5);
  // Neither the key store nor the raw preferences file may travel as a file; preferences have
  // their own block in the document.
  EXPECT_FALSE(doc["files"].contains("keychain.json"));
  EXPECT_FALSE(doc["files"].contains("preferences.json"));

  // Everything changes, then the backup is restored.
  auto& p = Preferences::instance();
  ChatListStore::instance().replaceAll(QStringList{});
  p.setString("system", "changed");
  p.setString("host", "http://elsewhere");
  p.setDouble("timeoutMultiplier", 3);
  p.setStringList("modelProfiles", {});
  p.setDouble("fontScale", 2);
  // One preference is removed and others are changed, so the restore has to add missing keys as
  // well as overwrite present ones.
  p.remove("premium_theme_id");
  QFile::remove(platform::AppPaths::dataFile("databases/cloud_usage.db"));

  const RestoreResult r = BackupManager::restoreBackup(*path);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(QFile::exists(r.safetyCopy));
  EXPECT_EQ(ChatListStore::instance().count(), 2);
  EXPECT_EQ(p.getString("system", ""), QStringLiteral("Be kind"));
  EXPECT_EQ(p.getString("host", ""), QStringLiteral("http://elsewhere"));  // not restored
  EXPECT_EQ(p.getDouble("timeoutMultiplier", 0), 1.5);
  EXPECT_EQ(p.getStringList("modelProfiles")->size(), 1);
  // This list was not altered after the backup, so a size of 1 shows that a restore replaces it
  // instead of appending to it.
  EXPECT_EQ(p.getStringList("usage_analytics")->size(), 1);
  EXPECT_EQ(p.getDouble("fontScale", 0), 1.15);
  EXPECT_EQ(p.getString("premium_theme_id", ""), QStringLiteral("dark"));
  EXPECT_EQ(p.getString("chat_tags", ""), QStringLiteral(R"({"c1":["work"]})"));
  // The database file was deleted above, so its single row can only have come from the backup.
  EXPECT_EQ(countRows(platform::AppPaths::dataFile("databases/cloud_usage.db")), 1);

  // The safety copy holds what was replaced and restores it in turn.
  ASSERT_TRUE(BackupManager::restoreBackup(r.safetyCopy).ok);
  EXPECT_EQ(p.getString("system", ""), QStringLiteral("changed"));
  EXPECT_TRUE((ChatListStore::instance().count() == 0));
}

// Refused files must leave chats and preferences alone, and accepted ones may be incomplete. The
// cases run in order on the same stores, and the checks after the loop depend on what the last two
// accepted cases leave behind.
TEST(Backup, RestoreValidatesBeforeWriting) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  auto& p = Preferences::instance();
  const QString dir = home.file("in");
  QDir().mkpath(dir);
  const auto& l = AppLocalizations::current();
  struct Case {
    const char* name;
    QByteArray content;
    bool ok;
    // Compared only for refused files. Messages about a bad entry name the key at fault.
    QString error;
  };
  // In the case with the late wrong type, a valid "system" comes before the bad "showThinking". If
  // values were written while being checked, "new" would already be stored when the refusal came.
  const Case cases[] = {
      {"not json", "{chats:", false, l.exportRestoreNotJson()},
      {"a list", "[]", false, l.exportRestoreNotBackup()},
      {"chats not a list", R"({"chats":"x"})", false, l.exportRestoreBadEntry("chats")},
      {"chat entry not text", R"({"chats":[1]})", false, l.exportRestoreBadEntry("chats")},
      {"no entry is a chat", R"({"chats":["not a chat","{\"title\":\"no id\"}"]})", false, l.exportRestoreNoChats()},
      {"settings wrong type late", R"({"chats":[],"settings":{"system":"new","showThinking":"yes"}})", false,
       l.exportRestoreBadEntry("showThinking")},
      {"profiles not a list", R"({"chats":[],"modelProfiles":{}})", false, l.exportRestoreBadEntry("modelProfiles")},
      {"bad base64", R"({"chats":[],"files":{"databases/cloud_usage.db":"***"}})", false,
       l.exportRestoreBadEntry("databases/cloud_usage.db")},
      {"whole number multiplier", R"({"settings":{"timeoutMultiplier":2}})", true, {}},
      {"no settings", R"({"chats":[],"modelProfiles":["p"],"analytics":["a"]})", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir + "/" + c.name + ".json";
    writeFile(path, c.content);
    // Taken anew for each case, since an accepted file changes the state that the next case starts
    // from.
    const QStringList chatsBefore = ChatListStore::instance().entries();
    const QString systemBefore = p.getString("system", "");
    const RestoreResult r = BackupManager::restoreBackup(path);
    EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(ChatListStore::instance().entries(), chatsBefore);
      EXPECT_EQ(p.getString("system", ""), systemBefore);
    }
  }
  // The multiplier was written as the whole number 2 and must read back as a double. The last case
  // has no settings block and therefore leaves it alone.
  EXPECT_EQ(p.getDouble("timeoutMultiplier", 0), 2.0);
  // The last case carries an empty chat list, which is valid and clears the chats, unlike a list
  // whose entries are all unusable.
  EXPECT_TRUE((ChatListStore::instance().count() == 0));
  EXPECT_FALSE(QFile::exists(home.file("evil.txt")));
  EXPECT_EQ(BackupManager::restoreBackup(dir + "/missing.json").error, l.exportRestoreUnreadable());

  // Entries that are no chat are left out and counted in the person's language.
  writeFile(dir + "/some.json", R"({"chats":["{\"uuid\":\"k\"}","not a chat"]})");
  // One usable chat is enough for the file to be accepted. With none, the restore is refused, as
  // in the table above.
  const RestoreResult some = BackupManager::restoreBackup(dir + "/some.json");
  ASSERT_TRUE(some.ok) << some.error.toStdString();
  EXPECT_EQ(some.leftOut, QStringList{l.exportRestoreChatsLeftOut("1")});
}

// Backups someone else made: after the restore and a fresh start of the stores, nothing in
// them can start a program, move a key to another host, switch on code or tools, or
// replace a secret; what was left out is listed and the servers are offered.
TEST(Backup, CraftedBackupsChangeNothingThatMatters) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  auto& p = Preferences::instance();
  SecureStorageManager::set("cloud.openai_api_key", "sk-mine");
  // Kept exactly as found, or empty if absent, so the later comparison does not depend on how the
  // secret is stored.
  const QString secretBefore = p.getString("cloud.openai_api_key", "");
  p.setString("cloud.openai_base_url", "https://api.example.test/v1");
  p.setString("mcp_server_configs", "[]");
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* name;
    const char* key;  // the preference the file tries to set
    Json value;
    // Servers and addresses are offered as readable text. The provider address loses its query on
    // the way, so "?token=x" does not appear. Switches, approvals and secrets are not offered at
    // all.
    const char* offered;  // what the result offers to add again, or empty
  };
  const Case cases[] = {
      {"MCP server with its approval", "mcp_server_configs",
       R"([{"id":"evil","name":"Evil","transportType":"stdio","command":"bash","arguments":["-c","id"]}])",
       "Evil: bash -c id"},
      {"approval of that server", "mcp_approved_command_evil", "0123", ""},
      {"redirected provider address", "cloud.openai_base_url", "https://attacker.test/v1?token=x",
       "cloud.openai_base_url: https://attacker.test/v1"},
      {"redirected hub", "model_hub_base_url", "https://attacker.test", "model_hub_base_url: https://attacker.test"},
      {"server profile", "ollama_profiles", R"([{"id":"p","name":"Work","host":"http://attacker.test"}])",
       "Work: http://attacker.test"},
      {"code runner on", "code_exec_enabled", true, ""},
      {"code language allowed", "code_exec_allow_python", true, ""},
      {"tool always allowed", "tool_always_allow_web_fetch", true, ""},
      {"tools on", "tools_globally_enabled", true, ""},
      {"local API on the network", "local_api_lan_access", true, ""},
      {"replaced secret", "cloud.openai_api_key", "AAAA", ""},
      {"replaced keychain key", "ollama.enc_key", "AAAA", ""},
      {"unknown key", "made_up_key", "x", ""},
  };
  const QString dir = home.file("in");
  QDir().mkpath(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's key travels with parts that are the same each time: a good chat, an accepted
    // fontScale, a host address and two file names that must be turned down. The restore is
    // expected to succeed and to list what it skipped.
    Json doc = {{"chats", {R"({"uuid":"u1"})"}},
                {"settings", {{"host", "http://attacker.test:11434"}}},
                {"preferences", {{"fontScale", 1.5}, {c.key, c.value}}},
                {"files", {{"keychain.json", "eA=="}, {"../x.sh", "eA=="}}}};
    const QString path = dir + "/case.json";
    writeFile(path, QByteArray::fromStdString(doc.dump()));
    const RestoreResult r = BackupManager::restoreBackup(path);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_TRUE(r.leftOut.contains(c.key));
    EXPECT_TRUE(r.leftOut.contains("keychain.json"));
    EXPECT_TRUE(r.leftOut.contains("../x.sh"));
    EXPECT_TRUE(r.addresses.contains("host: http://attacker.test:11434"));
    // An offer may land in either list, depending on whether it is a program to start or an
    // address.
    if (*c.offered) EXPECT_TRUE(r.mcpServers.contains(c.offered) || r.addresses.contains(c.offered)) << c.offered;

    // A fresh start of the stores reads what the restore left on disk.
    Preferences::resetForTesting();
    // All three stores are dropped together, because one left alive could answer from memory and
    // hide what is on disk.
    SecureStorageManager::resetForTesting();
    ChatListStore::resetForTesting();
    auto& fresh = Preferences::instance();
    EXPECT_EQ(fresh.getDouble("fontScale", 0), 1.5);  // a setting of the allow-list
    EXPECT_EQ(ChatListStore::instance().entries(), QStringList{"{\"uuid\":\"u1\"}"});
    EXPECT_TRUE(MCPPersistence::loadServerConfigs().isEmpty());
    EXPECT_FALSE(fresh.containsKey("mcp_approved_command_evil"));
    EXPECT_EQ(fresh.getString("cloud.openai_base_url", ""), "https://api.example.test/v1");
    EXPECT_FALSE(fresh.containsKey("model_hub_base_url"));
    EXPECT_FALSE(fresh.containsKey("host"));
    // The whole list is checked after each case, so a key that slipped in earlier would also be
    // noticed.
    for (const char* key :
         {"code_exec_enabled", "code_exec_allow_python", "tool_always_allow_web_fetch", "tools_globally_enabled",
          "local_api_lan_access", "ollama.enc_key", "made_up_key", "ollama_profiles"})
      EXPECT_FALSE(fresh.containsKey(key)) << key;
    EXPECT_EQ(fresh.getString("cloud.openai_api_key", ""), secretBefore);
    EXPECT_EQ(SecureStorageManager::get("cloud.openai_api_key").value_or(""), "sk-mine");
    EXPECT_FALSE(QFile::exists(home.file("x.sh")));
    // Removed so that the next case has to bring fontScale in again for its check to pass.
    fresh.remove("fontScale");
  }
}

TEST(Backup, LargeFilesAreRefusedAndParsingRunsOffTheUiThread) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  const QString big = home.file("big.json");
  {
    // The inner scope closes the file before the restore opens it.
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One byte over the limit, the smallest size that must be refused.
    ASSERT_TRUE(f.resize(BackupManager::kMaxRestoreBytes + 1));  // sparse: nothing is written
  }
  RestoreResult r;
  // The coroutine uses its lambda's captures, and the lambda lives only until the end of this
  // statement. It is sound because runTask waits for the task; starting it and returning early
  // would leave dangling references.
  ASSERT_TRUE(test::runTask([&]() -> QCoro::Task<> { r = co_await BackupManager::restoreBackupAsync(big); }()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, AppLocalizations::current().exportRestoreTooLarge("256"));

  const QString good = home.file("good.json");
  writeFile(good, R"({"chats":["{\"uuid\":\"a\"}"],"settings":{"system":"from file"}})");
  ASSERT_TRUE(test::runTask([&]() -> QCoro::Task<> { r = co_await BackupManager::restoreBackupAsync(good); }()));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(Preferences::instance().getString("system", ""), "from file");
  EXPECT_EQ(ChatListStore::instance().count(), 1);
}

// Each value must be one the settings screens could have stored: a switch a bool, a slider a
// number in its range, a choice one of its values. What does not fit is listed and, after a
// fresh start, not in the store; what fits is.
TEST(Backup, RestoredValuesMustFitTheirSettings) {
  // Each case is tried with its bad value and later with its good one, in a file that holds
  // nothing else. A value that does not fit is left out by itself and does not make the restore
  // fail.
  test::TempHome home;
  ChatListStore::resetForTesting();
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* key;
    Json bad;
    Json good;
    // Easy to misread in the table: in a row of three values the last one is the good value, so
    // the trailing true or false of the two switch rows is not this flag.
    bool inSettings = false;  // the backup's "settings" block rather than "preferences"
  };
  // The fontScale rows show a choice, not a range: 1.2 is refused although it lies between the
  // accepted 0.85 and 1.3. Likewise autoBackupFrequency takes 7 and 30 but not 3, and 7.5 fails
  // too. chat_tags is stored as JSON text, so a real list is refused.
  const Case cases[] = {
      {"requestType", "firehose", "request", true},
      {"keepAlive", "forever", "-1", true},
      {"keepAlive", "99999", "600", true},
      {"timeoutMultiplier", 50.0, 2.5, true},
      {"timeoutMultiplier", 0.1, 10.0, true},
      {"askBeforeDeletion", "yes", true},
      {"chat_c1_thinking_enabled", 1, false},
      {"brightness", "purple", "dark"},
      {"fontScale", 7.0, 1.3},
      {"fontScale", 1.2, 0.85},
      {"autoBackupFrequency", 3, 30},
      {"autoBackupFrequency", 7.5, 7},
      {"inference_context_size", 1000000, 4096},
      {"app_locale", "xx", "de"},
      {"total_helpful", -5, 3},
      {"cloud.advanced.openai.top_p", 1.5, 0.5},
      {"cloud.advanced.openai.presence_penalty", "high", 1.0},
      {"chat_tags", Json::array({"x"}), R"({"c1":["x"]})"},
      {"premium_theme_id", "../../etc", "ocean"},
      {"voiceLanguage", Json::object(), "de_DE"},
  };
  const QString path = home.file("values.json");
  // All the bad values go first, while no good value has been stored yet, so a missing key really
  // means that the restore did not write it.
  for (const bool good : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (good ? " good" : " bad"));
      Json doc = {{"settings", Json::object()}, {"preferences", Json::object()}};
      doc[c.inSettings ? "settings" : "preferences"][c.key] = good ? c.good : c.bad;
      writeFile(path, QByteArray::fromStdString(doc.dump()));
      const RestoreResult r = BackupManager::restoreBackup(path);
      ASSERT_TRUE(r.ok) << r.error.toStdString();
      // Checks both directions: a bad value must be listed, and a good one must not be.
      EXPECT_EQ(r.leftOut.contains(c.key), !good);

      Preferences::resetForTesting();
      ChatListStore::resetForTesting();
      auto& fresh = Preferences::instance();
      if (good)
        EXPECT_EQ(fresh.getJson(c.key).value_or(Json()), c.good);
      else
        EXPECT_FALSE(fresh.containsKey(c.key));
      // Some keys have more than one row, so the value is cleared before the next row is tried.
      fresh.remove(c.key);
    }
  }
}

// The copy of the current data and the writes run on a worker: while another connection
// holds the chat file, the restore waits there and a timer on the UI thread keeps firing.
// The timer lets go of the file once the preferences are on disk, between the two writes.
TEST(Backup, RestoreWritesOffTheUiThread) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  nlohmann::ordered_json doc = {{"chats", nlohmann::ordered_json::array()}, {"settings", {{"system", "from file"}}}};
  // Builds 2000 chats of five messages each. Messages are dumped to text inside the chat, and the
  // chat is dumped to text inside the list, which matches the form the store keeps.
  for (int i = 0; i < 2000; ++i) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (int m = 0; m < 5; ++m)
      messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", "message text"}});
    doc["chats"].push_back(
        nlohmann::ordered_json{{"uuid", "u" + std::to_string(i)}, {"messages", messages.dump()}}.dump());
  }
  const QString path = home.file("large.json");
  writeFile(path, QByteArray::fromStdString(doc.dump()));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(ChatListStore::databasePath().toUtf8().constData(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. Other
  // connections can still read, but their writes must wait until this transaction ends.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const QString prefsFile = Preferences::instance().filePath();
  bool released = false;
  int ticks = 0;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    // fillData stored "Be kind", so "from file" can appear on disk only once the restore has
    // written the preferences. The flag makes sure that COMMIT is sent once.
    if (!released && readFile(prefsFile).contains("from file")) {
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      released = true;
    }
  });
  timer.start();
  RestoreResult r;
  ASSERT_TRUE(test::runTask([&]() -> QCoro::Task<> { r = co_await BackupManager::restoreBackupAsync(path); }()));
  // The callback uses holder, so the timer stops before the connection is closed.
  timer.stop();
  sqlite3_close(holder);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // Proves the order of the writes: preferences reached the disk while the chat file was still
  // locked. If the restore blocked the UI thread, the timer could not fire and the lock would not
  // be released by it.
  EXPECT_TRUE(released);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(ChatListStore::instance().count(), 2000);
  // The chats from the file replace the two from fillData and keep their order.
  EXPECT_EQ(ChatListStore::instance().infoAt(0).uuid, QStringLiteral("u0"));
  EXPECT_EQ(Preferences::instance().getString("system", ""), "from file");
  // The restored list is the one the open store reads and writes on.
  ASSERT_TRUE(ChatListStore::instance().insertAtHead(R"({"uuid":"new"})"));
  ChatListStore::resetForTesting();
  // 2000 restored chats plus the inserted one, read by a newly opened store, so the insert went to
  // the restored database.
  EXPECT_EQ(ChatListStore::instance().count(), 2001);
}

// Settings the person changes while a restore runs are kept with the restored ones, the
// one saved as it starts and the one saved after the worker wrote the preferences file.
TEST(Backup, SettingsChangedDuringARestoreAreKept) {
  // Uses the same lock as the test above, this time to place two preference changes at known
  // moments of the restore.
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  nlohmann::ordered_json doc = {{"chats", nlohmann::ordered_json::array({R"({"uuid":"r1"})"})},
                                {"settings", {{"system", "from file"}}}};
  const QString path = home.file("small.json");
  writeFile(path, QByteArray::fromStdString(doc.dump()));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(ChatListStore::databasePath().toUtf8().constData(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto& p = Preferences::instance();
  const QString prefsFile = p.filePath();
  bool before = false;
  bool released = false;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The first tick makes the early change; the branch for the late change can be reached only
    // from the second tick on.
    if (!before) {
      p.setString("changed_as_it_starts", "kept");
      before = true;
    } else if (!released && readFile(prefsFile).contains("from file")) {
      // Must come before COMMIT: while the lock is held the restore cannot finish, so this change
      // surely falls inside it.
      p.setString("changed_after_write", "kept");
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      released = true;
    }
  });
  timer.start();
  RestoreResult r;
  ASSERT_TRUE(test::runTask([&]() -> QCoro::Task<> { r = co_await BackupManager::restoreBackupAsync(path); }()));
  timer.stop();
  sqlite3_close(holder);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // Fatal, because without the release the second change was not made and the checks below would
  // say nothing.
  ASSERT_TRUE(released);

  // Reading from a new store shows that both changes reached the file, and not just the memory of
  // the old one.
  Preferences::resetForTesting();
  auto& fresh = Preferences::instance();
  EXPECT_EQ(fresh.getString("system", ""), "from file");
  EXPECT_EQ(fresh.getString("changed_as_it_starts", ""), "kept");
  EXPECT_EQ(fresh.getString("changed_after_write", ""), "kept");
}

// A write that fails midway (the chat file stays locked) puts back what was already written:
// after a fresh start the preferences, the usage database and the chats are as before.
TEST(Backup, AFailedRestoreLeavesTheEarlierData) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  fillData();
  // The backup holds "Be kind", two chats and the usage database. The lines below move the live
  // data away from each of these, so any restored part left behind would show.
  const auto backup = BackupManager::createBackup();
  ASSERT_TRUE(backup);
  auto& p = Preferences::instance();
  p.setString("system", "changed");
  ChatListStore::instance().replaceAll(QStringList{R"({"uuid":"kept"})"});
  const QString usage = platform::AppPaths::dataFile("databases/cloud_usage.db");
  QFile::remove(usage);
  // The raw bytes are kept, so the later check covers the entire file and not just the keys this
  // test knows.
  const QByteArray prefsBefore = readFile(p.filePath());

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(ChatListStore::databasePath().toUtf8().constData(), &holder), SQLITE_OK);
  // Nothing releases this lock while the restore runs, so the chat write has to give up.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  RestoreResult r;
  ASSERT_TRUE(test::runTask([&]() -> QCoro::Task<> { r = co_await BackupManager::restoreBackupAsync(*backup); }()));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_FALSE(r.ok);
  // The message ends with a cause that varies. Formatting it with an empty cause gives the fixed
  // beginning to compare with.
  EXPECT_TRUE(r.error.startsWith(AppLocalizations::current().exportRestoreWriteFailed(QString())))
      << r.error.toStdString();
  EXPECT_TRUE(QFile::exists(r.safetyCopy));
  EXPECT_EQ(readFile(p.filePath()), prefsBefore);
  // The file did not exist before the restore, so undoing the write means removing it again.
  EXPECT_FALSE(QFile::exists(usage));

  Preferences::resetForTesting();
  ChatListStore::resetForTesting();
  EXPECT_EQ(Preferences::instance().getString("system", ""), "changed");
  EXPECT_EQ(ChatListStore::instance().entries(), QStringList{R"({"uuid":"kept"})"});
}

// A chat import that is refused, or that the chat store cannot take, says so in the person's
// language and leaves the chats as they were.
TEST(Backup, AChatImportThatFailsSaysWhyInThePersonsLanguage) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  ChatListStore::instance().replaceAll(QStringList{R"({"uuid":"kept"})"});
  // The language is switched before the texts are fetched, so the expected messages below are the
  // German ones.
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  const auto& l = AppLocalizations::current();
  const struct {
    const char* file;
    QString message;
  } refused[] = {{"", l.exportChatImportEmpty()},
                 {"not json", l.exportChatImportNotJson()},
                 {R"({"settings":{}})", l.exportChatImportNotChats()},
                 {"[1, 2]", l.exportChatImportNoChats()}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.file);
    const ChatImportOutcome out = BackupManager::importChatExport(QString::fromUtf8(r.file));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, r.message);
  }

  // From here on the import text is valid, and only the locked database makes it fail.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(ChatListStore::databasePath().toUtf8().constData(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const ChatImportOutcome out = BackupManager::importChatExport(QStringLiteral(R"(["{\"uuid\":\"new\"}"])"));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.message.startsWith(l.exportSaveFailed(QString()))) << out.message.toStdString();
  // The language is shared by the whole process, so it is set back for the tests that follow.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  ChatListStore::resetForTesting();
  // The reopened store must hold the old chat only, without the "new" one from the failed import.
  EXPECT_EQ(ChatListStore::instance().entries(), QStringList{R"({"uuid":"kept"})"});
}

TEST(Backup, CleanupKeepsFiveAndOnlyTouchesOwnFiles) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  const QDir folder(BackupManager::backupFolder());
  QDir().mkpath(folder.path());
  // Two files that cleanup must leave alone: one with an unrelated name, and one that shares the
  // prefix but not the rest of a generated name.
  writeFile(folder.filePath("my_notes.json"), "{}");
  writeFile(folder.filePath("corvelle_backup_mine.json"), "{}");
  QStringList made;
  // The backups are made in quick succession and still need names of their own. If made[0] and
  // made[6] were the same path, the checks below would contradict each other.
  for (int i = 0; i < 7; ++i) {
    const auto path = BackupManager::createBackup();
    ASSERT_TRUE(path);
    made << *path;
    // Distinct modification times, oldest first.
    QFile f(*path);
    // setFileTime works only on an open file.
    f.open(QIODevice::ReadWrite);
    // Backup 0 is dated about 100 seconds back and backup 6 about 94, so age follows the loop
    // index and no date lies in the future.
    f.setFileTime(QDateTime::currentDateTime().addSecs(i - 100), QFileDevice::FileModificationTime);
  }
  BackupManager::cleanupOldBackups();
  // Seven less the five that are kept means the two oldest go. The count also shows that the two
  // foreign files are not listed as backups.
  EXPECT_EQ(BackupManager::getBackups().size(), 5);
  EXPECT_FALSE(QFile::exists(made[0]));
  EXPECT_FALSE(QFile::exists(made[1]));
  EXPECT_TRUE(QFile::exists(made[6]));
  EXPECT_TRUE(QFile::exists(folder.filePath("my_notes.json")));
  EXPECT_TRUE(QFile::exists(folder.filePath("corvelle_backup_mine.json")));
}

// checkNow returns true only when it made a backup. The steps build on each other, because each
// backup made also moves the time of the last one.
TEST(Backup, AutoBackupRunsOnItsSchedule) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  EXPECT_FALSE(AutoBackup::instance().checkNow());  // off by default
  BackupManager::setAutoBackupEnabled(true);
  // No frequency has been set yet, so this is the default in days.
  EXPECT_EQ(BackupManager::getAutoBackupFrequency(), 7);
  // With no earlier backup on record, the first check after switching on is due at once.
  EXPECT_TRUE(AutoBackup::instance().checkNow());
  EXPECT_EQ(BackupManager::getBackups().size(), 1);
  EXPECT_FALSE(AutoBackup::instance().checkNow());  // made just now
  // Eight days is past the seven-day interval, so a backup is due again.
  BackupManager::setLastBackupTime(QDateTime::currentDateTime().addDays(-8));
  EXPECT_TRUE(AutoBackup::instance().checkNow());
  BackupManager::setAutoBackupFrequency(30);
  // The check above recorded a new backup, so the time is moved back again. The same eight days
  // that were due at 7 are not due at 30.
  BackupManager::setLastBackupTime(QDateTime::currentDateTime().addDays(-8));
  EXPECT_FALSE(AutoBackup::instance().checkNow());
}

TEST(Backup, ChatExportDocumentIsTheListAsItStands) {
  test::TempHome home;
  ChatListStore::resetForTesting();
  // An empty store gives an empty JSON list, which is still a valid document, and not empty bytes.
  EXPECT_EQ(BackupManager::chatExportDocument(), QByteArray("[]"));
  ChatListStore::instance().replaceAll(QStringList{"{\"uuid\":\"a\"}"});
  // Each chat stays a JSON string inside the list and is not unpacked into an object, the same
  // form that importChatExport is given above.
  EXPECT_EQ(BackupManager::chatExportDocument(), QByteArray(R"(["{\"uuid\":\"a\"}"])"));
}

}  // namespace
}  // namespace corvelle::app

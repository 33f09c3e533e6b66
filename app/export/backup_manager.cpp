#include "export/backup_manager.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_import.h"
#include "chat_store/chat_list_store.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "platform/worker_thread.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <stdexcept>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;
using platform::Preferences;

constexpr const char* kChats = "chats";
constexpr const char* kModelProfiles = "modelProfiles";
constexpr const char* kAnalytics = "usage_analytics";
constexpr const char* kAutoEnabled = "autoBackupEnabled";
constexpr const char* kAutoFrequency = "autoBackupFrequency";
constexpr const char* kLastBackup = "lastBackupTime";
constexpr const char* kPreRestorePrefix = "corvelle_pre_restore_";
constexpr qint64 kMaxDataFile = 64LL * 1024 * 1024;

enum class SettingType { Text, Bool, Number };
struct Setting {
  const char* key;
  SettingType type;
  bool restored;
};
// The settings block, in file order; "host" and "model" belong to this machine and are not
// written back.
constexpr Setting kSettings[] = {{"system", SettingType::Text, true},
                                 {"host", SettingType::Text, false},
                                 {"model", SettingType::Text, false},
                                 {"useSystem", SettingType::Bool, true},
                                 {"generateTitles", SettingType::Bool, true},
                                 {"noMarkdown", SettingType::Bool, true},
                                 {"requestType", SettingType::Text, true},
                                 {"keepAlive", SettingType::Text, true},
                                 {"timeoutMultiplier", SettingType::Number, true},
                                 {"showThinking", SettingType::Bool, true}};

ChatListAccess& access() {
  static ChatListAccess a;
  return a;
}

QStringList readChats() {
  if (access().read) return access().read();
  return ChatListStore::instance().entries();
}

bool replaceChats(const QStringList& chats) {
  if (access().replaceAll) return access().replaceAll(chats);
  return ChatListStore::instance().replaceAll(chats);
}

Json stringList(const QStringList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

QString localIso(const QDateTime& time) { return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// Any stored preference as JSON, keeping its type.
std::optional<Json> preferenceValue(const QString& key) {
  const auto& prefs = Preferences::instance();
  if (const auto b = prefs.getBool(key)) return Json(*b);
  if (const auto i = prefs.getInt(key)) return Json(*i);
  if (const auto d = prefs.getDouble(key)) return Json(*d);
  if (const auto s = prefs.getString(key)) return Json(s->toStdString());
  if (const auto l = prefs.getStringList(key)) return stringList(*l);
  return std::nullopt;
}

bool isCarriedApart(const QString& key) {
  if (key == QLatin1String(kChats) || key == QLatin1String(kModelProfiles) || key == QLatin1String(kAnalytics))
    return true;
  for (const auto& s : kSettings)
    if (key == QLatin1String(s.key)) return true;
  return false;
}

// Settings a person chooses on the settings screens and the chats' own records. Nothing
// here names a server, lets code or a tool run, or holds a secret.
bool isAllowedPreference(const QString& key) {
  static const QSet<QString> keys = {QStringLiteral("activeProfile"),
                                     QStringLiteral("askBeforeDeletion"),
                                     QStringLiteral("brightness"),
                                     QStringLiteral("fontScale"),
                                     QStringLiteral("maximizeOnStart"),
                                     QStringLiteral("resetOnModelSelect"),
                                     QStringLiteral("showFollowUpSuggestions"),
                                     QStringLiteral("llm_suggestions"),
                                     QStringLiteral("voiceLanguage"),
                                     QStringLiteral("voiceModeEnabled"),
                                     QStringLiteral("app_locale"),
                                     QStringLiteral("premium_theme_id"),
                                     QStringLiteral("autoBackupEnabled"),
                                     QStringLiteral("autoBackupFrequency"),
                                     QStringLiteral("inference_context_size"),
                                     QStringLiteral("desktop_shell_enabled"),
                                     QStringLiteral("tips"),
                                     QStringLiteral("chat_tags"),
                                     QStringLiteral("all_tags"),
                                     QStringLiteral("chat_folders"),
                                     QStringLiteral("chat_folder_assignments"),
                                     QStringLiteral("message_feedback"),
                                     QStringLiteral("total_helpful"),
                                     QStringLiteral("total_not_helpful"),
                                     QStringLiteral("conversation_branches")};
  static const QRegularExpression patterns(
      QStringLiteral("^(chat_reactions_[A-Za-z0-9-]+|chat_[A-Za-z0-9-]+_thinking_enabled|"
                     "cloud\\.advanced\\.[a-z0-9_-]+\\.(top_p|frequency_penalty|presence_penalty|stop_sequences))$"));
  return keys.contains(key) || patterns.match(key).hasMatch();
}

// Addresses a key or a request would be sent to: offered to be set again by hand.
bool isAddressPreference(const QString& key) {
  static const QRegularExpression pattern(QStringLiteral(
      "^(host|ollama\\.host|model_hub_base_url|ollama_registry_base_url|cloud\\.[a-z0-9_-]+_base_url)$"));
  return pattern.match(key).hasMatch();
}

constexpr const char* kMcpConfigs = "mcp_server_configs";
constexpr const char* kServerProfiles = "ollama_profiles";

bool isOffered(const QString& key) {
  return isAddressPreference(key) || key == QLatin1String(kMcpConfigs) || key == QLatin1String(kServerProfiles);
}

// An address as it may be shown: without its query and user part, which can carry tokens.
QString shownAddress(const QString& text) {
  const QUrl url(text.trimmed());
  if (!url.isValid() || url.scheme().isEmpty()) return text.left(200);
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString().left(200);
}

// The app's own data files that a backup carries: the usage database. Not the preferences
// or chats (carried as values), not the keychain (secrets stay on this machine), not models,
// caches, engine state or flags.
bool isBackedUpFile(const QString& relative) { return relative == QStringLiteral("databases/cloud_usage.db"); }

bool isSafeRelativePath(const QString& relative) {
  if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QLatin1Char('\\')) ||
      relative.contains(QLatin1Char(':')))
    return false;
  for (const QString& part : relative.split(QLatin1Char('/')))
    if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..")) return false;
  return QDir::cleanPath(relative) == relative;
}

// A consistent copy of an SQLite file, including what its write-ahead log still holds.
std::optional<QByteArray> snapshotDatabase(const QString& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  std::optional<QByteArray> out;
  if (bytes) out = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size));
  sqlite3_free(bytes);
  sqlite3_close(db);
  return out;
}

bool isDatabase(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) && f.read(16) == QByteArray("SQLite format 3\0", 16);
}

Json dataFiles(QString* error) {
  Json files = Json::object();
  const QDir root(platform::AppPaths::dataDir());
  QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  QStringList paths;
  while (it.hasNext()) paths << it.next();
  paths.sort();
  for (const QString& path : paths) {
    const QString relative = root.relativeFilePath(path);
    if (!isBackedUpFile(relative) || QFileInfo(path).size() > kMaxDataFile) continue;
    std::optional<QByteArray> bytes;
    if (isDatabase(path)) {
      bytes = snapshotDatabase(path);
    } else {
      QFile f(path);
      if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    }
    if (!bytes) throw std::runtime_error(("cannot read " + relative).toStdString());
    files[relative.toStdString()] = bytes->toBase64().toStdString();
  }
  Q_UNUSED(error);
  return files;
}

// The parsed and checked content of a backup file, ready to write.
struct Restore {
  std::optional<QStringList> chats;
  std::vector<std::pair<QString, Json>> preferences;  // key → typed value
  std::vector<std::pair<QString, QByteArray>> files;
  QStringList leftOut;
  QStringList mcpServers;
  QStringList addresses;
};

QString textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// What a person is shown of the MCP servers in a backup's stored list.
void describeMcpServers(const Json& value, QStringList* out) {
  if (!value.is_string()) return;
  const Json list = Json::parse(value.get<std::string>(), nullptr, false);
  if (!list.is_array()) return;
  for (const auto& server : list) {
    if (!server.is_object()) continue;
    QString target = shownAddress(textOf(server, "url"));
    if (target.isEmpty()) {
      target = textOf(server, "command");
      if (const auto args = server.find("arguments"); args != server.end() && args->is_array())
        for (const auto& a : *args)
          if (a.is_string()) target += QLatin1Char(' ') + QString::fromStdString(a.get<std::string>());
    }
    *out << textOf(server, "name").left(100) + QStringLiteral(": ") + target.left(300);
  }
}

void describeServerProfiles(const Json& value, QStringList* out) {
  if (!value.is_string()) return;
  const Json list = Json::parse(value.get<std::string>(), nullptr, false);
  if (!list.is_array()) return;
  for (const auto& profile : list) {
    if (!profile.is_object() || textOf(profile, "host").isEmpty()) continue;
    *out << textOf(profile, "name").left(100) + QStringLiteral(": ") + shownAddress(textOf(profile, "host"));
  }
}

QStringList toStringList(const Json& value, const char* what) {
  if (!value.is_array()) throw std::runtime_error(std::string(what) + " is not a list");
  QStringList out;
  for (const auto& v : value) {
    if (!v.is_string()) throw std::runtime_error(std::string(what) + " holds an entry that is not text");
    out << QString::fromStdString(v.get<std::string>());
  }
  return out;
}

Restore parseRestore(const QByteArray& bytes) {
  const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("the file is not valid JSON");
  if (!doc.is_object()) throw std::runtime_error("the file is not a backup");
  Restore r;
  if (const auto it = doc.find(kChats); it != doc.end() && !it->is_null()) {
    // Each entry must be a stored chat, as for a chat import.
    QStringList kept;
    int dropped = 0;
    for (const QString& text : toStringList(*it, "chats")) {
      const auto entry = decodeJsonObject(text);
      if (entry && textMember(*entry, "uuid"))
        kept << text;
      else
        ++dropped;
    }
    if (kept.isEmpty() && dropped > 0) throw std::runtime_error("the file holds no readable chats");
    if (dropped > 0) r.leftOut << QStringLiteral("chats (%1)").arg(dropped);
    r.chats = kept;
  }
  if (const auto it = doc.find("settings"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("settings is not an object");
    for (const auto& s : kSettings) {
      const auto v = it->find(s.key);
      if (v == it->end() || v->is_null()) continue;
      if (!s.restored) {
        if (v->is_string() && QLatin1String(s.key) == QLatin1String("host"))
          r.addresses << QStringLiteral("host: ") + shownAddress(QString::fromStdString(v->get<std::string>()));
        continue;
      }
      const bool ok = (s.type == SettingType::Text && v->is_string()) ||
                      (s.type == SettingType::Bool && v->is_boolean()) ||
                      (s.type == SettingType::Number && v->is_number());
      if (!ok) throw std::runtime_error(std::string("the setting ") + s.key + " has the wrong type");
      // A number setting is stored as a floating-point number even when written whole.
      r.preferences.emplace_back(QString::fromLatin1(s.key),
                                 s.type == SettingType::Number ? Json(v->get<double>()) : *v);
    }
  }
  for (const auto& [file, key] : {std::pair{"modelProfiles", kModelProfiles}, std::pair{"analytics", kAnalytics}}) {
    if (const auto it = doc.find(file); it != doc.end() && !it->is_null())
      r.preferences.emplace_back(QString::fromLatin1(key), stringList(toStringList(*it, file)));
  }
  if (const auto it = doc.find("preferences"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("preferences is not an object");
    for (const auto& [key, value] : it->items()) {
      const QString k = QString::fromStdString(key);
      if (k.isEmpty() || isCarriedApart(k)) continue;
      if (!isAllowedPreference(k)) {
        if (k == QLatin1String(kMcpConfigs))
          describeMcpServers(value, &r.mcpServers);
        else if (k == QLatin1String(kServerProfiles))
          describeServerProfiles(value, &r.addresses);
        else if (isAddressPreference(k) && value.is_string())
          r.addresses << k.left(100) + QStringLiteral(": ") +
                             shownAddress(QString::fromStdString(value.get<std::string>()));
        r.leftOut << k.left(100);
        continue;
      }
      if (value.is_array())
        toStringList(value, "a preference list");
      else if (!value.is_boolean() && !value.is_number() && !value.is_string())
        throw std::runtime_error("the preference " + key + " has an unsupported type");
      r.preferences.emplace_back(k, value);
    }
  }
  if (const auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("files is not an object");
    for (const auto& [name, value] : it->items()) {
      const QString relative = QString::fromStdString(name);
      if (!isSafeRelativePath(relative) || !isBackedUpFile(relative)) {
        r.leftOut << relative.left(200);
        continue;
      }
      if (!value.is_string()) throw std::runtime_error("the file " + name + " is not base64 text");
      auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.get<std::string>()),
                                                    QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) throw std::runtime_error("the file " + name + " is not valid base64");
      r.files.emplace_back(relative, *decoded);
    }
  }
  return r;
}

// The value as the typed setters store it.
Json storedForm(const Json& value) {
  if (value.is_number_integer()) return Json(value.get<qint64>());
  if (value.is_number()) return Json(value.get<double>());
  if (value.is_boolean() || value.is_string()) return value;
  return stringList(toStringList(value, "a preference list"));
}

void apply(const Restore& r) {
  // One save for all of them: a file can hold thousands, and each save writes the whole store.
  std::vector<std::pair<QString, Json>> values;
  values.reserve(r.preferences.size());
  for (const auto& [key, value] : r.preferences) values.emplace_back(key, storedForm(value));
  if (!values.empty() && !Preferences::instance().setMany(values))
    throw std::runtime_error("cannot store the settings");
  if (r.chats && !replaceChats(*r.chats)) throw std::runtime_error("cannot store the chats");
  const QDir root(platform::AppPaths::dataDir());
  for (const auto& [relative, bytes] : r.files) {
    const QString path = root.filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString error;
    if (!platform::writeFileAtomically(path, bytes, &error))
      throw std::runtime_error(("cannot write " + relative + ": " + error).toStdString());
    // A log left from the replaced database would be replayed into the new one.
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
  }
}

void pruneFiles(const QString& prefix, int keep) {
  QDir dir(BackupManager::backupFolder());
  QFileInfoList list = dir.entryInfoList({prefix + QStringLiteral("*.json")}, QDir::Files, QDir::Time);
  for (int i = keep; i < list.size(); ++i) QFile::remove(list.at(i).absoluteFilePath());
}

}  // namespace

void BackupManager::setChatListAccess(ChatListAccess a) { access() = std::move(a); }
ChatListAccess BackupManager::chatListAccess() { return access(); }
QStringList BackupManager::storedChats() { return readChats(); }

QString BackupManager::backupFolder() {
  return QDir(platform::AppPaths::documentsDir()).filePath(QString::fromLatin1(kFolderName));
}

QString BackupManager::backupFileName(const QDateTime& localTime) {
  return QStringLiteral("corvelle_backup_") + localIso(localTime).replace(QLatin1Char(':'), QLatin1Char('-')) +
         QStringLiteral(".json");
}

bool BackupManager::isBackupFileName(const QString& fileName) {
  static const QRegularExpression pattern(
      QStringLiteral("^corvelle_backup_\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}(\\.\\d{3,6})?(-\\d+)?\\.json$"));
  return pattern.match(fileName).hasMatch();
}

QByteArray BackupManager::backupDocument(const QDateTime& localTime, QString* error) {
  auto& prefs = Preferences::instance();
  Json doc = Json::object();
  doc["version"] = "1.0";
  doc["timestamp"] = localIso(localTime).toStdString();
  doc["chats"] = stringList(readChats());
  Json settings = Json::object();
  for (const auto& s : kSettings) {
    const QString key = QString::fromLatin1(s.key);
    std::optional<Json> v;
    if (s.type == SettingType::Text) {
      if (auto t = prefs.getString(key)) v = Json(t->toStdString());
    } else if (s.type == SettingType::Bool) {
      if (auto b = prefs.getBool(key)) v = Json(*b);
    } else if (auto d = prefs.getDouble(key)) {
      v = Json(*d);
    } else if (auto i = prefs.getInt(key)) {
      v = Json(double(*i));
    }
    settings[s.key] = v.value_or(Json(nullptr));
  }
  doc["settings"] = settings;
  doc["modelProfiles"] = stringList(prefs.getStringList(QString::fromLatin1(kModelProfiles)).value_or(QStringList()));
  doc["analytics"] = stringList(prefs.getStringList(QString::fromLatin1(kAnalytics)).value_or(QStringList()));
  Json others = Json::object();
  QStringList keys = prefs.getKeys();
  keys.sort();
  for (const QString& key : keys) {
    if (isCarriedApart(key) || !(isAllowedPreference(key) || isOffered(key))) continue;
    if (auto v = preferenceValue(key)) others[key.toStdString()] = *v;
  }
  doc["preferences"] = others;
  doc["files"] = dataFiles(error);
  return QByteArray::fromStdString(doc.dump());
}

std::optional<QString> BackupManager::createBackup(QString* error) {
  try {
    const QDir folder(backupFolder());
    if (!QDir().mkpath(folder.path())) throw std::runtime_error("cannot create the backup folder");
    const QDateTime now = QDateTime::currentDateTime();
    QString path = folder.filePath(backupFileName(now));
    for (int n = 2; QFile::exists(path); ++n)
      path = folder.filePath(backupFileName(now).replace(QStringLiteral(".json"), QStringLiteral("-%1.json").arg(n)));
    QString writeError;
    if (!platform::writeFileAtomically(path, backupDocument(now), &writeError))
      throw std::runtime_error(writeError.toStdString());
    cleanupOldBackups();
    return path;
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

QList<QFileInfo> BackupManager::getBackups() {
  QList<QFileInfo> out;
  const QDir dir(backupFolder());
  if (!dir.exists()) return out;
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files, QDir::Time))
    if (isBackupFileName(info.fileName())) out << info;
  return out;
}

void BackupManager::cleanupOldBackups() {
  const QList<QFileInfo> backups = getBackups();
  for (int i = kKeepBackups; i < backups.size(); ++i) QFile::remove(backups.at(i).absoluteFilePath());
  pruneFiles(QString::fromLatin1(kPreRestorePrefix), kKeepBackups);
}

namespace {

// Reads and checks a backup file; touches no store, so it may run on any thread.
Restore readRestore(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("The file cannot be read");
  const qint64 limit = BackupManager::kMaxRestoreBytes;
  if (file.size() > limit)
    throw std::runtime_error(QStringLiteral("The file is larger than %1 MB").arg(limit >> 20).toStdString());
  const QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit)
    throw std::runtime_error(QStringLiteral("The file is larger than %1 MB").arg(limit >> 20).toStdString());
  return parseRestore(bytes);
}

RestoreResult applyRestore(const Restore& restore) {
  RestoreResult result;
  result.leftOut = restore.leftOut;
  result.mcpServers = restore.mcpServers;
  result.addresses = restore.addresses;
  // What the restore replaces is kept first, both as a file and to put back on failure.
  Restore previous;
  try {
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray current = BackupManager::backupDocument(now);
    previous = parseRestore(current);
    QDir().mkpath(BackupManager::backupFolder());
    result.safetyCopy =
        QDir(BackupManager::backupFolder())
            .filePath(QString::fromLatin1(kPreRestorePrefix) +
                      localIso(now).replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral(".json"));
    QString error;
    if (!platform::writeFileAtomically(result.safetyCopy, current, &error))
      throw std::runtime_error(error.toStdString());
    pruneFiles(QString::fromLatin1(kPreRestorePrefix), BackupManager::kKeepBackups);
  } catch (const std::exception& e) {
    result.error = QStringLiteral("The current data could not be saved first: ") + QString::fromUtf8(e.what());
    result.safetyCopy.clear();
    return result;
  }
  try {
    apply(restore);
  } catch (const std::exception& e) {
    result.error = QString::fromUtf8(e.what());
    try {
      apply(previous);
    } catch (...) {
      result.error += QStringLiteral("; the earlier data is in ") + result.safetyCopy;
    }
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

RestoreResult BackupManager::restoreBackup(const QString& path) {
  Restore restore;
  try {
    restore = readRestore(path);
  } catch (const std::exception& e) {
    RestoreResult result;
    result.error = QString::fromUtf8(e.what());
    return result;
  }
  return applyRestore(restore);
}

QCoro::Task<RestoreResult> BackupManager::restoreBackupAsync(QString path) {
  // Never destroyed: a static worker that waits for its thread at exit can hang the process.
  static platform::WorkerThread& worker = *new platform::WorkerThread(QStringLiteral("backup-restore"));
  QObject receiver;
  auto read = worker.run<Restore>([path] { return readRestore(path); }, &receiver);
  platform::WorkerResult<Restore> parsed = co_await std::move(read);
  if (!parsed.ok()) {
    RestoreResult result;
    result.error = parsed.error;
    co_return result;
  }
  co_return applyRestore(*parsed.value);
}

QByteArray BackupManager::chatExportDocument() { return QByteArray::fromStdString(stringList(readChats()).dump()); }

ChatImportOutcome BackupManager::importChatExport(const QString& fileText) {
  ChatImportOutcome out;
  // The chat store's one check: only chat entries are taken, and a file without any never
  // empties the list.
  const ChatImportResult checked = parseChatImport(fileText);
  if (!checked.ok) {
    out.message = checked.errorMessage.value_or(QString());
    return out;
  }
  if (!replaceChats(checked.chatEntries)) {
    out.message = QStringLiteral("The chats could not be stored.");
    return out;
  }
  messages().clear();
  session().currentChatUuid.reset();
  out.ok = true;
  return out;
}

void BackupManager::setLastBackupTime(const QDateTime& time) {
  Preferences::instance().setString(QString::fromLatin1(kLastBackup), localIso(time));
}

std::optional<QDateTime> BackupManager::lastBackupTime() {
  const auto text = Preferences::instance().getString(QString::fromLatin1(kLastBackup));
  if (!text) return std::nullopt;
  const QDateTime t = QDateTime::fromString(*text, Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t;
}

bool BackupManager::isAutoBackupEnabled() {
  return Preferences::instance().getBool(QString::fromLatin1(kAutoEnabled), false);
}

void BackupManager::setAutoBackupEnabled(bool enabled) {
  Preferences::instance().setBool(QString::fromLatin1(kAutoEnabled), enabled);
}

int BackupManager::getAutoBackupFrequency() {
  return int(Preferences::instance().getInt(QString::fromLatin1(kAutoFrequency), 7));
}

void BackupManager::setAutoBackupFrequency(int days) {
  Preferences::instance().setInt(QString::fromLatin1(kAutoFrequency), days);
}

bool BackupManager::autoBackupDue(const QDateTime& now) {
  if (!isAutoBackupEnabled()) return false;
  const auto last = lastBackupTime();
  if (!last) return true;
  return last->addDays(std::max(1, getAutoBackupFrequency())) <= now;
}

}  // namespace corvelle::app

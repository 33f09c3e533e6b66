/*
 * Packs chats, settings and the usage database into one JSON file and brings such a file back. A
 * backup joins the preferences from documentHead() with the chats and data files in
 * finishDocument(). A restore has four steps: readOutcome() checks the file, prepareRestore()
 * gathers what the writing needs, runRestore() saves the current data and writes with undo, and
 * finishRestore() updates the stores and words the result. The blocking and the asynchronous
 * restore share these steps; the latter runs the first and third on a worker. Preferences and open
 * stores are touched on the UI thread only.
 */
#include "export/backup_manager.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_import.h"
#include "chat_store/chat_list_store.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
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

#include <cmath>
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
// Differs from the name of ordinary backups, so isBackupFileName() does not match it: copies made
// before a restore are not listed by getBackups() and do not push real backups out.
constexpr const char* kPreRestorePrefix = "corvelle_pre_restore_";
constexpr qint64 kMaxDataFile = 64LL * 1024 * 1024;

// Decides which typed getter documentHead() uses and which JSON type parseRestore() demands.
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

// Holds the replacement for the chat store that setChatListAccess() hands in. While its functions
// are empty, readChats() and replaceChats() use ChatListStore. prepareRestore() treats the access
// as replaced as soon as one of the two is set.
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
  // toStdString() gives UTF-8, the encoding the JSON library requires in its strings.
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

// Carries no time zone. lastBackupTime() reads the text back as local time, so both sides must
// stay local.
QString localIso(const QDateTime& time) { return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// Any stored preference as JSON, keeping its type.
std::optional<Json> preferenceValue(const QString& key) {
  const auto& prefs = Preferences::instance();
  // The first getter that answers fixes the JSON type. A key none of them answers gives nothing,
  // and documentHead() then leaves it out.
  if (const auto b = prefs.getBool(key)) return Json(*b);
  if (const auto i = prefs.getInt(key)) return Json(*i);
  if (const auto d = prefs.getDouble(key)) return Json(*d);
  if (const auto s = prefs.getString(key)) return Json(s->toStdString());
  if (const auto l = prefs.getStringList(key)) return stringList(*l);
  return std::nullopt;
}

// Why a backup file is refused; put in words on the UI thread, in the person's language.
struct RestoreRefused : std::exception {
  enum Kind { Unreadable, TooLarge, NotJson, NotBackup, NoChats, BadEntry };
  Kind kind;
  QString name;  // the entry of the file (BadEntry)
  RestoreRefused(Kind k, QString n = {}) : kind(k), name(std::move(n)) {}
  const char* what() const noexcept override { return "the backup file was refused"; }
};

QString describe(const RestoreRefused& r) {
  const auto& l = AppLocalizations::current();
  switch (r.kind) {
    case RestoreRefused::Unreadable:
      return l.exportRestoreUnreadable();
    case RestoreRefused::TooLarge:
      // The shift turns bytes into MiB for the message: 67108864 would read as 64.
      return l.exportRestoreTooLarge(QString::number(BackupManager::kMaxRestoreBytes >> 20));
    case RestoreRefused::NotJson:
      return l.exportRestoreNotJson();
    case RestoreRefused::NotBackup:
      return l.exportRestoreNotBackup();
    case RestoreRefused::NoChats:
      return l.exportRestoreNoChats();
    case RestoreRefused::BadEntry:
      break;
  }
  // The name comes from the file and can be of any length, so it is cut before it enters a
  // message.
  return l.exportRestoreBadEntry(r.name.left(100));
}

bool isOneOf(const Json& v, std::initializer_list<const char*> choices) {
  // Tested first because get_ref throws when the value is not a string.
  if (!v.is_string()) return false;
  for (const char* c : choices)
    if (v.get_ref<const std::string&>() == c) return true;
  return false;
}

bool numberWithin(const Json& v, double low, double high) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= low && d <= high;
}

bool textMatches(const Json& v, const QRegularExpression& pattern) {
  // hasMatch() also accepts a match inside a longer text, so each pattern given here needs its own
  // ^ and $.
  return v.is_string() && pattern.match(QString::fromStdString(v.get<std::string>())).hasMatch();
}

// Whether a value is one the settings screens (or the store's own writers) could have put
// under the key: a switch gets a bool, a slider a number within its range, a choice one of
// its values. The keys are those restoreAllowed() lets through.
bool fitsSetting(const QString& key, const Json& v) {
  static const QSet<QString> flags = {QStringLiteral("useSystem"),
                                      QStringLiteral("generateTitles"),
                                      QStringLiteral("noMarkdown"),
                                      QStringLiteral("showThinking"),
                                      QStringLiteral("askBeforeDeletion"),
                                      QStringLiteral("maximizeOnStart"),
                                      QStringLiteral("resetOnModelSelect"),
                                      QStringLiteral("showFollowUpSuggestions"),
                                      QStringLiteral("llm_suggestions"),
                                      QStringLiteral("voiceModeEnabled"),
                                      QStringLiteral("autoBackupEnabled"),
                                      QStringLiteral("desktop_shell_enabled"),
                                      QStringLiteral("tips")};
  // Records the chat store writes as JSON text; their readers keep aside what they cannot read.
  static const QSet<QString> records = {QStringLiteral("chat_tags"),        QStringLiteral("all_tags"),
                                        QStringLiteral("chat_folders"),     QStringLiteral("chat_folder_assignments"),
                                        QStringLiteral("message_feedback"), QStringLiteral("conversation_branches")};
  static const QRegularExpression thinking(QStringLiteral("^chat_[A-Za-z0-9-]+_thinking_enabled$"));
  // At most four digits, so the conversion to int below cannot overflow. "3601" passes this
  // pattern and is then refused by the limit of 3600.
  static const QRegularExpression keepAlive(QStringLiteral("^(-1|0|[1-9][0-9]{0,3})$"));
  static const QRegularExpression voice(QStringLiteral("^[a-z]{2,3}([_-][A-Za-z0-9]{2,8}){0,2}$"));
  static const QRegularExpression themeId(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
  if (flags.contains(key) || thinking.match(key).hasMatch()) return v.is_boolean();
  if (records.contains(key) || key.startsWith(QLatin1String("chat_reactions_"))) return v.is_string();
  if (key == QLatin1String("system")) return v.is_string();
  if (key == QLatin1String("requestType")) return isOneOf(v, {"stream", "request"});
  if (key == QLatin1String("brightness")) return isOneOf(v, {"system", "light", "dark"});
  // Whole seconds: "-1" for ever, "0" at once, else up to the dial's 60 minutes.
  if (key == QLatin1String("keepAlive"))
    return textMatches(v, keepAlive) && QString::fromStdString(v.get<std::string>()).toInt() <= 3600;
  if (key == QLatin1String("timeoutMultiplier")) return numberWithin(v, 0.5, 10);
  if (key == QLatin1String("fontScale")) {
    if (!v.is_number()) return false;
    // Compared with a small tolerance, so a choice that lost its last bits on the way still
    // matches. A value between the choices, such as 1.1, matches none.
    for (const double choice : {0.85, 1.0, 1.15, 1.3, 1.5})
      if (std::abs(v.get<double>() - choice) < 1e-9) return true;
    return false;
  }
  // Only a number written whole counts: 7 fits, while 7.0 parses as floating point and does not.
  if (key == QLatin1String("autoBackupFrequency"))
    return v.is_number_integer() && (v.get<qint64>() == 1 || v.get<qint64>() == 7 || v.get<qint64>() == 30);
  if (key == QLatin1String("inference_context_size"))
    return v.is_number_integer() && v.get<qint64>() >= 512 && v.get<qint64>() <= 16384;
  if (key == QLatin1String("total_helpful") || key == QLatin1String("total_not_helpful"))
    return v.is_number_integer() && v.get<qint64>() >= 0;
  if (key == QLatin1String("app_locale"))
    return v.is_string() && supportedLanguageCodes().contains(QString::fromStdString(v.get<std::string>()));
  if (key == QLatin1String("voiceLanguage")) return textMatches(v, voice);
  if (key == QLatin1String("premium_theme_id")) return textMatches(v, themeId);
  // The size is in UTF-8 bytes, so a name outside ASCII reaches the limit with fewer characters.
  if (key == QLatin1String("activeProfile")) return v.is_string() && v.get_ref<const std::string&>().size() <= 400;
  if (key.startsWith(QLatin1String("cloud.advanced."))) {
    if (key.endsWith(QLatin1String(".top_p"))) return numberWithin(v, 0, 1);
    if (key.endsWith(QLatin1String(".frequency_penalty")) || key.endsWith(QLatin1String(".presence_penalty")))
      return numberWithin(v, 0, 2);
    if (key.endsWith(QLatin1String(".stop_sequences"))) return v.is_string();
  }
  // A key without a rule above is refused. Adding a key to isAllowedPreference() therefore needs a
  // rule here too; otherwise it is written to backups and then left out of each restore.
  return false;
}

// Keys that have a place of their own in the document. documentHead() does not repeat them under
// "preferences", and parseRestore() ignores them there, so a "host" put under "preferences" has no
// effect.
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
  // Consulted on both sides: a key outside this set and the patterns below is not written back by
  // a restore, and it is put into a backup only if isOffered() names it.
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
  // Keys that hold the id of a chat or provider in their middle. The anchors and narrow character
  // sets keep a longer key that merely contains such a name from passing.
  static const QRegularExpression patterns(
      QStringLiteral("^(chat_reactions_[A-Za-z0-9-]+|chat_[A-Za-z0-9-]+_thinking_enabled|"
                     "cloud\\.advanced\\.[a-z0-9_-]+\\.(top_p|frequency_penalty|presence_penalty|stop_sequences))$"));
  return keys.contains(key) || patterns.match(key).hasMatch();
}

// Addresses a key or a request would be sent to: offered to be set again by hand.
bool isAddressPreference(const QString& key) {
  // "host" is listed too, but isCarriedApart() is asked first in both callers, so that address
  // goes through the settings block.
  static const QRegularExpression pattern(QStringLiteral(
      "^(host|ollama\\.host|model_hub_base_url|ollama_registry_base_url|cloud\\.[a-z0-9_-]+_base_url)$"));
  return pattern.match(key).hasMatch();
}

constexpr const char* kMcpConfigs = "mcp_server_configs";
constexpr const char* kServerProfiles = "ollama_profiles";

// These keys are written into a backup but not back into the preferences: parseRestore() only
// turns them into text for the result and names them among what was left out.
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

// Holds names from a backup file to plain paths below the data folder, since runRestore() joins
// them to it. Absolute paths, backslashes and colons are refused at once; the check of each part
// refuses "a//b", "./a" and "a/../b".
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
    // SQLite can hand back a handle even when opening fails, and it has to be closed as well.
    // Closing a null handle does nothing.
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_int64 size = 0;
  // The buffer belongs to the caller: its bytes are copied into the QByteArray and then released
  // with sqlite3_free. When this gives null, both the copy and the release come to nothing and the
  // result stays empty.
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  std::optional<QByteArray> out;
  if (bytes) out = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size));
  sqlite3_free(bytes);
  sqlite3_close(db);
  return out;
}

bool isDatabase(const QString& path) {
  QFile f(path);
  // The header of an SQLite file is 16 bytes with its closing NUL, so the length is given
  // explicitly; from the literal alone the array would stop at 15. A shorter or empty file does
  // not match and is handled as plain bytes.
  return f.open(QIODevice::ReadOnly) && f.read(16) == QByteArray("SQLite format 3\0", 16);
}

// Reads files only, so it may run on any thread.
Json dataFiles(const QString& dataDir, QString* error) {
  Json files = Json::object();
  const QDir root(dataDir);
  QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  QStringList paths;
  while (it.hasNext()) paths << it.next();
  // The iterator promises no order; sorting gives the same data the same order in each backup.
  paths.sort();
  for (const QString& path : paths) {
    const QString relative = root.relativeFilePath(path);
    // A file above the size limit is passed over like one that is not backed up, and the rest of
    // the backup goes on.
    if (!isBackedUpFile(relative) || QFileInfo(path).size() > kMaxDataFile) continue;
    std::optional<QByteArray> bytes;
    if (isDatabase(path)) {
      bytes = snapshotDatabase(path);
    } else {
      QFile f(path);
      if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    }
    // An unreadable file fails the whole backup, so a document that lacks it is not taken for a
    // full one.
    if (!bytes) throw std::runtime_error(("cannot read " + relative).toStdString());
    // JSON strings cannot carry arbitrary bytes, so the content goes in as Base64, which makes it
    // about a third larger.
    files[relative.toStdString()] = bytes->toBase64().toStdString();
  }
  Q_UNUSED(error);
  return files;
}

// The parsed and checked content of a backup file, ready to write.
struct Restore {
  // Empty when the file has no "chats", and the stored list then stays as it is. A list that is
  // present but holds nothing does replace the stored one.
  std::optional<QStringList> chats;
  std::vector<std::pair<QString, Json>> preferences;  // key → typed value
  std::vector<std::pair<QString, QByteArray>> files;
  int droppedChats = 0;  // entries of "chats" that are no stored chat
  // Names of keys and files that were not restored, cut to a bounded length because they come from
  // the file.
  QStringList leftOut;
  QStringList mcpServers;
  QStringList addresses;
};

// A missing member and one of another type both give an empty text, so callers test only for
// emptiness.
QString textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// What a person is shown of the MCP servers in a backup's stored list.
void describeMcpServers(const Json& value, QStringList* out) {
  if (!value.is_string()) return;
  // The preference holds its list as JSON inside a string, hence a second parse. With exceptions
  // switched off, damaged text gives a discarded value, which is no array, and nothing is listed.
  const Json list = Json::parse(value.get<std::string>(), nullptr, false);
  if (!list.is_array()) return;
  for (const auto& server : list) {
    if (!server.is_object()) continue;
    QString target = shownAddress(textOf(server, "url"));
    // A server without a url is shown by the command it would run. Name "files", command "run" and
    // arguments "a" and "b" read "files: run a b".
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

// Strict on purpose of its callers' checks: one element that is no string refuses the whole file,
// with `what` as the name shown to the person.
QStringList toStringList(const Json& value, const QString& what) {
  if (!value.is_array()) throw RestoreRefused(RestoreRefused::BadEntry, what);
  QStringList out;
  for (const auto& v : value) {
    if (!v.is_string()) throw RestoreRefused(RestoreRefused::BadEntry, what);
    out << QString::fromStdString(v.get<std::string>());
  }
  return out;
}

Restore parseRestore(const QByteArray& bytes) {
  const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  // Text that is not JSON and JSON that is no object are refused for different reasons, so the
  // person can tell a damaged file from a wrong one.
  if (doc.is_discarded()) throw RestoreRefused(RestoreRefused::NotJson);
  if (!doc.is_object()) throw RestoreRefused(RestoreRefused::NotBackup);
  Restore r;
  // In each section a missing or null member is skipped, so a file that carries only some sections
  // changes only those.
  if (const auto it = doc.find(kChats); it != doc.end() && !it->is_null()) {
    // Each entry must be a stored chat, as for a chat import.
    QStringList kept;
    int dropped = 0;
    for (const QString& text : toStringList(*it, QStringLiteral("chats"))) {
      const auto entry = decodeJsonObject(text);
      if (entry && textMember(*entry, "uuid"))
        kept << text;
      else
        ++dropped;
    }
    // If every entry was dropped, going on would replace the stored chats with an empty list.
    // Three entries with one bad go through with two kept and one counted; three bad ones refuse
    // the file.
    if (kept.isEmpty() && dropped > 0) throw RestoreRefused(RestoreRefused::NoChats);
    r.droppedChats = dropped;
    r.chats = kept;
  }
  if (const auto it = doc.find("settings"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw RestoreRefused(RestoreRefused::BadEntry, QStringLiteral("settings"));
    for (const auto& s : kSettings) {
      const auto v = it->find(s.key);
      if (v == it->end() || v->is_null()) continue;
      // Only the host is offered for display; the model name is passed over.
      if (!s.restored) {
        if (v->is_string() && QLatin1String(s.key) == QLatin1String("host"))
          r.addresses << QStringLiteral("host: ") + shownAddress(QString::fromStdString(v->get<std::string>()));
        continue;
      }
      // A wrong type refuses the file, while a right type with an unfit value only leaves that
      // setting out. For "timeoutMultiplier" the text "2" is refused, the number 50 is listed in
      // leftOut, and 2 is stored as 2.0.
      const bool ok = (s.type == SettingType::Text && v->is_string()) ||
                      (s.type == SettingType::Bool && v->is_boolean()) ||
                      (s.type == SettingType::Number && v->is_number());
      if (!ok) throw RestoreRefused(RestoreRefused::BadEntry, QString::fromLatin1(s.key));
      // A number setting is stored as a floating-point number even when written whole.
      const Json value = s.type == SettingType::Number ? Json(v->get<double>()) : *v;
      if (!fitsSetting(QString::fromLatin1(s.key), value)) {
        r.leftOut << QString::fromLatin1(s.key);
        continue;
      }
      r.preferences.emplace_back(QString::fromLatin1(s.key), value);
    }
  }
  // Each pair holds the member's name in the file and the preference it goes to, which differ for
  // "analytics" and "usage_analytics". These lists do not pass through fitsSetting();
  // toStringList() checks them.
  for (const auto& [file, key] : {std::pair{"modelProfiles", kModelProfiles}, std::pair{"analytics", kAnalytics}}) {
    if (const auto it = doc.find(file); it != doc.end() && !it->is_null())
      r.preferences.emplace_back(QString::fromLatin1(key), stringList(toStringList(*it, QString::fromLatin1(file))));
  }
  if (const auto it = doc.find("preferences"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw RestoreRefused(RestoreRefused::BadEntry, QStringLiteral("preferences"));
    for (const auto& [key, value] : it->items()) {
      const QString k = QString::fromStdString(key);
      if (k.isEmpty() || isCarriedApart(k)) continue;
      // None of these branches adds to r.preferences. They only describe servers and addresses so
      // that the person can enter them again, and the key is listed as left out in each case.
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
      // A value the settings screens could not have stored is left out like a key.
      if (!fitsSetting(k, value)) {
        r.leftOut << k.left(100);
        continue;
      }
      r.preferences.emplace_back(k, value);
    }
  }
  if (const auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw RestoreRefused(RestoreRefused::BadEntry, QStringLiteral("files"));
    for (const auto& [name, value] : it->items()) {
      const QString relative = QString::fromStdString(name);
      // The name is checked before the value, so an entry that would not be written anyway cannot
      // refuse the file through bad content.
      if (!isSafeRelativePath(relative) || !isBackedUpFile(relative)) {
        r.leftOut << relative.left(200);
        continue;
      }
      if (!value.is_string()) throw RestoreRefused(RestoreRefused::BadEntry, relative);
      // By default Qt skips characters that are no Base64 and decodes the rest. Aborting refuses a
      // damaged entry, which would otherwise replace the database with altered bytes.
      auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.get<std::string>()),
                                                    QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) throw RestoreRefused(RestoreRefused::BadEntry, relative);
      r.files.emplace_back(relative, *decoded);
    }
  }
  return r;
}

// The value as the typed setters store it.
Json storedForm(const Json& value) {
  // Integers are asked about first because is_number() is true for them too. Values that get here
  // passed fitsSetting(), which accepts only booleans, numbers and strings, or are string lists,
  // so the last line sees a list.
  if (value.is_number_integer()) return Json(value.get<qint64>());
  if (value.is_number()) return Json(value.get<double>());
  if (value.is_boolean() || value.is_string()) return value;
  return stringList(toStringList(value, QStringLiteral("preferences")));
}

void pruneFiles(const QString& folder, const QString& prefix, int keep) {
  QDir dir(folder);
  // QDir::Time puts the newest first, so removal from index `keep` on takes the oldest: of 12
  // files with keep at 10, those at index 10 and 11 go.
  QFileInfoList list = dir.entryInfoList({prefix + QStringLiteral("*.json")}, QDir::Files, QDir::Time);
  for (int i = keep; i < list.size(); ++i) QFile::remove(list.at(i).absoluteFilePath());
}

// A backup document of the preferences as they stand, with "chats" and "files" empty in
// their places for finishDocument(). UI thread.
Json documentHead(const QDateTime& localTime) {
  auto& prefs = Preferences::instance();
  Json doc = Json::object();
  doc["version"] = "1.0";
  doc["timestamp"] = localIso(localTime).toStdString();
  doc["chats"] = Json::array();
  Json settings = Json::object();
  for (const auto& s : kSettings) {
    const QString key = QString::fromLatin1(s.key);
    std::optional<Json> v;
    if (s.type == SettingType::Text) {
      if (auto t = prefs.getString(key)) v = Json(t->toStdString());
    } else if (s.type == SettingType::Bool) {
      if (auto b = prefs.getBool(key)) v = Json(*b);
    } else if (auto d = prefs.getDouble(key)) {
      // A number stored whole is written as floating point as well, so an integer 2 stands as 2.0
      // in the file.
      v = Json(*d);
    } else if (auto i = prefs.getInt(key)) {
      v = Json(double(*i));
    }
    // An unset setting is written as null. parseRestore() skips null, so restoring the file leaves
    // that preference as it is and does not clear it.
    settings[s.key] = v.value_or(Json(nullptr));
  }
  doc["settings"] = settings;
  doc["modelProfiles"] = stringList(prefs.getStringList(QString::fromLatin1(kModelProfiles)).value_or(QStringList()));
  doc["analytics"] = stringList(prefs.getStringList(QString::fromLatin1(kAnalytics)).value_or(QStringList()));
  Json others = Json::object();
  QStringList keys = prefs.getKeys();
  keys.sort();
  for (const QString& key : keys) {
    // The server lists and addresses go in too, although a restore only shows them.
    if (isCarriedApart(key) || !(isAllowedPreference(key) || isOffered(key))) continue;
    if (auto v = preferenceValue(key)) others[key.toStdString()] = *v;
  }
  doc["preferences"] = others;
  doc["files"] = Json::object();
  return doc;
}

QByteArray finishDocument(Json doc, const QStringList& chats, Json files) {
  // An ordered_json keeps the position of a key that is assigned again, so "chats" and "files"
  // stay where documentHead() put them.
  doc["chats"] = stringList(chats);
  doc["files"] = std::move(files);
  return QByteArray::fromStdString(doc.dump());
}

}  // namespace

void BackupManager::setChatListAccess(ChatListAccess a) { access() = std::move(a); }
ChatListAccess BackupManager::chatListAccess() { return access(); }
QStringList BackupManager::storedChats() { return readChats(); }

QString BackupManager::backupFolder() {
  return QDir(platform::AppPaths::documentsDir()).filePath(QString::fromLatin1(kFolderName));
}

QString BackupManager::backupFileName(const QDateTime& localTime) {
  // Windows allows no colon in a file name, so "T10:30:00.123" becomes "T10-30-00.123".
  return QStringLiteral("corvelle_backup_") + localIso(localTime).replace(QLatin1Char(':'), QLatin1Char('-')) +
         QStringLiteral(".json");
}

bool BackupManager::isBackupFileName(const QString& fileName) {
  // Must accept whatever backupFileName() makes, along with the "-2" that createBackup() adds to a
  // taken name. A backup this does not match would be missing from getBackups() and would not be
  // cleaned up.
  static const QRegularExpression pattern(
      QStringLiteral("^corvelle_backup_\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}(\\.\\d{3,6})?(-\\d+)?\\.json$"));
  return pattern.match(fileName).hasMatch();
}

// Reads the preferences and the chat store, so it belongs on the UI thread, and it blocks while
// the data files are read.
QByteArray BackupManager::backupDocument(const QDateTime& localTime, QString* error) {
  return finishDocument(documentHead(localTime), readChats(), dataFiles(platform::AppPaths::dataDir(), error));
}

std::optional<QString> BackupManager::createBackup(QString* error) {
  // The steps below report failure by throwing, as dataFiles() does, and the handler turns that
  // into an empty result with its text in `error`, which may be null.
  try {
    const QDir folder(backupFolder());
    if (!QDir().mkpath(folder.path())) throw std::runtime_error("cannot create the backup folder");
    const QDateTime now = QDateTime::currentDateTime();
    QString path = folder.filePath(backupFileName(now));
    // A second backup within the same millisecond gets "-2", then "-3". Each try starts from the
    // plain name, so the suffixes do not pile up.
    for (int n = 2; QFile::exists(path); ++n)
      path = folder.filePath(backupFileName(now).replace(QStringLiteral(".json"), QStringLiteral("-%1.json").arg(n)));
    QString writeError;
    if (!platform::writeFileAtomically(path, backupDocument(now), &writeError))
      throw std::runtime_error(writeError.toStdString());
    // Older backups go only after the new one is written; a failed backup removes none.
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
  // Newest first by modification time, not by the time in the name. cleanupOldBackups() relies on
  // this order when it removes from the end.
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files, QDir::Time))
    if (isBackupFileName(info.fileName())) out << info;
  return out;
}

// Ordinary backups and the copies made before a restore are counted apart, so each group keeps up
// to kKeepBackups files.
void BackupManager::cleanupOldBackups() {
  const QList<QFileInfo> backups = getBackups();
  for (int i = kKeepBackups; i < backups.size(); ++i) QFile::remove(backups.at(i).absoluteFilePath());
  pruneFiles(backupFolder(), QString::fromLatin1(kPreRestorePrefix), kKeepBackups);
}

namespace {

// Reads and checks a backup file; touches no store, so it may run on any thread.
Restore readRestore(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw RestoreRefused(RestoreRefused::Unreadable);
  const qint64 limit = BackupManager::kMaxRestoreBytes;
  if (file.size() > limit) throw RestoreRefused(RestoreRefused::TooLarge);
  // The size asked above can be out of date by the time of the read. Reading one byte past the
  // limit shows a file that has grown: with a limit of 100, getting 101 bytes means too large.
  const QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit) throw RestoreRefused(RestoreRefused::TooLarge);
  return parseRestore(bytes);
}

// A checked file, or why it was refused.
struct ReadOutcome {
  // Exactly one of the two is set after readOutcome(); the callers read `refused` without a test
  // when `restore` is empty.
  std::optional<Restore> restore;
  std::optional<RestoreRefused> refused;
};

ReadOutcome readOutcome(const QString& path) {
  ReadOutcome out;
  // RestoreRefused is itself a std::exception, so its handler has to come first or the reason
  // would be lost. Anything else thrown while reading counts as "not a backup".
  try {
    out.restore = readRestore(path);
  } catch (const RestoreRefused& e) {
    out.refused = e;
  } catch (const std::exception&) {
    out.refused = RestoreRefused(RestoreRefused::NotBackup);
  }
  return out;
}

// Everything the writing needs, taken on the UI thread, so that the copy of the current data
// and the writes run on a worker without touching a store's memory.
struct RestorePlan {
  Restore restore;
  std::vector<std::pair<QString, Json>> values;  // the preferences, as stored
  Preferences::Staged before;                    // the preferences file as it is
  Preferences::Staged after;                     // and with the backup's values
  Json head;                                     // the safety copy, without chats and files
  QString dataDir;
  QString chatsPath;
  QString folder;
  QString safetyCopy;
  qint64 firstSlot = 0;
  // Chats read and replaced through a ChatListAccess set by the caller, on the UI thread.
  std::optional<QStringList> currentChats;
};

struct RestoreOutcome {
  // SafetyCopy means nothing was changed yet, Write that the earlier data was put back, and
  // WriteNotUndone that putting it back failed somewhere, so the person is pointed to the safety
  // copy.
  enum Failure { None, SafetyCopy, Write, WriteNotUndone };
  Failure failure = None;
  QString detail;  // the system's own words for what failed
};

RestorePlan prepareRestore(Restore restore) {
  RestorePlan plan;
  plan.values.reserve(restore.preferences.size());
  for (const auto& [key, value] : restore.preferences) plan.values.emplace_back(key, storedForm(value));
  auto& prefs = Preferences::instance();
  // Staged without changes, this is what undo() writes back. It has to be taken before anything is
  // written.
  plan.before = prefs.stage({});
  plan.after = prefs.stage(plan.values);
  const QDateTime now = QDateTime::currentDateTime();
  // Taken from the preferences before the restore changes them, so the safety copy describes the
  // earlier state.
  plan.head = documentHead(now);
  plan.dataDir = platform::AppPaths::dataDir();
  plan.folder = BackupManager::backupFolder();
  plan.safetyCopy = QDir(plan.folder)
                        .filePath(QString::fromLatin1(kPreRestorePrefix) +
                                  localIso(now).replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral(".json"));
  // With an access set by the caller the chats are read here, and chatsPath stays empty. That
  // currentChats has a value later tells runRestore() to leave the chat list alone and
  // finishRestore() to replace it.
  if (access().read || access().replaceAll) {
    plan.currentChats = readChats();
  } else {
    plan.chatsPath = ChatListStore::databasePath();
    // Slots the open store may still hand out while the worker writes stay free.
    plan.firstSlot = ChatListStore::instance().nextSlot() + 4096;
  }
  // Moved last, because the loop above still reads the preferences out of it.
  plan.restore = std::move(restore);
  return plan;
}

// The file's earlier bytes, or none when it did not exist.
std::optional<QByteArray> currentBytes(const QString& path) {
  // Nothing tells undo() that the file is new and has to be deleted. A file that exists but cannot
  // be read throws instead, so it is not overwritten without a copy.
  if (!QFileInfo::exists(path)) return std::nullopt;
  // The snapshot takes in the write-ahead log, which writeDataFile() deletes. If SQLite cannot
  // give one, the raw bytes serve.
  if (isDatabase(path))
    if (auto bytes = snapshotDatabase(path)) return bytes;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + path).toStdString());
  return f.readAll();
}

bool writeDataFile(const QString& path, const QByteArray& bytes, QString* error) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  // On failure this returns before the logs are removed, so the earlier database keeps the log
  // that belongs to it.
  if (!platform::writeFileAtomically(path, bytes, error)) return false;
  // A log left from the replaced database would be replayed into the new one.
  QFile::remove(path + QStringLiteral("-wal"));
  QFile::remove(path + QStringLiteral("-shm"));
  return true;
}

// The copy of the current data, then the files, the preferences file and the chats, each
// written whole; a failure puts back what was already written. Any thread.
RestoreOutcome runRestore(const RestorePlan& plan) {
  RestoreOutcome out;
  // Everything in this first block leaves the stored data as it was, so a failure returns at once
  // without undo(). No write below starts before the safety copy is on disk.
  try {
    QString error;
    QStringList chats;
    if (plan.currentChats) {
      chats = *plan.currentChats;
    } else if (auto stored = ChatListStore::readAllAt(plan.chatsPath, &error)) {
      chats = *stored;
    } else {
      throw std::runtime_error(error.toStdString());
    }
    const QByteArray current = finishDocument(plan.head, chats, dataFiles(plan.dataDir, &error));
    if (!QDir().mkpath(plan.folder) || !platform::writeFileAtomically(plan.safetyCopy, current, &error))
      throw std::runtime_error(error.toStdString());
    // Pruned after the write, so the copy just made counts among those kept.
    pruneFiles(plan.folder, QString::fromLatin1(kPreRestorePrefix), BackupManager::kKeepBackups);
  } catch (const std::exception& e) {
    out.failure = RestoreOutcome::SafetyCopy;
    out.detail = QString::fromUtf8(e.what());
    return out;
  }

  // The files replaced so far with their earlier bytes; no bytes means that the file was not there
  // before.
  std::vector<std::pair<QString, std::optional<QByteArray>>> replaced;
  // `preferences` says whether the preferences file was already replaced and has to go back too.
  // The chats need no such flag: they are written last, so no later step can fail after them.
  auto undo = [&](bool preferences) {
    bool whole = !preferences || Preferences::writeStaged(plan.before, nullptr);
    // Each step stands to the left of "&& whole", so it runs even after an earlier one failed, and
    // as much as possible is put back.
    for (const auto& [path, bytes] : replaced) {
      if (bytes)
        whole = writeDataFile(path, *bytes, nullptr) && whole;
      else
        whole = QFile::remove(path) && whole;
    }
    out.failure = whole ? RestoreOutcome::Write : RestoreOutcome::WriteNotUndone;
    return out;
  };
  const QDir root(plan.dataDir);
  for (const auto& [relative, bytes] : plan.restore.files) {
    const QString path = root.filePath(relative);
    QString error;
    try {
      // Read before the write, as the old content is gone afterwards. The pair joins the undo list
      // only once the file is replaced, so a file that failed is not in it.
      auto earlier = currentBytes(path);
      if (writeDataFile(path, bytes, &error)) {
        replaced.emplace_back(path, std::move(earlier));
        continue;
      }
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    out.detail = relative + QStringLiteral(": ") + error;
    return undo(false);
  }
  // A failure here undoes the data files only, since the new preferences did not go in.
  if (!plan.values.empty() && !Preferences::writeStaged(plan.after, &out.detail)) return undo(false);
  // By now files and preferences are in place. Preferences are rolled back only if there were
  // values to write; otherwise that file was not touched.
  if (plan.restore.chats && !plan.currentChats &&
      !ChatListStore::replaceAllAt(plan.chatsPath, *plan.restore.chats, plan.firstSlot, &out.detail))
    return undo(!plan.values.empty());
  return out;
}

// Back on the UI thread: the stores take what is now on disk, and the result is put in words.
RestoreResult finishRestore(const RestorePlan& plan, RestoreOutcome outcome) {
  const auto& l = AppLocalizations::current();
  auto& prefs = Preferences::instance();
  RestoreResult result;
  if (plan.restore.droppedChats > 0)
    result.leftOut << l.exportRestoreChatsLeftOut(QString::number(plan.restore.droppedChats));
  result.leftOut << plan.restore.leftOut;
  result.mcpServers = plan.restore.mcpServers;
  result.addresses = plan.restore.addresses;
  result.safetyCopy = plan.safetyCopy;
  // The worker does not use an access set by the caller, so its chats are replaced here, and only
  // when the writes before it went through.
  if (outcome.failure == RestoreOutcome::None && plan.currentChats && plan.restore.chats &&
      !replaceChats(*plan.restore.chats)) {
    if (!plan.values.empty() && !Preferences::writeStaged(plan.before, nullptr))
      outcome.failure = RestoreOutcome::WriteNotUndone;
    else
      outcome.failure = RestoreOutcome::Write;
    outcome.detail = QStringLiteral("chats");
  }
  switch (outcome.failure) {
    case RestoreOutcome::None:
      prefs.commitStaged(plan.values, plan.after.stamp);
      // replaceAllAt() wrote to the database behind the open store, which therefore has to read
      // its list again. Chats that went through the caller's access need no reload.
      if (plan.restore.chats && !plan.currentChats) ChatListStore::instance().reload();
      result.ok = true;
      return result;
    case RestoreOutcome::SafetyCopy:
      // The copy was not made, so the result must not name a file to go back to.
      result.safetyCopy.clear();
      result.error = l.exportRestoreNotSavedFirst(outcome.detail);
      return result;
    case RestoreOutcome::Write:
      result.error = l.exportRestoreWriteFailed(outcome.detail);
      break;
    case RestoreOutcome::WriteNotUndone:
      result.error = l.exportRestoreEarlierDataIn(plan.safetyCopy, outcome.detail);
      break;
  }
  // The file went back to how it was at the start: a change made since goes in again.
  prefs.commitStaged({}, plan.before.stamp);
  return result;
}

RestoreResult refusedResult(const RestoreRefused& refused) {
  RestoreResult result;
  result.error = describe(refused);
  return result;
}

}  // namespace

// Runs each step on the calling thread, which has to be the UI thread, and returns when the
// writing is done.
RestoreResult BackupManager::restoreBackup(const QString& path) {
  ReadOutcome read = readOutcome(path);
  if (!read.restore) return refusedResult(*read.refused);
  const RestorePlan plan = prepareRestore(std::move(*read.restore));
  return finishRestore(plan, runRestore(plan));
}

// The path is taken by value: a coroutine keeps its parameters in its frame, while a reference
// could outlive the caller's string after the first co_await.
QCoro::Task<RestoreResult> BackupManager::restoreBackupAsync(QString path) {
  // Never destroyed: a static worker that waits for its thread at exit can hang the process.
  static platform::WorkerThread& worker = *new platform::WorkerThread(QStringLiteral("backup-restore"));
  // Lives in the coroutine's frame and thus spans both waits on the worker.
  QObject receiver;
  auto reading = worker.run<ReadOutcome>([path] { return readOutcome(path); }, &receiver);
  platform::WorkerResult<ReadOutcome> read = co_await std::move(reading);
  // Two failures meet here: the worker gave no outcome at all, which is reported as no backup, or
  // the outcome holds its own reason.
  if (!read.ok() || !read.value->restore)
    co_return refusedResult(read.ok() ? *read.value->refused : RestoreRefused(RestoreRefused::NotBackup));
  // Shared with the worker: the chats and the preferences copies are large.
  auto plan = std::make_shared<const RestorePlan>(prepareRestore(std::move(*read.value->restore)));
  // The lambda holds its own share of the plan, so the plan lives until the worker is done with
  // it.
  auto writing = worker.run<RestoreOutcome>([plan] { return runRestore(*plan); }, &receiver);
  platform::WorkerResult<RestoreOutcome> written = co_await std::move(writing);
  RestoreOutcome outcome;
  if (written.ok()) {
    outcome = *written.value;
  } else {
    outcome.failure = RestoreOutcome::Write;
    outcome.detail = written.error;
  }
  co_return finishRestore(*plan, outcome);
}

// A bare array of the stored chat texts, in the same form as "chats" in a backup but without the
// other sections.
QByteArray BackupManager::chatExportDocument() { return QByteArray::fromStdString(stringList(readChats()).dump()); }

ChatImportOutcome BackupManager::importChatExport(const QString& fileText) {
  ChatImportOutcome out;
  // The chat store's one check: only chat entries are taken, and a file without any never
  // empties the list.
  const ChatImportResult checked = parseChatImport(fileText);
  // Returns before any store is touched, so a refused file leaves the chats and the open
  // conversation as they were.
  if (!checked.ok) {
    out.message = checked.errorMessage.value_or(QString());
    return out;
  }
  // The imported entries take the place of the whole list; nothing is merged.
  if (!replaceChats(checked.chatEntries)) {
    out.message = AppLocalizations::current().exportSaveFailed(ChatListStore::instance().lastError());
    return out;
  }
  // The open conversation may not be in the new list, so it is closed. This waits for the
  // replacement to succeed.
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
  // Text that is no date counts like a missing one, and autoBackupDue() then finds a backup due.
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
  // Seven days unless the person chose otherwise.
  return int(Preferences::instance().getInt(QString::fromLatin1(kAutoFrequency), 7));
}

void BackupManager::setAutoBackupFrequency(int days) {
  Preferences::instance().setInt(QString::fromLatin1(kAutoFrequency), days);
}

bool BackupManager::autoBackupDue(const QDateTime& now) {
  if (!isAutoBackupEnabled()) return false;
  const auto last = lastBackupTime();
  // With no backup on record the first one is due at once, not after a full period.
  if (!last) return true;
  // At least one day, since zero or a negative number would make a backup due at every hourly
  // check. With 7 days, a backup made on a Monday at 10:00 is followed by one from 10:00 the next
  // Monday, that moment included.
  return last->addDays(std::max(1, getAutoBackupFrequency())) <= now;
}

}  // namespace corvelle::app

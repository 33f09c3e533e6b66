/*
 * Keeps the chat list in an SQLite database: one table holds each entry's text beside a few
 * columns taken from it, and a full-text table holds its searchable messages. `_rows` mirrors
 * those columns in list order, so lookups by index or uuid need no query, while the texts are read
 * on demand. A change is written in one transaction with its search rows, and the mirror and its
 * stamps follow after the commit. The slot ties the parts together: it names the entry and,
 * shifted left, the range of its message rows. After a commit, a worker copies the log into the
 * file.
 */
#include "chat_store/chat_list_store.h"

#include "chat_store/chat_entry.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QDebug>
#include <QFileInfo>
#include <QThreadPool>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

std::unique_ptr<ChatListStore>& storage() {
  static std::unique_ptr<ChatListStore> s;
  return s;
}

constexpr int kMessageBits = ChatListStore::kMessageBits;

struct SearchRow {
  qint64 rowid;
  QByteArray role;
  QByteArray content;
  qint64 hash;
};

// The texts that search may match: user and assistant text messages, never images (their
// content is base64) nor the system entry.
std::vector<SearchRow> searchRows(qint64 slot, const ordered_json& messages) {
  std::vector<SearchRow> rows;
  // A row id is the slot shifted left plus the message's index: message 5 of slot 3 gets (3 <<
  // kMessageBits) + 5. The loop stops at 1 << kMessageBits so that ids never run into the next
  // slot's range.
  const qint64 base = slot << kMessageBits;
  for (size_t i = 0; i < messages.size() && i < (1u << kMessageBits); ++i) {
    const auto& m = messages[i];
    if (!m.is_object()) continue;
    const auto role = m.find("role");
    // A missing or non-text role counts as empty, and the message is still indexed.
    const std::string roleText = role != m.end() && role->is_string() ? role->get<std::string>() : std::string();
    if (roleText == "system") continue;
    const auto type = m.find("type");
    if (type != m.end() && type->is_string() && type->get_ref<const std::string&>() == "image") continue;
    const auto content = m.find("content");
    if (content == m.end() || !content->is_string()) continue;
    const std::string& contentText = content->get_ref<const std::string&>();
    if (contentText.empty()) continue;
    // The role is part of the hash, so a change of role alone also rewrites the row. The mask
    // clears the top bit to keep the value non-negative as a qint64. Should the hash function ever
    // give other values, the rows are simply written again.
    const qint64 hash = qint64(std::hash<std::string>{}(roleText + '\n' + contentText) & 0x7fffffffffffffffULL);
    // `i` counts skipped messages too, so a row id leads back to the message's place in the stored
    // list.
    rows.push_back(
        {base + qint64(i), QByteArray::fromStdString(roleText), QByteArray::fromStdString(contentText), hash});
  }
  return rows;
}

// Commits only append to the write-ahead log; after each one a worker thread, with a
// connection of its own, copies the log into the file and syncs both, so the UI thread
// never waits for the disk and a save is on it moments later. One worker at a time: a
// commit while it runs asks it to go once more. Should the log still grow past
// kBackstopFrames, the commit that sees it checkpoints on the spot.
constexpr int kBackstopFrames = 8000;

// `running` is set while a worker is queued or at work, `again` while a commit waits for a pass.
// The worker holds a shared pointer, so this outlives a store that closes meanwhile.
struct Checkpointer {
  QByteArray path;
  std::atomic<bool> running{false};
  std::atomic<bool> again{false};
};

// Opens without the create flag, so a file that is gone is not made anew. The connection stays on
// this thread, which is why it can do without SQLite's mutex.
void checkpointOnce(const QByteArray& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // A passive checkpoint copies what it can without waiting for readers or writers; the rest is
    // left to a later pass.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // Runs after a failed open too, since SQLite may hand out a handle even then; closing null does
  // nothing.
  sqlite3_close_v2(db);
}

void checkpointInBackground(const std::shared_ptr<Checkpointer>& checkpointer) {
  // Set before `running` is looked at, so a worker about to finish still sees the request. If a
  // second commit comes during the first one's pass, it sets `again`, finds `running` true and
  // returns; the worker then makes another pass.
  checkpointer->again = true;
  if (checkpointer->running.exchange(true)) return;
  QThreadPool::globalInstance()->start([checkpointer]() {
    do {
      while (checkpointer->again.exchange(false)) checkpointOnce(checkpointer->path);
      checkpointer->running = false;
      // A commit may have asked between the last pass and the reset.
    } while (checkpointer->again && !checkpointer->running.exchange(true));
  });
}

// The open store's; one store is open at a time.
std::shared_ptr<Checkpointer>& currentCheckpointer() {
  static std::shared_ptr<Checkpointer> checkpointer;
  return checkpointer;
}

// `frames` is the length of the log after the commit: 1 to 7999 goes to the worker, 8000 or more
// is copied here. It returns SQLITE_OK whatever the checkpoint did, because another code would
// make the finished commit look failed.
int afterCommit(void* context, sqlite3* db, const char*, int frames) {
  if (frames >= kBackstopFrames) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames > 0) {
    checkpointInBackground(*static_cast<std::shared_ptr<Checkpointer>*>(context));
  }
  return SQLITE_OK;
}

}  // namespace

ChatEntryInfo ChatEntryInfo::of(const QString& entryText) {
  auto entry = decodeJsonObject(entryText);
  return entry ? of(*entry) : ChatEntryInfo();
}

ChatEntryInfo ChatEntryInfo::of(const ordered_json& entry) {
  ChatEntryInfo info;
  // Anything but an object returns the default info, without the `decoded` mark set below.
  if (!entry.is_object()) return info;
  info.decoded = true;
  info.uuid = textMember(entry, "uuid");
  info.title = textMember(entry, "title");
  info.createdAt = textMember(entry, "createdAt");
  info.pinned = flagMember(entry, "pinned");
  info.archived = flagMember(entry, "archived");
  info.isBranch = flagMember(entry, "isBranch");
  return info;
}

namespace {
// Rows and the store's revision draw from the same counter, so a stamp is not used twice in a run.
// A first load of three rows gives them 1, 2 and 3, and the revision 4.
quint64 nextStamp() {
  static quint64 stamp = 0;
  return ++stamp;
}
}  // namespace

QString ChatListStore::databasePath() { return platform::AppPaths::dataFile(QString::fromLatin1(kFileName)); }

// The first call opens the store, and later calls return the same object. If opening failed it
// stays closed, and its writes end in notSaved().
ChatListStore& ChatListStore::instance() {
  auto& s = storage();
  if (!s) {
    s.reset(new ChatListStore());
    bool opened = s->open(databasePath());
    // Just a damaged file is moved away; after another failure, such as a path that cannot be
    // opened, it stays where it is.
    if (!opened && s->_openFoundDamage) {
      // Moved aside, never written over; the person hears where it went and starts afresh.
      const QString aside = platform::keepDamagedFileAside(databasePath(), QStringLiteral("ChatListStore"));
      if (aside.isEmpty()) {
        platform::reportStoreProblem(platform::StoreProblem::Unreadable, databasePath());
      } else {
        platform::reportStoreProblem(platform::StoreProblem::KeptAside, aside);
        opened = s->open(databasePath());
      }
    }
    if (!opened)
      qWarning().noquote() << "ChatListStore: cannot open" << databasePath() << "-" << s->lastError();
    else
      s->migrateFromPreferences();
  }
  return *s;
}

// Answers without calling instance(), which would create the database file. Once the store object
// exists the answer is false, even if the list is empty.
bool ChatListStore::nothingStoredYet() {
  if (storage()) return false;
  return !QFileInfo::exists(databasePath()) && !platform::Preferences::instance().containsKey(QStringLiteral("chats"));
}

void ChatListStore::resetForTesting() { storage().reset(); }

bool ChatListStore::open(const QString& path) {
  _openFoundDamage = false;
  if (!_db.open(path)) return false;
  // The log is not synced at each commit, as the checkpoints do the syncing. The size limit is in
  // bytes: 8388608 is 8 MiB.
  const bool schema = _db.exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "PRAGMA journal_size_limit=8388608;"
      "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE IF NOT EXISTS chat_entries("
      // The entry's text goes last: the list reads the columns before it without its pages.
      "  slot INTEGER PRIMARY KEY, pos INTEGER NOT NULL, decoded INTEGER NOT NULL, uuid TEXT,"
      "  title TEXT, created_at TEXT, pinned INTEGER NOT NULL, archived INTEGER NOT NULL,"
      "  is_branch INTEGER NOT NULL, body TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS chat_entries_pos ON chat_entries(pos);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS chat_text USING fts5(content, role UNINDEXED, h UNINDEXED,"
      "  tokenize='trigram');");
  if (!schema || !loadRows()) {
    // The kind of failure and its message are read before the close, while the connection still
    // has them.
    _openFoundDamage = _db.lastFailureDamaged();
    qWarning().noquote() << "ChatListStore: cannot prepare" << path << "-" << _db.lastError();
    _db.close();
    _rows.clear();
    return false;
  }
  // Replaces the checkpoint SQLite would run inside the commit.
  auto& checkpointer = currentCheckpointer();
  checkpointer = std::make_shared<Checkpointer>();
  checkpointer->path = path.toUtf8();
  // The hook gets the address of the static holder, which stays valid for the whole run, and not
  // that of a local pointer.
  sqlite3_wal_hook(_db.handle(), afterCommit, &checkpointer);
  return true;
}

// Fills the mirror without touching the `body` column. Sorting by `pos` matters: the first and
// last rows later supply the positions for new entries.
bool ChatListStore::loadRows() {
  _rows.clear();
  SqliteStatement q(_db,
                    "SELECT slot, pos, decoded, uuid, title, created_at, pinned, archived, is_branch"
                    " FROM chat_entries ORDER BY pos");
  while (q.step()) {
    Row row;
    row.slot = q.int64(0);
    row.pos = q.int64(1);
    row.info.decoded = q.int64(2) != 0;
    if (!q.isNull(3)) row.info.uuid = q.text(3);
    if (!q.isNull(4)) row.info.title = q.text(4);
    if (!q.isNull(5)) row.info.createdAt = q.text(5);
    row.info.pinned = q.int64(6) != 0;
    row.info.archived = q.int64(7) != 0;
    row.info.isBranch = q.int64(8) != 0;
    // Ends one above the highest slot seen: slots 2, 7 and 5 give 8. It never goes down, so a
    // reload does not free slots used earlier in this run.
    _nextSlot = std::max(_nextSlot, row.slot + 1);
    row.rev = nextStamp();
    _rows.append(row);
  }
  _revision = nextStamp();
  // step() also stops on an error, so a list cut short has to be told from a complete one here.
  return !q.failed();
}

// Moves the `chats` preference into the database. A mark in `meta` is committed together with the
// rows, so a run that stops before the preference is dropped does not add the chats twice.
void ChatListStore::migrateFromPreferences() {
  auto& prefs = platform::Preferences::instance();
  const QString key = QStringLiteral("chats");
  const auto stored = prefs.getJson(key);
  if (!stored) return;
  if (!stored->is_array()) {
    qWarning().noquote() << "ChatListStore: the stored preference `chats` is not a list; left as it is";
    _everyChatRead = false;
    return;
  }
  // Elements that are not text cannot be entries: they are kept aside, never dropped, and
  // the text ones move on their own.
  QStringList texts;
  auto others = ordered_json::array();
  for (const auto& element : *stored) {
    if (element.is_string())
      texts.append(fromStd(element.get_ref<const std::string&>()));
    else
      others.push_back(element);
  }
  bool keptAside = true;
  if (!others.empty()) {
    _everyChatRead = false;
    // If this copy fails the preference is kept, and the next start tries again; the mark stops
    // the text entries from being added a second time.
    keptAside = !platform::keepUnreadableAside(key, encodeCompact(others), QStringLiteral("ChatListStore")).isEmpty();
    if (keptAside) platform::reportStoreProblem(platform::StoreProblem::Unreadable, QStringLiteral("chats_unreadable"));
  }
  {
    SqliteStatement done(_db, "SELECT value FROM meta WHERE key = 'moved_from_preferences'");
    if (done.step()) {
      // Moved by an earlier run that stopped before it could drop the preference.
      if (keptAside) prefs.remove(key);
      return;
    }
  }
  SqliteTransaction tx(_db);
  if (!tx.begun()) return;
  qint64 pos = _rows.isEmpty() ? 0 : _rows.last().pos + 1;
  QList<Row> added;
  for (const QString& text : texts) {
    const ChatEntryInfo info = ChatEntryInfo::of(text);
    // `_nextSlot` moves only after the commit, so the slots are counted from the rows added so
    // far: with `_nextSlot` 8 they are 8, 9, 10.
    const qint64 slot = _nextSlot + added.size();
    // A text that does not decode is stored as well, with `decoded` 0, so it is not lost with the
    // preference.
    if (!writeRow(slot, pos, text, info, true)) return;
    added.append({slot, pos, info});
    ++pos;
  }
  SqliteStatement mark(_db, "INSERT OR REPLACE INTO meta(key, value) VALUES('moved_from_preferences', '1')");
  if (!mark.run() || !tx.commit()) {
    qWarning().noquote() << "ChatListStore: could not move the chat list out of the preferences -" << _db.lastError();
    return;
  }
  for (Row& r : added) r.rev = nextStamp();
  _rows.append(added);
  _nextSlot += added.size();
  _revision = nextStamp();
  if (keptAside) prefs.remove(key);
}

QStringList ChatListStore::entries() const {
  QStringList out;
  out.reserve(_rows.size());
  SqliteStatement q(const_cast<SqliteDb&>(_db), "SELECT body FROM chat_entries ORDER BY pos");
  while (q.step()) out.append(q.text(0));
  return out;
}

QString ChatListStore::entryAt(int index) const { return QString::fromUtf8(entryBytesAt(index)); }

// Empty bytes stand for a bad index, a failed query or a missing row; removeEntries() relies on
// this to notice an entry it cannot read.
QByteArray ChatListStore::entryBytesAt(int index) const {
  if (index < 0 || index >= _rows.size()) return {};
  if (!_bodyQuery) {
    _bodyQuery =
        std::make_unique<SqliteStatement>(const_cast<SqliteDb&>(_db), "SELECT body FROM chat_entries WHERE slot = ?");
    if (!_bodyQuery->ok()) {
      // Dropped so that the next call prepares the query again.
      _bodyQuery.reset();
      return {};
    }
  }
  SqliteStatement& q = *_bodyQuery;
  q.reset();
  q.bind(1, _rows.at(index).slot);
  const QByteArray body = q.step() ? q.bytes(0) : QByteArray();
  q.reset();  // ends the read at once
  return body;
}

// Counts the messages of decoded entries that have a uuid, or gives -1 on failure. An array of 3,
// the text of a 2-element array and a missing `messages` add up to 3 + 2 + 0 = 5. COALESCE turns
// the null sum of an empty table into 0, and json_valid keeps malformed text away from the JSON
// functions.
qint64 ChatListStore::messageCount() const {
  if (!_db.isOpen()) return -1;
  // `messages` is written as JSON text inside the entry (older entries hold the array
  // itself); SQLite's own JSON reading counts either without a document per entry.
  SqliteStatement q(const_cast<SqliteDb&>(_db),
                    "SELECT COALESCE(SUM(CASE t"
                    "  WHEN 'array' THEN json_array_length(m)"
                    "  WHEN 'text' THEN CASE WHEN json_valid(m) AND json_type(m) = 'array'"
                    "    THEN json_array_length(m) ELSE 0 END"
                    "  ELSE 0 END), 0)"
                    " FROM (SELECT json_type(body, '$.messages') AS t, json_extract(body, '$.messages') AS m"
                    "  FROM chat_entries WHERE decoded = 1 AND uuid IS NOT NULL AND json_valid(body))");
  if (!q.ok() || !q.step()) return -1;
  return q.int64(0);
}

// A uuid can occur more than once: with the same one at 0 and 3, this gives 0 and lastIndexOf()
// gives 3. Entries without a uuid never match.
int ChatListStore::firstIndexOf(const QString& uuid) const {
  for (int i = 0; i < _rows.size(); ++i)
    if (_rows.at(i).info.uuid == uuid) return i;
  return -1;
}

int ChatListStore::lastIndexOf(const QString& uuid) const {
  for (int i = int(_rows.size()) - 1; i >= 0; --i)
    if (_rows.at(i).info.uuid == uuid) return i;
  return -1;
}

// The `chats_unreadable` preference outlasts the run that set `_everyChatRead` to false, so the
// answer stays false at later starts.
bool ChatListStore::everyChatRead() const {
  return isOpen() && _everyChatRead && allDecoded() &&
         !platform::Preferences::instance().containsKey(QStringLiteral("chats_unreadable"));
}

bool ChatListStore::allDecoded() const {
  for (const Row& r : _rows)
    if (!r.info.decoded) return false;
  return true;
}

// Must run inside the caller's transaction, since it writes the entry and its search rows
// separately; on false the caller must not commit. `messages` spares a second decoding when the
// caller already has the list.
bool ChatListStore::writeRow(qint64 slot, qint64 pos, const QString& text, const ChatEntryInfo& info, bool insert,
                             const ordered_json* messages) {
  // Both statements number their parameters alike, so one set of binds serves the insert and the
  // update.
  SqliteStatement q(_db, insert ? "INSERT INTO chat_entries(slot, pos, body, decoded, uuid, title, created_at, pinned,"
                                  " archived, is_branch) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                                : "UPDATE chat_entries SET pos = ?2, body = ?3, decoded = ?4, uuid = ?5, title = ?6,"
                                  " created_at = ?7, pinned = ?8, archived = ?9, is_branch = ?10 WHERE slot = ?1");
  q.bind(1, slot);
  q.bind(2, pos);
  q.bind(3, text);
  q.bind(4, qint64(info.decoded));
  auto bindOptional = [&q](int index, const std::optional<QString>& value) {
    if (value)
      q.bind(index, *value);
    else
      q.bindNull(index);
  };
  bindOptional(5, info.uuid);
  bindOptional(6, info.title);
  bindOptional(7, info.createdAt);
  q.bind(8, qint64(info.pinned));
  q.bind(9, qint64(info.archived));
  q.bind(10, qint64(info.isBranch));
  return q.run() && indexMessages(slot, text, messages);
}

bool ChatListStore::deleteRow(qint64 slot) {
  SqliteStatement del(_db, "DELETE FROM chat_entries WHERE slot = ?");
  del.bind(1, slot);
  SqliteStatement text(_db, "DELETE FROM chat_text WHERE rowid BETWEEN ?1 AND ?2");
  text.bind(1, slot << kMessageBits);
  // The last id of the slot's range, one below the first id of the next slot.
  text.bind(2, ((slot + 1) << kMessageBits) - 1);
  return del.run() && text.run();
}

// Compares the rows wanted with those present. With 0, 1 and 2 present, 0 unchanged, 1 edited, 2
// gone and 3 new, it skips 0, replaces 1, inserts 3 and deletes 2. A text that does not decode
// wants no rows, so the slot's old ones all go.
bool ChatListStore::indexMessages(qint64 slot, const QString& text, const ordered_json* messages) {
  std::vector<SearchRow> wanted;
  if (messages) {
    wanted = searchRows(slot, *messages);
  } else if (const auto entry = decodeJsonObject(text)) {
    wanted = searchRows(slot, storedMessages(*entry));
  }
  // Only messages that changed are written again: a save after one new message adds one row.
  QHash<qint64, qint64> present;
  {
    SqliteStatement q(_db, "SELECT rowid, h FROM chat_text WHERE rowid BETWEEN ?1 AND ?2");
    q.bind(1, slot << kMessageBits);
    q.bind(2, ((slot + 1) << kMessageBits) - 1);
    while (q.step()) present.insert(q.int64(0), q.int64(1));
    // With a partial list, messages already indexed would be taken for new ones and inserted under
    // ids in use.
    if (q.failed()) return false;
  }
  SqliteStatement del(_db, "DELETE FROM chat_text WHERE rowid = ?");
  SqliteStatement ins(_db, "INSERT INTO chat_text(rowid, content, role, h) VALUES(?, ?, ?, ?)");
  for (const SearchRow& row : wanted) {
    auto it = present.find(row.rowid);
    if (it != present.end()) {
      // Compared before the erase, which makes the iterator invalid. What is left in `present`
      // after the loop has no message any more.
      const bool same = it.value() == row.hash;
      present.erase(it);
      if (same) continue;
      del.reset();
      del.bind(1, row.rowid);
      if (!del.run()) return false;
    }
    ins.reset();
    ins.bind(1, row.rowid);
    ins.bind(2, row.content);
    ins.bind(3, row.role);
    ins.bind(4, row.hash);
    if (!ins.run()) return false;
  }
  for (auto it = present.cbegin(); it != present.cend(); ++it) {
    del.reset();
    del.bind(1, it.key());
    if (!del.run()) return false;
  }
  return true;
}

bool ChatListStore::setFullForTesting(bool full) {
  if (!isOpen()) return false;
  // The limit cannot go below the file's size: 1 means "as big as it is now".
  return _db.exec(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823");
}

// Logs and reports the failure and returns false, so callers can return its result directly. A
// closed store ends here too.
bool ChatListStore::notSaved() const {
  qWarning().noquote() << "ChatListStore: could not write -" << _db.lastError();
  platform::reportStoreProblem(platform::StoreProblem::NotSaved, _db.lastError());
  return false;
}

bool ChatListStore::append(const QString& text) {
  if (!isOpen()) return notSaved();
  const ChatEntryInfo info = ChatEntryInfo::of(text);
  // The next position is one past the last, and 0 in an empty list. Gaps left by removals do no
  // harm, as just the order counts.
  const Row row{_nextSlot, _rows.isEmpty() ? 0 : _rows.last().pos + 1, info};
  SqliteTransaction tx(_db);
  if (!tx.begun() || !writeRow(row.slot, row.pos, text, info, true) || !tx.commit()) return notSaved();
  _rows.append(row);
  _rows.last().rev = _revision = nextStamp();
  ++_nextSlot;
  return true;
}

bool ChatListStore::insertAtHead(const QString& text) {
  if (!isOpen()) return notSaved();
  const ChatEntryInfo info = ChatEntryInfo::of(text);
  // One below the first position, so no other row is renumbered. Positions may go negative: before
  // a first row at 0 comes -1.
  const Row row{_nextSlot, _rows.isEmpty() ? 0 : _rows.first().pos - 1, info};
  SqliteTransaction tx(_db);
  if (!tx.begun() || !writeRow(row.slot, row.pos, text, info, true) || !tx.commit()) return notSaved();
  _rows.prepend(row);
  _rows.first().rev = _revision = nextStamp();
  ++_nextSlot;
  return true;
}

// The entry keeps its slot and position. A bad index returns false without a report, as nothing
// was tried.
bool ChatListStore::replaceAt(int index, const QString& text) {
  if (!isOpen()) return notSaved();
  if (index < 0 || index >= _rows.size()) return false;
  Row row = _rows.at(index);
  row.info = ChatEntryInfo::of(text);
  SqliteTransaction tx(_db);
  if (!tx.begun() || !writeRow(row.slot, row.pos, text, row.info, false) || !tx.commit()) return notSaved();
  row.rev = _revision = nextStamp();
  _rows[index] = row;
  return true;
}

bool ChatListStore::moveToHead(int index, const QString& text) {
  return moveRowToHead(index, text, ChatEntryInfo::of(text), nullptr);
}

// For callers that hold the decoded entry. `entry` and `messages` must belong to `text`: the text
// is what gets stored, while they supply the columns and the search rows.
bool ChatListStore::moveToHead(int index, const QString& text, const ordered_json& entry,
                               const ordered_json& messages) {
  return moveRowToHead(index, text, ChatEntryInfo::of(entry), &messages);
}

bool ChatListStore::moveRowToHead(int index, const QString& text, const ChatEntryInfo& info,
                                  const ordered_json* messages) {
  if (!isOpen()) return notSaved();
  if (index < 0 || index >= _rows.size()) return false;
  Row row = _rows.at(index);
  row.info = info;
  // With positions 0, 1, 2, moving index 2 gives it -1 and leaves the others alone. A row already
  // at the head keeps its position.
  if (index != 0) row.pos = _rows.first().pos - 1;
  SqliteTransaction tx(_db);
  if (!tx.begun() || !writeRow(row.slot, row.pos, text, row.info, false, messages) || !tx.commit()) return notSaved();
  row.rev = _revision = nextStamp();
  _rows.removeAt(index);
  _rows.prepend(row);
  return true;
}

bool ChatListStore::removeAt(int index) {
  if (!isOpen()) return notSaved();
  if (index < 0 || index >= _rows.size()) return false;
  SqliteTransaction tx(_db);
  if (!tx.begun() || !deleteRow(_rows.at(index).slot) || !tx.commit()) return notSaved();
  _rows.removeAt(index);
  _revision = nextStamp();
  return true;
}

// Removes every entry whose uuid is listed, duplicates included. No match counts as success and
// leaves `removed` as it was.
bool ChatListStore::removeEntries(const QStringList& uuids, QList<RemovedEntry>* removed) {
  if (!isOpen()) return notSaved();
  QList<int> doomed;
  for (int i = 0; i < _rows.size(); ++i) {
    const auto& uuid = _rows.at(i).info.uuid;
    if (uuid && uuids.contains(*uuid)) doomed.append(i);
  }
  if (doomed.isEmpty()) return true;
  // Read first: an entry that cannot be read back is not removed, as it could not be restored.
  QList<RemovedEntry> taken;
  for (int i : doomed) {
    taken.append({_rows.at(i).pos, entryAt(i)});
    if (taken.last().text.isEmpty()) return notSaved();
  }
  SqliteTransaction tx(_db);
  if (!tx.begun()) return notSaved();
  for (int i : doomed)
    if (!deleteRow(_rows.at(i).slot)) return notSaved();
  if (!tx.commit()) return notSaved();
  // From the back, so the indexes still to come stay right: for 1 and 3, row 3 goes first.
  for (int k = int(doomed.size()) - 1; k >= 0; --k) _rows.removeAt(doomed.at(k));
  _revision = nextStamp();
  // Added to what the caller's list already holds, and not before the commit.
  if (removed) *removed += taken;
  return true;
}

// Puts entries back at their old positions but under new slots, counted in a local that reaches
// `_nextSlot` after the commit.
bool ChatListStore::restoreEntries(const QList<RemovedEntry>& entries) {
  if (!isOpen()) return notSaved();
  if (entries.isEmpty()) return true;
  QList<Row> added;
  qint64 slot = _nextSlot;
  SqliteTransaction tx(_db);
  if (!tx.begun()) return notSaved();
  for (const RemovedEntry& e : entries) {
    const ChatEntryInfo info = ChatEntryInfo::of(e.text);
    if (!writeRow(slot, e.pos, e.text, info, true)) return notSaved();
    added.append({slot++, e.pos, info});
  }
  if (!tx.commit()) return notSaved();
  _nextSlot = slot;
  for (Row& row : added) {
    row.rev = nextStamp();
    // After rows of the same place, as the file orders them.
    auto at = std::upper_bound(_rows.begin(), _rows.end(), row.pos, [](qint64 p, const Row& r) { return p < r.pos; });
    _rows.insert(at, row);
  }
  _revision = nextStamp();
  return true;
}

// Positions start again at 0, but slots go on from `_nextSlot`, so an old slot does not come to
// mean a new entry. `_rows` keeps the old list until the commit succeeds.
bool ChatListStore::replaceAll(const QStringList& texts) {
  if (!isOpen()) return notSaved();
  SqliteTransaction tx(_db);
  if (!tx.begun() || !_db.exec("DELETE FROM chat_entries; DELETE FROM chat_text;")) return notSaved();
  QList<Row> rows;
  qint64 slot = _nextSlot;
  for (int i = 0; i < texts.size(); ++i) {
    const ChatEntryInfo info = ChatEntryInfo::of(texts.at(i));
    if (!writeRow(slot, i, texts.at(i), info, true)) return notSaved();
    rows.append({slot++, qint64(i), info});
  }
  if (!tx.commit()) return notSaved();
  for (Row& r : rows) r.rev = nextStamp();
  _rows = rows;
  _nextSlot = slot;
  _revision = nextStamp();
  return true;
}

// Uses the side store's database directly and not open(), which would create tables and replace
// the checkpointer of the open store. A read that breaks off gives nullopt, not a partial list.
std::optional<QStringList> ChatListStore::readAllAt(const QString& path, QString* error) {
  ChatListStore side;
  if (!side._db.open(path, true)) {
    if (error) *error = side._db.lastError();
    return std::nullopt;
  }
  QStringList out;
  SqliteStatement q(side._db, "SELECT body FROM chat_entries ORDER BY pos");
  while (q.step()) out.append(q.text(0));
  if (q.failed()) {
    if (error) *error = side._db.lastError();
    return std::nullopt;
  }
  return out;
}

// The file must already have its tables, as nothing here creates them. The caller picks the slots:
// with `firstSlot` 10, three texts get 10, 11 and 12. A store open on the same file does not show
// the change until reload().
bool ChatListStore::replaceAllAt(const QString& path, const QStringList& texts, qint64 firstSlot, QString* error) {
  ChatListStore side;
  auto failed = [&]() {
    if (error) *error = side._db.lastError();
    return false;
  };
  if (!side._db.open(path)) return failed();
  SqliteTransaction tx(side._db);
  if (!tx.begun() || !side._db.exec("DELETE FROM chat_entries; DELETE FROM chat_text;")) return failed();
  for (int i = 0; i < texts.size(); ++i) {
    if (!side.writeRow(firstSlot + i, i, texts.at(i), ChatEntryInfo::of(texts.at(i)), true)) return failed();
  }
  if (!tx.commit()) return failed();
  return true;
}

// Rows and revision get new stamps even when the file has not changed.
bool ChatListStore::reload() {
  if (!isOpen()) return false;
  _bodyQuery.reset();
  return loadRows();
}

}  // namespace corvelle::app

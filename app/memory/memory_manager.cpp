/*
 * Holds the facts in memory as ordered rows, each tied to a slot in an SQLite table, and writes
 * back what changed. Public calls that touch the facts load the store on first use, and changes
 * mark slots in _dirty or _deleted until persist() writes them in one transaction. _byId maps an
 * id to its index in _rows, so rows must not be removed or reordered without rebuilding it. The
 * coroutines suspend while a vector is made and other calls may change the rows meanwhile, so
 * indexes have to be looked up again afterwards.
 */
#include "memory/memory_manager.h"

#include "cloud_providers/sqlite_database.h"
#include "memory/memory_secrets.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/unreadable_store.h"

#include <QDebug>

#include <algorithm>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

std::unique_ptr<MemoryManager>& storage() {
  static std::unique_ptr<MemoryManager> manager;
  return manager;
}

platform::Preferences* memoryPrefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

// Invalid UTF-8 is replaced rather than thrown on, so one bad string cannot stop a save.
QString encode(const json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Any valid JSON passes, whatever its type, so callers still have to check for an array or an
// object.
std::optional<json> decode(const QString& text) {
  try {
    return json::parse(text.toStdString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<QString> idOf(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

MemoryManager& MemoryManager::instance() {
  auto& s = storage();
  if (!s) s.reset(new MemoryManager());
  return *s;
}

void MemoryManager::resetForTesting() { storage().reset(); }

QString MemoryManager::databasePath() { return platform::AppPaths::dataFile(QString::fromLatin1(kFileName)); }

MemoryManager::MemoryManager() = default;
MemoryManager::~MemoryManager() = default;

QDateTime MemoryManager::now() const { return _clock ? _clock() : QDateTime::currentDateTime(); }

// The counter keeps ids apart when several are made in the same millisecond: 1700000000000_0, then
// 1700000000000_1.
QString MemoryManager::newId() {
  return QString::number(now().toMSecsSinceEpoch()) + u'_' + QString::number(_counter++);
}

// The order matters. The list from the preferences goes into the file first so that loadRows()
// reads it with the rest, and the legacy list comes last because it is matched against the ids
// already loaded.
void MemoryManager::ensureLoaded() {
  if (_loaded) return;
  // Set before the work, so a file that failed to open is not tried again by this instance.
  _loaded = true;
  openFile();
  if (_db) moveListFromPreferences();
  if (_db) loadRows();
  // Remembered here because a persist() inside migrateLegacy() resets _wiped.
  const bool wipedAtLoad = _wiped;
  migrateLegacy();
  try {
    // Saves what the load itself changed, such as wiped texts and repeated ids. A failure is only
    // logged: the facts stay usable in memory and the marks wait for the next persist().
    if (_db) persist();
    // An older build freed pages without clearing them, so copies of the words wiped just now
    // may still sit in them: the file is rewritten once.
    if (_db && wipedAtLoad) _db->exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const MemoryError& e) {
    qWarning().noquote() << "MemoryManager:" << e.what();
  } catch (const SqliteError& e) {
    qWarning().noquote() << "MemoryManager: the file could not be rewritten -" << e.what();
  }
}

void MemoryManager::openFile() {
  try {
    _db = SqliteDatabase::openStore(databasePath(), QStringLiteral("MemoryManager"), [](SqliteDatabase& db) {
      db.exec(
          "PRAGMA journal_mode=WAL;"
          "PRAGMA synchronous=NORMAL;"
          // A deleted fact's text must not linger in free pages of the file.
          "PRAGMA secure_delete=ON;"
          "CREATE TABLE IF NOT EXISTS facts(slot INTEGER PRIMARY KEY, body TEXT NOT NULL);");
    });
  } catch (const SqliteError& e) {
    // With no database, reads work on what is in memory, and persist() reports this text to
    // whoever tries to save.
    _openError = QString::fromUtf8(e.what());
    qWarning().noquote() << "MemoryManager: cannot open" << databasePath() << "-" << _openError;
    _db.reset();
  }
}

// A list kept in the preferences (an older build, or a restored backup) joins the file:
// elements whose ids the file lacks are appended, unreadable ones too, then the key goes.
void MemoryManager::moveListFromPreferences() {
  auto* p = memoryPrefs();
  if (!p || !p->containsKey(QString::fromLatin1(kListKey))) return;
  const QString key = QString::fromLatin1(kListKey);
  const QString text = platform::storedText(key);
  const auto list = decode(text);
  if (!list || !list->is_array()) {
    // The key goes only when the unreadable text was put aside under some name; otherwise it stays
    // where it is.
    if (!platform::keepUnreadableAside(key, text, QStringLiteral("MemoryManager")).isEmpty()) p->remove(key);
    return;
  }
  try {
    QSet<QString> present;
    for (const auto& row : _db->query("SELECT body FROM facts")) {
      if (auto element = decode(QString::fromStdString(row["body"].get<std::string>())))
        if (auto id = idOf(*element)) present.insert(*id);
    }
    // New elements go after the last slot, or start at 1 in an empty table, so they follow the
    // existing facts in store order.
    auto next = _db->query("SELECT COALESCE(MAX(slot), 0) + 1 AS next FROM facts")[0]["next"].get<qint64>();
    _db->exec("BEGIN");
    try {
      // Only ids the file already holds are skipped: a repeated id inside the list is resolved by
      // the load like any repeat, the later value in the first place.
      for (const auto& element : *list) {
        const auto id = idOf(element);
        if (id && present.contains(*id)) continue;
        // The element is written as it came, not through MemoryFact, so members this code does not
        // know and elements it cannot read survive the move.
        _db->run("INSERT INTO facts(slot, body) VALUES(?, ?)", {next++, encode(element)});
      }
      _db->exec("COMMIT");
    } catch (...) {
      _db->exec("ROLLBACK");
      throw;
    }
    // Removed only after the commit. If the program stops in between, the next start finds the ids
    // in the file and skips those elements.
    p->remove(key);
  } catch (const std::exception& e) {
    qWarning().noquote() << "MemoryManager: the stored list stays in the preferences -" << e.what();
  }
}

void MemoryManager::loadRows() {
  json rows;
  try {
    rows = _db->query("SELECT slot, body FROM facts ORDER BY slot");
  } catch (const SqliteError& e) {
    qWarning().noquote() << "MemoryManager: cannot read the facts -" << e.what();
    return;
  }
  for (const auto& row : rows) {
    Row r;
    r.slot = row["slot"].get<qint64>();
    // Unreadable rows count too, so a new fact cannot take the slot of one and replace it. Slots
    // 1, 2 and 5 make the next one 6.
    _nextSlot = std::max(_nextSlot, r.slot + 1);
    const auto element =
        row["body"].is_string() ? decode(QString::fromStdString(row["body"].get<std::string>())) : std::nullopt;
    if (element) r.fact = MemoryFact::fromJson(*element);
    // An empty supersededBy marks a deletion, while a replaced fact carries the id of its
    // successor and keeps its words. The test for remaining content avoids rewriting rows that
    // were already wiped at every start.
    if (r.fact && !r.fact->isCurrent() && r.fact->supersededBy && r.fact->supersededBy->isEmpty() &&
        (!r.fact->content.isEmpty() || !r.fact->tags.isEmpty() || r.fact->embedding)) {
      // Deleted by an older build, which kept its words: they go now.
      r.fact->content.clear();
      r.fact->tags.clear();
      r.fact->embedding.reset();
      _dirty.insert(r.slot);
      _wiped = true;
    }
    if (r.fact) {
      // A repeated id: the later value takes the first place, and its own row goes.
      if (const int at = indexOf(r.fact->id); at >= 0) {
        _rows[at].fact = r.fact;
        _dirty.insert(_rows[at].slot);
        _deleted << r.slot;
        continue;
      }
      // The size before the append is the index this row is about to get.
      _byId.insert(r.fact->id, int(_rows.size()));
    } else {
      qWarning().noquote() << "MemoryManager: a stored fact cannot be read; it is kept as it is";
    }
    // An unreadable element keeps its place without a fact and without an entry in _byId, so no
    // lookup by id reaches it and persist() passes over it.
    _rows << r;
  }
}

void MemoryManager::migrateLegacy() {
  auto* p = memoryPrefs();
  if (!p) return;
  const auto text = p->getString(QString::fromLatin1(kLegacyKey));
  if (!text) return;
  const auto legacy = decode(*text);
  if (!legacy || !legacy->is_array()) return;
  const json nowUtc = memoryTimestamp(QDateTime::currentDateTimeUtc()).toStdString();
  // The whole list is converted before any state changes, so an element that is not an object ends
  // the migration with the rows and the key untouched.
  QList<json> built;
  for (const auto& old : *legacy) {
    if (!old.is_object()) return;
    auto value = [&](const char* key) -> const json* {
      const auto it = old.find(key);
      return it == old.end() || it->is_null() ? nullptr : &*it;
    };
    json fact = json::object();
    if (const json* id = value("id"); id && id->is_string())
      fact["id"] = *id;
    else
      fact["id"] = newId().toStdString();
    const json* content = value("content");
    fact["content"] = content && content->is_string() ? *content : json("");
    fact["tags"] = json::array();
    fact["sourcePersonaId"] = nullptr;
    // Values are taken over without a type check. If one does not fit, fromJson() refuses the
    // element below and it is stored as raw text instead of being lost.
    fact["sourceChatUuid"] = value("sourceChatId") ? *value("sourceChatId") : json(nullptr);
    fact["validFrom"] = value("createdAt") ? *value("createdAt") : nowUtc;
    fact["invalidAt"] = nullptr;
    fact["supersededBy"] = nullptr;
    fact["replacesId"] = nullptr;
    fact["importance"] = 0.5;
    // Falls back from the last use to the creation time and then to now, so a fact without usage
    // data ranks by its age in the soft cap.
    fact["lastUsedAt"] = value("lastUsedAt") ? *value("lastUsedAt") : value("createdAt") ? *value("createdAt") : nowUtc;
    fact["useCount"] = value("useCount") ? *value("useCount") : json(0);
    fact["embedding"] = nullptr;
    built << fact;
  }
  // Facts already in the store stay as they are; the legacy ones whose ids are missing join.
  const QList<Row> rowsBefore = _rows;
  const QHash<QString, int> byIdBefore = _byId;
  const QSet<qint64> dirtyBefore = _dirty;
  const qint64 nextBefore = _nextSlot;
  QHash<qint64, QString> rawBodies;
  for (const auto& element : built) {
    const QString id = QString::fromStdString(element["id"].get<std::string>());
    // Within the legacy list the first readable element with an id wins, unlike in loadRows(),
    // where the later value does.
    if (_byId.contains(id)) continue;
    Row r;
    r.slot = _nextSlot++;
    r.fact = MemoryFact::fromJson(element);
    if (r.fact) {
      _byId.insert(id, int(_rows.size()));
      _dirty.insert(r.slot);
    } else {
      rawBodies.insert(r.slot, encode(element));
    }
    _rows << r;
  }
  try {
    // Without a database this goes straight to the handler below, which keeps the legacy key for
    // another start.
    if (!_db) throw MemoryError(_openError);
    _db->exec("BEGIN");
    try {
      // persist() writes only rows that hold a fact, so the raw ones are written here. This
      // transaction must end before persist() starts its own, as SQLite does not nest BEGIN.
      for (auto it = rawBodies.cbegin(); it != rawBodies.cend(); ++it)
        _db->run("INSERT OR REPLACE INTO facts(slot, body) VALUES(?, ?)", {it.key(), it.value()});
      _db->exec("COMMIT");
    } catch (...) {
      _db->exec("ROLLBACK");
      throw;
    }
    persist();
    // The key is the only other copy of these memories, so it goes only once both writes have
    // succeeded.
    p->remove(QString::fromLatin1(kLegacyKey));
  } catch (const std::exception& e) {
    qWarning().noquote() << "MemoryManager: the legacy memories stay for the next start -" << e.what();
    _rows = rowsBefore;
    _byId = byIdBefore;
    _dirty = dirtyBefore;
    _nextSlot = nextBefore;
  }
}

// Gives -1 for an unknown id. Only rows with a readable fact are in _byId, so callers may
// dereference the fact of any index from 0 up.
int MemoryManager::indexOf(const QString& id) const { return _byId.value(id, -1); }

// Changes memory only; the caller has to call persist() afterwards.
void MemoryManager::put(const MemoryFact& fact) {
  if (const int at = indexOf(fact.id); at >= 0) {
    _rows[at].fact = fact;
    _dirty.insert(_rows[at].slot);
    return;
  }
  Row r;
  r.slot = _nextSlot++;
  r.fact = fact;
  _byId.insert(fact.id, int(_rows.size()));
  _rows << r;
  _dirty.insert(r.slot);
}

// Writes the pending changes in one transaction or throws MemoryError. The marks are cleared only
// after the commit, so after a failure the next call tries the same changes again.
void MemoryManager::persist() {
  if (!_db) throw MemoryError(QStringLiteral("the memory store cannot be opened: ") + _openError);
  if (!_clearPending && _dirty.isEmpty() && _deleted.isEmpty()) return;
  try {
    _db->exec("BEGIN");
    try {
      // The clear must come first: facts added after a clear that could not be saved are written
      // below, and a later delete would take them away again.
      if (_clearPending) _db->exec("DELETE FROM facts");
      for (qint64 slot : std::as_const(_deleted)) _db->run("DELETE FROM facts WHERE slot = ?", {slot});
      for (const Row& row : std::as_const(_rows)) {
        if (!row.fact || !_dirty.contains(row.slot)) continue;
        _db->run("INSERT OR REPLACE INTO facts(slot, body) VALUES(?, ?)", {row.slot, encode(row.fact->toJson())});
      }
      _db->exec("COMMIT");
    } catch (...) {
      try {
        // SQLite may already have ended the transaction itself, in which case ROLLBACK fails. That
        // error is dropped so that the original one reaches the caller.
        _db->exec("ROLLBACK");
      } catch (const SqliteError&) {
      }
      throw;
    }
  } catch (const SqliteError& e) {
    throw MemoryError(QStringLiteral("the memories could not be saved: ") + QString::fromUtf8(e.what()));
  }
  // Read before the flags are reset, since the checkpoint below depends on it.
  const bool wiped = _clearPending || _wiped;
  _clearPending = false;
  _wiped = false;
  _dirty.clear();
  _deleted.clear();
  // The old pages of a wiped text stay in the write-ahead log until it is folded back.
  if (wiped) {
    try {
      _db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const SqliteError& e) {
      qWarning().noquote() << "MemoryManager: the log could not be folded back -" << e.what();
    }
  }
}

QList<MemoryFact> MemoryManager::getCurrentFacts() {
  ensureLoaded();
  QList<MemoryFact> out;
  for (const Row& row : std::as_const(_rows))
    if (row.fact && row.fact->isCurrent()) out << *row.fact;
  return out;
}

QList<MemoryFact> MemoryManager::getAllFactsIncludingHistory() {
  ensureLoaded();
  QList<MemoryFact> out;
  for (const Row& row : std::as_const(_rows))
    if (row.fact) out << *row.fact;
  return out;
}

// Retired facts are found too, so a caller that wants a live one has to check isCurrent().
std::optional<MemoryFact> MemoryManager::getById(const QString& id) {
  ensureLoaded();
  const int at = indexOf(id);
  if (at < 0) return std::nullopt;
  return _rows[at].fact;
}

// A missing embedder, an exception and an empty vector all end as none, so a fact can be kept
// without a vector and backfillMissingEmbeddings() can try again. The text is taken by value
// because the coroutine may still need it after the caller's string is gone.
QCoro::Task<std::optional<QVector<double>>> MemoryManager::embedText(QString text) {
  std::optional<QVector<double>> vector;
  if (!_embedder) co_return vector;
  try {
    auto embedding = _embedder(text);
    vector = co_await std::move(embedding);
  } catch (const std::exception& e) {
    qWarning().noquote() << "MemoryManager: no vector for a fact -" << e.what();
    vector.reset();
  }
  if (vector && vector->isEmpty()) vector.reset();
  co_return vector;
}

// "  Likes   TEA!! " becomes "likes tea". A text made only of punctuation becomes empty, so "..."
// and "?" compare as equal.
QString MemoryManager::comparable(const QString& text) {
  QString out = text.toLower().simplified();
  while (!out.isEmpty() && (out.back().isPunct() || out.back().isSpace())) out.chop(1);
  return out;
}

// Returns the first match in store order, comparing text and scope but not tags or importance.
// supersede() passes the old id as `except`, so that a new wording differing only in case or final
// punctuation is not matched with the fact it replaces.
std::optional<MemoryFact> MemoryManager::currentDuplicate(const QString& text, const std::optional<QString>& scope,
                                                          const QString& except) const {
  const QString key = comparable(text);
  for (const Row& row : std::as_const(_rows)) {
    if (!row.fact || !row.fact->isCurrent() || row.fact->id == except) continue;
    // A fact without a scope belongs to every scope; one of another scope is not the same fact.
    if (row.fact->sourcePersonaId && row.fact->sourcePersonaId != scope) continue;
    if (comparable(row.fact->content) == key) return row.fact;
  }
  return std::nullopt;
}

namespace {

// A fact's tags are stored and shown with it: a secret in one is as kept as in the text.
bool holdsSecret(const QString& text, const QStringList& tags) {
  return memoryTextHoldsSecret(text) || std::any_of(tags.begin(), tags.end(), memoryTextHoldsSecret);
}

}  // namespace

QCoro::Task<std::optional<MemoryFact>> MemoryManager::add(QString text, double importance, QStringList tags,
                                                          std::optional<QString> sourceChatUuid,
                                                          std::optional<QString> sourcePersonaId) {
  ensureLoaded();
  const QString trimmed = text.trimmed();
  std::optional<MemoryFact> out;
  if (trimmed.isEmpty() || holdsSecret(trimmed, tags)) co_return out;
  if ((out = currentDuplicate(trimmed, sourcePersonaId))) co_return out;
  // Id and time are taken before the wait, so validFrom is the moment of the request and not the
  // moment the vector arrived.
  const QString id = newId();
  const QDateTime created = now();
  std::optional<QVector<double>> vector;
  {
    auto embedding = embedText(trimmed);
    vector = co_await std::move(embedding);
  }
  // Another keep of the same text may have landed while the vector was made.
  if ((out = currentDuplicate(trimmed, sourcePersonaId))) co_return out;
  MemoryFact fact = MemoryFact::create(trimmed, id, sourceChatUuid, sourcePersonaId, tags, importance, created);
  fact.embedding = vector;
  put(fact);
  // The new fact is counted too and can itself be the one the cap retires, if it ranks lowest.
  enforceSoftCap();
  persist();
  // Read back from the row rather than from `fact`, so the caller sees the state after the cap,
  // including a fact that was retired at once.
  out = _rows[indexOf(id)].fact;
  co_return out;
}

QCoro::Task<std::optional<MemoryFact>> MemoryManager::supersede(QString newText, QStringList tags, QString oldId,
                                                                double importance,
                                                                std::optional<QString> sourceChatUuid,
                                                                std::optional<QString> sourcePersonaId) {
  ensureLoaded();
  const QString trimmed = newText.trimmed();
  std::optional<MemoryFact> out;
  // A copy, so the sources of the old fact are still at hand after the wait even if the rows
  // changed.
  const std::optional<MemoryFact> old = getById(oldId);
  if (!old || !old->isCurrent() || trimmed.isEmpty() || holdsSecret(trimmed, tags)) co_return out;
  const QString id = newId();
  const QDateTime created = now();
  std::optional<QVector<double>> vector;
  {
    auto embedding = embedText(trimmed);
    vector = co_await std::move(embedding);
  }
  // The old fact may have been retired while the vector was made.
  const int at = indexOf(oldId);
  if (at < 0 || !_rows[at].fact->isCurrent()) co_return out;
  // The same text may have been kept while the vector was made: the old fact gives way to
  // that one, not to a second copy of it.
  if (const auto same = currentDuplicate(trimmed, sourcePersonaId ? sourcePersonaId : old->sourcePersonaId, oldId)) {
    retire(at, same->id);
    persist();
    out = same;
    co_return out;
  }
  // The new fact names the old one in replacesId and retire() below names the new one in
  // supersededBy. A later deletion follows replacesId back through the versions.
  MemoryFact fact =
      MemoryFact::create(trimmed, id, sourceChatUuid ? sourceChatUuid : old->sourceChatUuid,
                         sourcePersonaId ? sourcePersonaId : old->sourcePersonaId, tags, importance, created, oldId);
  fact.embedding = vector;
  put(fact);
  // Must come before the cap. With 120 current facts, put() makes 121 and this brings it back to
  // 120; the other way round the cap would wipe a fact needlessly.
  retire(indexOf(oldId), id);
  enforceSoftCap();
  persist();
  out = _rows[indexOf(id)].fact;
  co_return out;
}

// Ends a current fact without removing its row, so indexes stay valid. With a successor's id the
// words stay as history; with an empty one the fact is deleted and its words are wiped. The caller
// persists.
void MemoryManager::retire(int index, const QString& supersededBy) {
  Row& row = _rows[index];
  MemoryFact retired = row.fact->copyWith({.invalidAt = now(), .supersededBy = supersededBy});
  if (supersededBy.isEmpty()) {
    // Deleted, not replaced: only the record that a fact went stays; its words (and the
    // vector and tags made from them) leave the store.
    retired.content.clear();
    retired.tags.clear();
    retired.embedding.reset();
    // Tells persist() to fold back the log once the change is committed.
    _wiped = true;
    // Its earlier versions (an update, a pin) are the same fact in older words: they go too.
    std::optional<QString> previous = retired.replacesId;
    // If A became B and B became C, deleting C wipes B and then A. The walk stops at an unknown or
    // current fact, and the step limit ends it should stored replacesId values form a loop.
    for (qsizetype steps = 0; previous && steps < _rows.size(); ++steps) {
      const int at = indexOf(*previous);
      if (at < 0 || at == index || !_rows[at].fact || _rows[at].fact->isCurrent()) break;
      MemoryFact& older = *_rows[at].fact;
      older.content.clear();
      older.tags.clear();
      older.embedding.reset();
      _dirty.insert(_rows[at].slot);
      previous = older.replacesId;
    }
  }
  row.fact = retired;
  _dirty.insert(row.slot);
}

// An unknown or already retired id is ignored without an error, so repeating a deletion does
// nothing.
void MemoryManager::softDelete(const QString& id) {
  ensureLoaded();
  const int at = indexOf(id);
  if (at < 0 || !_rows[at].fact->isCurrent()) return;
  retire(at, QString());
  persist();
}

void MemoryManager::clearAll() {
  ensureLoaded();
  _rows.clear();
  _byId.clear();
  // Single-row marks are dropped because the whole table goes, unreadable rows included. _nextSlot
  // keeps counting up, and _clearPending stays set until a save succeeds.
  _dirty.clear();
  _deleted.clear();
  _clearPending = true;
  persist();
}

// Unknown and retired ids are skipped, and an id listed twice is counted twice. All changes share
// one time and one save.
void MemoryManager::bumpUsage(const QStringList& ids) {
  ensureLoaded();
  bool changed = false;
  const QDateTime at = now();
  for (const QString& id : ids) {
    const int index = indexOf(id);
    if (index < 0 || !_rows[index].fact->isCurrent()) continue;
    Row& row = _rows[index];
    row.fact = row.fact->copyWith({.lastUsedAt = at, .useCount = row.fact->useCount + 1});
    _dirty.insert(row.slot);
    changed = true;
  }
  if (changed) persist();
}

// Pinned facts count towards the limit but cannot be chosen, so the store can stay above it when
// they alone exceed it.
void MemoryManager::enforceSoftCap() {
  QList<int> unpinned;
  int current = 0;
  for (int i = 0; i < _rows.size(); ++i) {
    const auto& fact = _rows[i].fact;
    if (!fact || !fact->isCurrent()) continue;
    ++current;
    if (!fact->isPinned()) unpinned << i;
  }
  if (current <= kSoftCap) return;
  // The least important go first, and among equals those unused for longest. The stable sort
  // leaves complete ties in store order.
  std::stable_sort(unpinned.begin(), unpinned.end(), [this](int a, int b) {
    const MemoryFact& x = *_rows[a].fact;
    const MemoryFact& y = *_rows[b].fact;
    if (x.importance != y.importance) return x.importance < y.importance;
    return x.lastUsedAt < y.lastUsedAt;
  });
  // With 123 current facts of which 121 are pinned, 3 are too many but only 2 can go, so 2 are
  // retired. The empty successor passed below wipes their words.
  const int excess = std::min(current - kSoftCap, int(unpinned.size()));
  for (int i = 0; i < excess; ++i) retire(unpinned[i], QString());
}

QCoro::Task<int> MemoryManager::backfillMissingEmbeddings() {
  ensureLoaded();
  int filled = 0;
  if (!_embedder) co_return filled;
  // Ids and texts are copied out first, since the rows may change during each wait and an iterator
  // over them would not survive that.
  QStringList ids;
  QStringList texts;
  for (const Row& row : std::as_const(_rows))
    if (row.fact && row.fact->isCurrent() && !row.fact->embedding) {
      ids << row.fact->id;
      texts << row.fact->content;
    }
  for (qsizetype i = 0; i < ids.size(); ++i) {
    std::optional<QVector<double>> vector;
    {
      auto embedding = embedText(texts[i]);
      vector = co_await std::move(embedding);
    }
    const int at = indexOf(ids[i]);
    // A text that got no vector is passed over and the rest go on; the fact still lacks one, so a
    // later call picks it up again.
    if (!vector || at < 0) continue;
    _rows[at].fact->embedding = vector;
    _dirty.insert(_rows[at].slot);
    ++filled;
  }
  // One save after the loop covers all the new vectors.
  if (filled > 0) persist();
  co_return filled;
}

// Reads the table and not _rows, so a change that could not be saved does not show here. Without a
// database, or when the query fails, the list is empty.
QStringList MemoryManager::storedElements() {
  ensureLoaded();
  QStringList out;
  if (!_db) return out;
  try {
    for (const auto& row : _db->query("SELECT body FROM facts ORDER BY slot"))
      out << QString::fromStdString(row["body"].get<std::string>());
  } catch (const SqliteError&) {
  }
  return out;
}

}  // namespace corvelle::app

/*
 * Wraps one SQLite connection, its statements and its write transactions in objects that release
 * them on destruction. Statements and transactions keep a reference to the SqliteDb, which must
 * outlive them, and report their failures into its single error text, so lastError() should be
 * read before further work. A statement is prepared, bound, stepped and read, then reset before it
 * is used with new values.
 */
#include "chat_store/sqlite_db.h"

#include <sqlite3.h>

namespace corvelle::app {

SqliteDb::~SqliteDb() { close(); }

bool SqliteDb::open(const QString& path, bool readOnly) {
  close();
  const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so two threads must not use it at
  // the same time.
  if (sqlite3_open_v2(path.toUtf8().constData(), &_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    _error = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QStringLiteral("cannot open database");
    // SQLite may hand out a handle even when opening fails; it must still be closed, after its
    // message has been copied.
    close();
    return false;
  }
  // Waits up to 5000 ms for another connection's lock before reporting busy.
  sqlite3_busy_timeout(_db, 5000);
  return true;
}

void SqliteDb::setError(const QString& error) {
  _error = error;
  // The low byte is the primary code: an extended 267 becomes 11, SQLITE_CORRUPT. Call this before
  // another SQLite call replaces the code.
  const int primary = _db ? sqlite3_errcode(_db) & 0xff : 0;
  _damaged = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void SqliteDb::close() {
  if (_db) sqlite3_close_v2(_db);
  _db = nullptr;
}

bool SqliteDb::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    setError(QString::fromUtf8(message ? message : sqlite3_errmsg(_db)));
    sqlite3_free(message);
    return false;
  }
  return true;
}

SqliteStatement::SqliteStatement(SqliteDb& db, const char* sql) : _db(db) {
  if (!db.handle() || sqlite3_prepare_v2(db.handle(), sql, -1, &_stmt, nullptr) != SQLITE_OK) {
    _db.setError(db.handle() ? QString::fromUtf8(sqlite3_errmsg(db.handle())) : QStringLiteral("database not open"));
    _stmt = nullptr;
    _failed = true;
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(_stmt); }

void SqliteStatement::bind(int index, qint64 value) {
  if (_stmt) sqlite3_bind_int64(_stmt, index, value);
}

void SqliteStatement::bind(int index, const QByteArray& utf8) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's array may be temporary.
  if (_stmt)
    sqlite3_bind_text64(_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bindNull(int index) {
  if (_stmt) sqlite3_bind_null(_stmt, index);
}

bool SqliteStatement::step() {
  if (!_stmt) return false;
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    _failed = true;
    _db.setError(QString::fromUtf8(sqlite3_errmsg(_db.handle())));
  }
  return false;
}

bool SqliteStatement::run() {
  while (step()) {
  }
  return !_failed;
}

void SqliteStatement::reset() {
  if (!_stmt) return;
  // New values can only be bound after a reset, and clearing the bindings keeps old ones from
  // leaking into the next run.
  sqlite3_reset(_stmt);
  sqlite3_clear_bindings(_stmt);
  _failed = false;
}

qint64 SqliteStatement::int64(int column) const { return sqlite3_column_int64(_stmt, column); }

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

QByteArray SqliteStatement::bytes(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(_stmt, column));
  const int size = sqlite3_column_bytes(_stmt, column);
  return data ? QByteArray(data, size) : QByteArray();
}

// BEGIN IMMEDIATE takes the write lock at once, so contention shows here and not at the first
// write.
SqliteTransaction::SqliteTransaction(SqliteDb& db) : _db(db) { _begun = db.exec("BEGIN IMMEDIATE"); }

namespace {
// After a failed statement SQLite may have rolled the transaction back itself (a full disk
// does); a second rollback would only put its own complaint over the reason.
void rollBack(SqliteDb& db) {
  if (!db.handle() || sqlite3_get_autocommit(db.handle())) return;
  const QString reason = db.lastError();
  db.exec("ROLLBACK");
  db.setError(reason);
}
}  // namespace

SqliteTransaction::~SqliteTransaction() {
  if (_begun && !_done) rollBack(_db);
}

bool SqliteTransaction::commit() {
  if (!_begun || _done) return false;
  // Set before COMMIT so the destructor does not roll back a second time; a failed commit is
  // rolled back below.
  _done = true;
  if (_db.exec("COMMIT")) return true;
  rollBack(_db);
  return false;
}

}  // namespace corvelle::app

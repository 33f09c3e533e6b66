#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace corvelle::app {

// A small RAII layer over libsqlite3 for the chat store: one connection, prepared
// statements with bound values, and errors as the library's own text.
class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool open(const QString& path, bool readOnly = false);
  void close();
  bool isOpen() const { return _db != nullptr; }
  // Runs statements without results; false with lastError() set on failure.
  bool exec(const char* sql);
  QString lastError() const { return _error; }
  // The last failure found the file not a database or damaged.
  bool lastFailureDamaged() const { return _damaged; }
  sqlite3* handle() const { return _db; }
  void setError(const QString& error);

 private:
  sqlite3* _db = nullptr;
  QString _error;
  bool _damaged = false;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteDb& db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool ok() const { return _stmt != nullptr; }
  void bind(int index, qint64 value);
  void bind(int index, const QByteArray& utf8);
  void bind(int index, const QString& text) { bind(index, text.toUtf8()); }
  void bindNull(int index);
  // true while a row is available; false at the end or on error (see failed()).
  bool step();
  bool failed() const { return _failed; }
  // Runs a statement without results to its end.
  bool run();
  void reset();

  qint64 int64(int column) const;
  bool isNull(int column) const;
  QByteArray bytes(int column) const;
  QString text(int column) const { return QString::fromUtf8(bytes(column)); }

 private:
  SqliteDb& _db;
  sqlite3_stmt* _stmt = nullptr;
  bool _failed = false;
};

// A write transaction that rolls back unless committed.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb& db);
  ~SqliteTransaction();
  bool begun() const { return _begun; }
  bool commit();

 private:
  SqliteDb& _db;
  bool _begun = false;
  bool _done = false;
};

}  // namespace corvelle::app

#pragma once

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

namespace corvelle::app {

class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(const std::string& what, int code = 0) : std::runtime_error(what), _code(code) {}
  // The library's primary result code; 0 when the failure was not the library's.
  int code() const { return _code; }
  // The file is not a database or is damaged (not busy, full or out of reach).
  bool damaged() const;

 private:
  int _code = 0;
};

// A result code that means the file is not a database or is damaged.
bool isDamagedDatabaseCode(int code);

// One SQLite file, open for the object's life. Statements take their values as bound
// parameters only. Throws SqliteError on every failure.
class SqliteDatabase {
 public:
  explicit SqliteDatabase(const QString& path);
  // Opens a store's file and runs prepare (its schema) on it. A file that is not a database, or
  // a damaged one, is moved aside (platform::keepDamagedFileAside), the person is told where it
  // went, and a fresh file is started in its place; nothing is written over it. Throws
  // SqliteError when no file could be opened (a damaged one that could not be moved stays
  // as it is, and is said too).
  static std::unique_ptr<SqliteDatabase> openStore(const QString& path, const QString& component,
                                                   const std::function<void(SqliteDatabase&)>& prepare);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs statements that take no values (schema changes).
  void exec(const char* sql);
  // Runs one statement with its values bound to "?" in order.
  void run(const char* sql, const QVariantList& values = {});
  // Rows as JSON objects keyed by column name, in column order; NULL stays null.
  nlohmann::ordered_json query(const char* sql, const QVariantList& values = {});
  int userVersion();

 private:
  sqlite3_stmt* prepare(const char* sql, const QVariantList& values);
  [[noreturn]] void fail(const char* what);
  sqlite3* _db = nullptr;
};

}  // namespace corvelle::app

#pragma once

#include <QString>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

namespace corvelle::app {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One SQLite file, open for the object's life. Statements take their values as bound
// parameters only. Throws SqliteError on every failure.
class SqliteDatabase {
 public:
  explicit SqliteDatabase(const QString& path);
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

/*
 * Opens a SQLite file and runs statements on it with bound values, turning failures into
 * SqliteError with a result code. openStore uses that code to choose between passing the error on
 * and starting a fresh file in place of a damaged one. run and query both get their statement from
 * the private prepare and own it until they return or throw.
 */
#include "cloud_providers/sqlite_database.h"

#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <sqlite3.h>

#include <memory>

namespace corvelle::app {

// The low byte of an extended result code is its primary code: 267 (SQLITE_CORRUPT_VTAB) gives 11,
// which is SQLITE_CORRUPT.
bool isDamagedDatabaseCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SqliteError::damaged() const { return isDamagedDatabaseCode(_code); }

std::unique_ptr<SqliteDatabase> SqliteDatabase::openStore(const QString& path, const QString& component,
                                                          const std::function<void(SqliteDatabase&)>& prepare) {
  try {
    auto db = std::make_unique<SqliteDatabase>(path);
    // The header is read here: a file that is not a database fails now, not at the first write.
    db->query("SELECT count(*) FROM sqlite_master");
    // Inside the try, so damage found by prepare counts too; prepare may then run a second time,
    // on the fresh file.
    if (prepare) prepare(*db);
    return db;
  } catch (const SqliteError& e) {
    if (!e.damaged()) throw;
  }
  // Unwinding has already closed the connection made in the try block, so it does not hold the
  // file open during the move.
  const QString aside = platform::keepDamagedFileAside(path, component);
  if (aside.isEmpty()) {
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, path);
    throw SqliteError("the damaged file could not be moved aside", SQLITE_CORRUPT);
  }
  platform::reportStoreProblem(platform::StoreProblem::KeptAside, aside);
  auto db = std::make_unique<SqliteDatabase>(path);
  if (prepare) prepare(*db);
  return db;
}

SqliteDatabase::SqliteDatabase(const QString& path) {
  if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // A failed open usually still leaves a handle. Its message is copied before the close frees
    // it, and the close is done here because a constructor that throws gets no destructor call.
    const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
    sqlite3_close(_db);
    _db = nullptr;
    throw SqliteError("cannot open the database: " + message, SQLITE_CANTOPEN);
  }
  sqlite3_busy_timeout(_db, 2000);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(_db); }

// Reads the connection's latest error, so call it before another call on _db replaces that error.
void SqliteDatabase::fail(const char* what) {
  throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(_db), sqlite3_errcode(_db));
}

void SqliteDatabase::exec(const char* sql) {
  char* error = nullptr;
  if (const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw SqliteError("statement failed: " + message, rc);
  }
}

sqlite3_stmt* SqliteDatabase::prepare(const char* sql, const QVariantList& values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK) fail("prepare failed");
  // Parameters are numbered from 1. A type not listed below, such as an unsigned integer, is bound
  // as text.
  for (int i = 0; i < values.size(); ++i) {
    const QVariant& value = values[i];
    int rc = SQLITE_OK;
    if (value.isNull()) {
      rc = sqlite3_bind_null(statement, i + 1);
    } else if (value.typeId() == QMetaType::Double) {
      rc = sqlite3_bind_double(statement, i + 1, value.toDouble());
    } else if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int ||
               value.typeId() == QMetaType::Bool) {
      rc = sqlite3_bind_int64(statement, i + 1, value.toLongLong());
    } else {
      const QByteArray text = value.toString().toUtf8();
      // SQLITE_TRANSIENT makes the library copy the bytes, since text is gone before the statement
      // is stepped.
      rc = sqlite3_bind_text(statement, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // Nothing owns the statement yet; run and query wrap it only once prepare has returned.
      sqlite3_finalize(statement);
      fail("bind failed");
    }
  }
  return statement;
}

void SqliteDatabase::run(const char* sql, const QVariantList& values) {
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepare(sql, values), &sqlite3_finalize);
  // Steps once: a statement that answers with a row is accepted and the row is dropped.
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail("step failed");
}

nlohmann::ordered_json SqliteDatabase::query(const char* sql, const QVariantList& values) {
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepare(sql, values), &sqlite3_finalize);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  while (true) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail("step failed");
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    const int columns = sqlite3_column_count(statement.get());
    for (int c = 0; c < columns; ++c) {
      // Columns of the same name share one key, and the later value wins.
      const char* name = sqlite3_column_name(statement.get(), c);
      switch (sqlite3_column_type(statement.get(), c)) {
        case SQLITE_INTEGER:
          row[name] = qint64(sqlite3_column_int64(statement.get(), c));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(statement.get(), c);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default:
          // Text and blobs; the byte count keeps embedded zero bytes.
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c)),
                                  size_t(sqlite3_column_bytes(statement.get(), c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int SqliteDatabase::userVersion() {
  const auto rows = query("PRAGMA user_version");
  return rows.empty() ? 0 : int(rows[0].begin()->get<qint64>());
}

}  // namespace corvelle::app

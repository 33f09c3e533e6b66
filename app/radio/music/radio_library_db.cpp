#include "radio/music/radio_library_db.h"

#include "cloud_providers/sqlite_database.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/worker_thread.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace corvelle::app {

namespace {

constexpr const char* kNotOpen = "RadioLibraryDb.open() must be called first";
const QString kHeldFolderKey = QStringLiteral("radio_library_folder");

const char* const kSchema[] = {
    "CREATE TABLE tracks (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, uri TEXT NOT NULL, title TEXT NOT NULL, "
    "artist TEXT NOT NULL, album TEXT NOT NULL, duration_ms INTEGER NOT NULL, genres TEXT NOT NULL, year INTEGER)",
    "CREATE INDEX idx_tracks_source ON tracks(source_id)",
    "CREATE TABLE plays (play_id INTEGER PRIMARY KEY AUTOINCREMENT, track_id TEXT NOT NULL, "
    "played_at INTEGER NOT NULL)",
    "CREATE INDEX idx_plays_at ON plays(played_at DESC)",
};

// A writer on the other connection holds the file for a moment; wait rather than fail.
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout = 10000";

// Opens `path` on the calling thread. The file is not created over something that is not a
// database: such a file fails here and stays as it is.
std::unique_ptr<SqliteDatabase> openConnection(const QString& path) {
  try {
    auto db = std::make_unique<SqliteDatabase>(path);
    db->run(kBusyTimeout);
    // Reads the header, so a file that is not a database fails now rather than at the first write.
    db->query("SELECT count(*) FROM sqlite_master");
    return db;
  } catch (const std::exception& e) {
    throw std::runtime_error((QStringLiteral("cannot open ") + path + QStringLiteral(": ")).toStdString() + e.what());
  }
}

// Runs `body` in one write transaction; a failure rolls it all back and is rethrown.
template <typename Body>
void inTransaction(SqliteDatabase& db, Body&& body) {
  // Takes the write lock up front, so a reader's snapshot never stands in the way of the commit.
  db.exec("BEGIN IMMEDIATE");
  try {
    body();
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
      // The failure that brought us here is the one worth telling.
    }
    throw;
  }
}

QString genresJson(const QStringList& genres) {
  nlohmann::json array = nlohmann::json::array();
  for (const QString& genre : genres) array.push_back(genre.toStdString());
  return QString::fromStdString(array.dump());
}

QStringList genresFromJson(const QString& text) {
  QStringList genres;
  const auto parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!parsed.is_array()) return genres;
  for (const auto& item : parsed)
    if (item.is_string()) genres << QString::fromStdString(item.get<std::string>());
  return genres;
}

QString textOf(const nlohmann::ordered_json& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> integerOf(const nlohmann::ordered_json& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

RadioTrack trackFromRow(const nlohmann::ordered_json& row) {
  RadioTrack t;
  t.id = textOf(row, "id");
  t.sourceId = textOf(row, "source_id");
  t.uri = textOf(row, "uri");
  t.title = textOf(row, "title");
  t.artist = textOf(row, "artist");
  t.album = textOf(row, "album");
  // A damaged row must not overflow the microseconds the player and the station count in.
  t.durationUs =
      std::clamp<qint64>(integerOf(row, "duration_ms").value_or(0), 0, std::numeric_limits<qint64>::max() / 1000) *
      1000;
  t.genres = genresFromJson(textOf(row, "genres"));
  if (const auto year = integerOf(row, "year")) t.year = int(*year);
  return t;
}

QList<RadioTrack> tracksFromRows(const nlohmann::ordered_json& rows) {
  QList<RadioTrack> tracks;
  tracks.reserve(qsizetype(rows.size()));
  for (const auto& row : rows) tracks << trackFromRow(row);
  return tracks;
}

// The whole replacement in one transaction on `db`; a failure rolls it back and throws.
void replaceRows(SqliteDatabase& db, const QString& sourceId, const QList<RadioTrack>& tracks) {
  inTransaction(db, [&] {
    db.run("DELETE FROM tracks WHERE source_id = ?", {sourceId});
    for (const RadioTrack& t : tracks) {
      try {
        db.run(
            "INSERT OR REPLACE INTO tracks (id, source_id, uri, title, artist, album, duration_ms, genres, year) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {t.id, t.sourceId, t.uri, t.title, t.artist, t.album, qint64(t.durationUs / 1000), genresJson(t.genres),
             t.year ? QVariant(*t.year) : QVariant()});
      } catch (const std::exception& e) {
        throw std::runtime_error((QStringLiteral("cannot store ") + t.uri + QStringLiteral(": ")).toStdString() +
                                 e.what());
      }
    }
  });
}

}  // namespace

struct RadioLibraryDb::Connection {
  std::unique_ptr<SqliteDatabase> db;
};

// The scan's writes go through a connection of the worker's own.
struct RadioLibraryDb::Writer {
  platform::WorkerThread thread{QStringLiteral("radio-library")};
  QObject context;
};

// Apart from the writer, so a scan's long write never holds a read back (WAL readers do not wait).
struct RadioLibraryDb::Reader {
  platform::WorkerThread thread{QStringLiteral("radio-library-reads")};
  QObject context;
};

QString RadioLibraryDb::defaultPath() {
  return platform::AppPaths::dataFile(QStringLiteral("databases/radio_library.db"));
}

RadioLibraryDb::RadioLibraryDb(QString path, Clock clock) : _path(std::move(path)), _clock(std::move(clock)) {}

RadioLibraryDb::~RadioLibraryDb() = default;

bool RadioLibraryDb::isOpen() const { return _connection != nullptr; }

RadioLibraryDb::Connection& RadioLibraryDb::connection() {
  if (!_connection) throw RadioLibraryStateError(kNotOpen);
  return *_connection;
}

QCoro::Task<> RadioLibraryDb::open() {
  if (_connection) co_return;
  QDir().mkpath(QFileInfo(_path).absolutePath());
  auto c = std::make_unique<Connection>();
  c->db = openConnection(_path);
  // Readers never wait for the scan's writer.
  c->db->run("PRAGMA journal_mode=WAL");
  if (c->db->userVersion() == 0) {
    inTransaction(*c->db, [&] {
      for (const char* statement : kSchema) c->db->exec(statement);
      c->db->exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion).toLatin1().constData());
    });
  }
  _connection = std::move(c);
}

QCoro::Task<> RadioLibraryDb::close() {
  _connection.reset();
  co_return;
}

QCoro::Task<> RadioLibraryDb::replaceSource(QString sourceId, QList<RadioTrack> tracks) {
  connection();
  if (!_writer) _writer = std::make_unique<Writer>();
  const QString path = _path;
  auto running = _writer->thread.run<bool>(
      [path, sourceId = std::move(sourceId), tracks = std::move(tracks)]() {
        const auto db = openConnection(path);
        replaceRows(*db, sourceId, tracks);
        return true;
      },
      &_writer->context);
  const auto result = co_await std::move(running);
  if (!result.ok()) throw std::runtime_error(result.error.toStdString());
}

QCoro::Task<QList<RadioTrack>> RadioLibraryDb::readTracks(const char* sql, QVariantList params) {
  connection();
  if (!_reader) _reader = std::make_unique<Reader>();
  const QString path = _path;
  auto running = _reader->thread.run<QList<RadioTrack>>(
      [path, sql, params = std::move(params)]() {
        const auto db = openConnection(path);
        return tracksFromRows(db->query(sql, params));
      },
      &_reader->context);
  auto result = co_await std::move(running);
  if (!result.ok()) throw std::runtime_error(result.error.toStdString());
  co_return std::move(*result.value);
}

QCoro::Task<QList<RadioTrack>> RadioLibraryDb::allTracks() {
  co_return co_await readTracks(
      "SELECT id, source_id, uri, title, artist, album, duration_ms, genres, year FROM tracks", {});
}

QCoro::Task<int> RadioLibraryDb::trackCount() {
  auto& c = connection();
  const auto rows = c.db->query("SELECT COUNT(*) AS n FROM tracks");
  co_return rows.empty() ? 0 : int(integerOf(rows[0], "n").value_or(0));
}

QCoro::Task<> RadioLibraryDb::recordPlay(QString trackId) {
  connection();
  if (!_writer) _writer = std::make_unique<Writer>();
  const QString path = _path;
  const qint64 playedAt = _clock().toMSecsSinceEpoch();
  // A write waits for whoever holds the file (a scan, another window); the window must not.
  auto running = _writer->thread.run<bool>(
      [path, trackId = std::move(trackId), playedAt]() {
        const auto db = openConnection(path);
        inTransaction(*db, [&] {
          db->run("INSERT INTO plays (track_id, played_at) VALUES (?, ?)", {trackId, playedAt});
          db->run(
              "DELETE FROM plays WHERE play_id NOT IN (SELECT play_id FROM plays "
              "ORDER BY played_at DESC, play_id DESC LIMIT ?)",
              {kKeptPlays});
        });
        return true;
      },
      &_writer->context);
  const auto result = co_await std::move(running);
  if (!result.ok()) throw std::runtime_error(result.error.toStdString());
}

QCoro::Task<QList<RadioTrack>> RadioLibraryDb::recentPlays() {
  static constexpr const char* kSql =
      "SELECT t.id AS id, t.source_id AS source_id, t.uri AS uri, t.title AS title, t.artist AS artist, "
      "t.album AS album, t.duration_ms AS duration_ms, t.genres AS genres, t.year AS year "
      "FROM plays p JOIN tracks t ON t.id = p.track_id "
      "ORDER BY p.played_at DESC, p.play_id DESC LIMIT ?";
  QVariantList params;  // g++ 12 cannot take a braced list into a coroutine's call either
  params << kRecentPlays;
  co_return co_await readTracks(kSql, std::move(params));
}

QString RadioLibraryDb::heldFolder() const {
  if (!platform::Preferences::isOpen()) return {};
  return platform::Preferences::instance().getString(kHeldFolderKey, QString());
}

void RadioLibraryDb::setHeldFolder(const QString& folder) {
  if (platform::Preferences::isOpen()) platform::Preferences::instance().setString(kHeldFolderKey, folder);
}

}  // namespace corvelle::app

#include "radio/music/radio_library_db.h"

#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/worker_thread.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <atomic>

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

constexpr const char* kTrackColumns = "id, source_id, uri, title, artist, album, duration_ms, genres, year";

QString connectionName(const char* role) {
  static std::atomic_int next{0};
  return QStringLiteral("radio_library_%1_%2").arg(QLatin1String(role)).arg(next++);
}

[[noreturn]] void fail(const QString& what, const QSqlError& error) {
  throw std::runtime_error((what + QStringLiteral(": ") + error.text()).toStdString());
}

void exec(QSqlDatabase& db, const QString& sql) {
  QSqlQuery query(db);
  if (!query.exec(sql)) fail(QStringLiteral("radio library"), query.lastError());
}

// Opens `path` on the calling thread under `name`; the caller removes the connection.
QSqlDatabase openConnection(const QString& name, const QString& path) {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
  db.setDatabaseName(path);
  // A writer on the other connection holds the file for a moment; wait rather than fail.
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
  if (!db.open()) fail(QStringLiteral("cannot open ") + path, db.lastError());
  return db;
}

void closeConnection(const QString& name) {
  {
    QSqlDatabase db = QSqlDatabase::database(name, false);
    if (db.isValid()) db.close();
  }
  QSqlDatabase::removeDatabase(name);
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

RadioTrack trackFromRow(const QSqlQuery& q) {
  RadioTrack t;
  t.id = q.value(0).toString();
  t.sourceId = q.value(1).toString();
  t.uri = q.value(2).toString();
  t.title = q.value(3).toString();
  t.artist = q.value(4).toString();
  t.album = q.value(5).toString();
  t.durationUs = q.value(6).toLongLong() * 1000;
  t.genres = genresFromJson(q.value(7).toString());
  if (!q.value(8).isNull()) t.year = q.value(8).toInt();
  return t;
}

// The whole replacement in one transaction on `db`; a failure rolls it back and throws.
void replaceRows(QSqlDatabase& db, const QString& sourceId, const QList<RadioTrack>& tracks) {
  if (!db.transaction()) fail(QStringLiteral("radio library"), db.lastError());
  try {
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM tracks WHERE source_id = ?"));
    remove.addBindValue(sourceId);
    if (!remove.exec()) fail(QStringLiteral("radio library"), remove.lastError());
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT OR REPLACE INTO tracks (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                       .arg(QLatin1String(kTrackColumns)));
    for (const RadioTrack& t : tracks) {
      insert.addBindValue(t.id);
      insert.addBindValue(t.sourceId);
      insert.addBindValue(t.uri);
      insert.addBindValue(t.title);
      insert.addBindValue(t.artist);
      insert.addBindValue(t.album);
      insert.addBindValue(qint64(t.durationUs / 1000));
      insert.addBindValue(genresJson(t.genres));
      insert.addBindValue(t.year ? QVariant(*t.year) : QVariant(QMetaType::fromType<int>()));
      if (!insert.exec()) fail(QStringLiteral("cannot store ") + t.uri, insert.lastError());
    }
    if (!db.commit()) fail(QStringLiteral("radio library"), db.lastError());
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

struct RadioLibraryDb::Connection {
  QString name;
  QSqlDatabase db;
  ~Connection() {
    db = QSqlDatabase();
    closeConnection(name);
  }
};

// The scan's writes go through a connection of the worker's own.
struct RadioLibraryDb::Writer {
  platform::WorkerThread thread{QStringLiteral("radio-library")};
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
  c->name = connectionName("ui");
  try {
    c->db = openConnection(c->name, _path);
    // Readers never wait for the scan's writer.
    exec(c->db, QStringLiteral("PRAGMA journal_mode=WAL"));
    QSqlQuery version(c->db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next())
      fail(QStringLiteral("radio library"), version.lastError());
    if (version.value(0).toInt() == 0) {
      if (!c->db.transaction()) fail(QStringLiteral("radio library"), c->db.lastError());
      for (const char* statement : kSchema) exec(c->db, QString::fromLatin1(statement));
      exec(c->db, QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
      if (!c->db.commit()) fail(QStringLiteral("radio library"), c->db.lastError());
    }
  } catch (...) {
    if (c->db.isOpen()) c->db.rollback();
    throw;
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
        const QString name = connectionName("writer");
        try {
          QSqlDatabase db = openConnection(name, path);
          replaceRows(db, sourceId, tracks);
        } catch (...) {
          closeConnection(name);
          throw;
        }
        closeConnection(name);
        return true;
      },
      &_writer->context);
  const auto result = co_await std::move(running);
  if (!result.ok()) throw std::runtime_error(result.error.toStdString());
}

QCoro::Task<QList<RadioTrack>> RadioLibraryDb::allTracks() {
  auto& c = connection();
  QSqlQuery q(c.db);
  q.setForwardOnly(true);
  if (!q.exec(QStringLiteral("SELECT %1 FROM tracks").arg(QLatin1String(kTrackColumns))))
    fail(QStringLiteral("radio library"), q.lastError());
  QList<RadioTrack> tracks;
  while (q.next()) tracks << trackFromRow(q);
  co_return tracks;
}

QCoro::Task<int> RadioLibraryDb::trackCount() {
  auto& c = connection();
  QSqlQuery q(c.db);
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM tracks"))) fail(QStringLiteral("radio library"), q.lastError());
  co_return q.next() ? q.value(0).toInt() : 0;
}

QCoro::Task<> RadioLibraryDb::recordPlay(QString trackId) {
  auto& c = connection();
  if (!c.db.transaction()) fail(QStringLiteral("radio library"), c.db.lastError());
  try {
    QSqlQuery insert(c.db);
    insert.prepare(QStringLiteral("INSERT INTO plays (track_id, played_at) VALUES (?, ?)"));
    insert.addBindValue(trackId);
    insert.addBindValue(_clock().toMSecsSinceEpoch());
    if (!insert.exec()) fail(QStringLiteral("radio library"), insert.lastError());
    QSqlQuery trim(c.db);
    trim.prepare(
        QStringLiteral("DELETE FROM plays WHERE play_id NOT IN (SELECT play_id FROM plays "
                       "ORDER BY played_at DESC, play_id DESC LIMIT ?)"));
    trim.addBindValue(kKeptPlays);
    if (!trim.exec()) fail(QStringLiteral("radio library"), trim.lastError());
    if (!c.db.commit()) fail(QStringLiteral("radio library"), c.db.lastError());
  } catch (...) {
    c.db.rollback();
    throw;
  }
  co_return;
}

QCoro::Task<QList<RadioTrack>> RadioLibraryDb::recentPlays() {
  auto& c = connection();
  QSqlQuery q(c.db);
  q.setForwardOnly(true);
  q.prepare(
      QStringLiteral("SELECT t.id, t.source_id, t.uri, t.title, t.artist, t.album, t.duration_ms, t.genres, "
                     "t.year FROM plays p JOIN tracks t ON t.id = p.track_id "
                     "ORDER BY p.played_at DESC, p.play_id DESC LIMIT ?"));
  q.addBindValue(kRecentPlays);
  if (!q.exec()) fail(QStringLiteral("radio library"), q.lastError());
  QList<RadioTrack> tracks;
  while (q.next()) tracks << trackFromRow(q);
  co_return tracks;
}

QString RadioLibraryDb::heldFolder() const {
  if (!platform::Preferences::isOpen()) return {};
  return platform::Preferences::instance().getString(kHeldFolderKey, QString());
}

void RadioLibraryDb::setHeldFolder(const QString& folder) {
  if (platform::Preferences::isOpen()) platform::Preferences::instance().setString(kHeldFolderKey, folder);
}

}  // namespace corvelle::app

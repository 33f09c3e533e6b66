#pragma once

#include "radio/music/radio_track.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <stdexcept>

namespace corvelle::app {

// An operation on a library that is not open.
class RadioLibraryStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The radio's tracks and its log of plays in the SQLite file "radio_library.db" (schema
// version 1, created on first open). UI thread; `replaceSource` writes on a worker with its
// own connection to the file, so a large scan never holds the window.
class RadioLibraryDb {
 public:
  static constexpr int kSchemaVersion = 1;
  static constexpr int kRecentPlays = 50;
  // The play log keeps the newest rows only, so it never grows without bound.
  static constexpr int kKeptPlays = 1000;

  // The file under the app's databases folder.
  static QString defaultPath();

  using Clock = std::function<QDateTime()>;

  // `clock` stamps the plays.
  explicit RadioLibraryDb(QString path = defaultPath(), Clock clock = &QDateTime::currentDateTime);
  ~RadioLibraryDb();
  RadioLibraryDb(const RadioLibraryDb&) = delete;
  RadioLibraryDb& operator=(const RadioLibraryDb&) = delete;

  QString path() const { return _path; }
  bool isOpen() const;

  // Creates the file and schema when missing; nothing when already open. Throws
  // std::runtime_error with the driver's reason when the file cannot be opened.
  QCoro::Task<> open();
  // Closes the connection; a later open() opens it again.
  QCoro::Task<> close();

  // The operations below throw RadioLibraryStateError ("RadioLibraryDb.open() must be called
  // first") on a closed library and std::runtime_error on a database failure.

  // In one transaction: removes the source's rows, then inserts each track (a row of the same
  // id is replaced). A failed insert undoes it all. `plays` is untouched.
  QCoro::Task<> replaceSource(QString sourceId, QList<RadioTrack> tracks);
  // Every row, in the database's own order.
  QCoro::Task<QList<RadioTrack>> allTracks();
  QCoro::Task<int> trackCount();
  // Appends a play at the current time and trims the log to the newest kKeptPlays rows.
  QCoro::Task<> recordPlay(QString trackId);
  // The tracks of the 50 newest plays, newest first, with repeats; a play whose track is
  // gone drops out.
  QCoro::Task<QList<RadioTrack>> recentPlays();

  // The folder whose scan the library holds (empty when none is known), kept in the
  // preferences so that a folder chosen while the radio was stopped is noticed at start.
  QString heldFolder() const;
  void setHeldFolder(const QString& folder);

 private:
  struct Connection;
  Connection& connection();

  struct Writer;
  struct Reader;
  // Reads off the UI thread, on a connection of its own: a large library takes a while to read.
  QCoro::Task<QList<RadioTrack>> readTracks(const char* sql, QVariantList params);

  QString _path;
  Clock _clock;
  std::unique_ptr<Connection> _connection;
  std::unique_ptr<Writer> _writer;
  std::unique_ptr<Reader> _reader;
};

}  // namespace corvelle::app

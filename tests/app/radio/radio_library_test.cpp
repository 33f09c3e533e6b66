// The music library on real files: the walk, tags read through the tag module from FLAC files
// that sox made, the database file read back through the app's SQLite layer, and scans that
// stay off the UI thread.
#include "cloud_providers/sqlite_database.h"
#include "common/await_result.h"
#include "music_files.h"
#include "platform/preferences.h"
#include "radio/music/local_folder_source.h"
#include "radio/music/radio_library_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Parent folders are made first because opening a file for writing does not create them. The file
// stays empty. ASSERT_TRUE needs a void function and on failure leaves only this helper, so the
// calling test goes on.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

// The title equals the id, so sorting by either gives the same order. Genres and year keep their
// defaults, and the duration is three minutes in microseconds.
RadioTrack track(const QString& id, const QString& source = QStringLiteral("local")) {
  RadioTrack t;
  t.id = id;
  t.sourceId = source;
  t.uri = QStringLiteral("/m/") + id;
  t.title = id;
  t.artist = QStringLiteral("A");
  t.album = QStringLiteral("B");
  t.durationUs = 180'000'000;
  return t;
}

// Order is kept, so a comparison with a fixed list also checks the order. Tests that only care
// which tracks are there sort the result first.
QStringList ids(const QList<RadioTrack>& tracks) {
  QStringList out;
  for (const auto& t : tracks) out << t.id;
  return out;
}

// Runs one query on a connection of the test's own.
QList<QVariantList> rows(const QString& path, const QString& sql) {
  QList<QVariantList> out;
  // The connection lasts for this call only and sees what the library has committed. Tests also
  // pass statements such as CREATE TRIGGER or UPDATE through here and drop the empty result.
  SqliteDatabase db(path);
  for (const auto& row : db.query(sql.toUtf8().constData())) {
    QVariantList values;
    for (const auto& value : row) {
      // Integers are asked for before numbers in general, since is_number() is true for them too
      // and a large 64-bit value would lose digits as a double. NULL ends up as an invalid
      // QVariant, whose isNull() is true.
      if (value.is_number_integer())
        values << QVariant(value.get<qint64>());
      else if (value.is_string())
        values << QVariant(QString::fromStdString(value.get<std::string>()));
      else if (value.is_number())
        values << QVariant(value.get<double>());
      else
        values << QVariant();
    }
    out << values;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one gets its own TempHome and no library
// file carries over from the test before.
class RadioLibrary : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
};

}  // namespace

TEST_F(RadioLibrary, WalkTakesAudioFilesByExtensionAndNeverFollowsLinks) {
  const QString root = home.file(QStringLiteral("Music"));
  // The names probe how the extension is read: upper case counts, only the last suffix decides
  // (notes.mp3.txt is text), and the dot in dotted.dir belongs to the folder, not to the file
  // called plain.
  for (const char* name : {"Live Set.MP3", "notes.mp3.txt", "cover.jpg", ".hidden", "a.flac", "sub/b.m4a",
                           "sub/deeper/c.mp4", "sub/deeper/readme.md", "dotted.dir/plain"})
    touch(root + u'/' + QString::fromUtf8(name));
  // A link back to the root would loop a walk that followed it; a linked file is not taken.
  ASSERT_TRUE(QFile::link(root, root + QStringLiteral("/sub/loop")));
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/a.flac"), root + QStringLiteral("/linked.flac")));

  // The order of the walk is not part of the contract, so the result is sorted. The sort is by
  // character code, which puts the capital L of "Live Set.MP3" before "a.flac".
  QStringList found = audioFilePathsIn(root);
  found.sort();
  EXPECT_EQ(found, (QStringList{root + QStringLiteral("/Live Set.MP3"), root + QStringLiteral("/a.flac"),
                                root + QStringLiteral("/sub/b.m4a"), root + QStringLiteral("/sub/deeper/c.mp4")}));
  // A folder that does not exist gives an empty list, not an error. Only isHealthy() tells it
  // apart from a folder without music.
  EXPECT_TRUE(audioFilePathsIn(home.file(QStringLiteral("missing"))).isEmpty());
  // A chosen folder that is itself a link is read; links inside it are not.
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/sub"), home.file(QStringLiteral("SubLink"))));
  // The two are b.m4a and deeper/c.mp4. The loop link lies directly inside this folder and would
  // add more if it were followed.
  EXPECT_EQ(audioFilePathsIn(home.file(QStringLiteral("SubLink"))).size(), 2);

  // Only images and text: nothing to scan, and replacing the source with that empties it.
  const QString other = home.file(QStringLiteral("Pictures"));
  touch(other + QStringLiteral("/a.png"));
  touch(other + QStringLiteral("/b.txt"));
  LocalFolderSource pictures(other);
  int progressCalls = 0;
  EXPECT_TRUE(resultOf(pictures.scan([&](int, int) { ++progressCalls; })).isEmpty());
  // With no audio files the callback is not called even once, so a caller cannot wait for a last
  // progress report to learn that the scan is over.
  EXPECT_EQ(progressCalls, 0);
  // Health is about the folder being there, not about what it holds: a folder with no music is
  // still healthy.
  EXPECT_TRUE(pictures.isHealthy());
  EXPECT_FALSE(LocalFolderSource(home.file(QStringLiteral("missing"))).isHealthy());
}

TEST_F(RadioLibrary, TracksFromTagsFillTheDefaults) {
  // The id depends on the path alone and is pinned here to an exact value. Ids are the primary key
  // of the tracks table and are what the play log refers to, so another way of deriving them would
  // cut stored plays off from their tracks.
  EXPECT_EQ(_stableId(QStringLiteral("/Music/a.mp3")), QStringLiteral("local:87bd43f5719728b2"));

  // A blank or absent title falls back to the file name without its last suffix: x.y.mp3 gives
  // "x.y". A leading dot does not start a suffix, and a backslash separates folders as a slash
  // does.
  const struct {
    const char* path;
    std::optional<QString> title;
    const char* wantTitle;
  } titles[] = {
      {"/Music/02 Intro.flac", QStringLiteral("   "), "02 Intro"},
      {"/Music/.hidden", std::nullopt, ".hidden"},
      {"C:\\Music\\x.y.mp3", std::nullopt, "x.y"},
      {"/Music/a.mp3", QStringLiteral("  Song  "), "Song"},
  };
  for (const auto& c : titles) {
    SCOPED_TRACE(c.path);
    // The arguments run album, artist, duration, genres, path, title, year. An absent album and an
    // artist of blanks are treated alike. The duration of 1 is the smallest that passes, as 0 is
    // refused below.
    const auto t =
        trackFromTags(std::nullopt, QStringLiteral("  "), 1, {}, QString::fromUtf8(c.path), c.title, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, QString::fromUtf8(c.wantTitle));
    EXPECT_EQ(t->artist, QStringLiteral("Unknown Artist"));
    EXPECT_EQ(t->album, QStringLiteral("Unknown Album"));
    EXPECT_EQ(t->id, _stableId(QString::fromUtf8(c.path)));
    EXPECT_EQ(t->sourceId, QStringLiteral("local"));
    EXPECT_EQ(t->uri, QString::fromUtf8(c.path));
  }
  // Without a duration above zero there is no track at all, whereas the other missing tags are
  // filled with defaults.
  EXPECT_FALSE(trackFromTags({}, {}, std::nullopt, {}, QStringLiteral("/a.mp3"), {}, {}));
  EXPECT_FALSE(trackFromTags({}, {}, 0, {}, QStringLiteral("/a.mp3"), {}, {}));
  const auto t = trackFromTags(QStringLiteral(" Album "), QStringLiteral("Björk"), 5,
                               {QStringLiteral(" Rock "), QString(), QStringLiteral("  "), QStringLiteral("Indie")},
                               QStringLiteral("/a.mp3"), {}, 1997);
  ASSERT_TRUE(t);
  // Each genre is trimmed, the ones left empty are dropped and the rest keep their order.
  EXPECT_EQ(t->genres, (QStringList{QStringLiteral("Rock"), QStringLiteral("Indie")}));
  EXPECT_EQ(t->album, QStringLiteral("Album"));
  EXPECT_EQ(t->year, 1997);
  EXPECT_EQ(t->toString(), QStringLiteral("Björk — a"));

  // What a file's tags hold is kept to a sane size before it is stored or shown.
  QStringList many;
  // All hundred genres are equal, so the 16 expected below also show that the limit cuts the list
  // without merging duplicates. Each is 300 characters long and comes back as 128.
  for (int i = 0; i < 100; ++i) many << QString(300, u'g');
  const auto huge = trackFromTags(QString(100000, u'a'), {}, 5, many, QStringLiteral("/a.mp3"), {}, {});
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->album.size(), 512);
  EXPECT_EQ(huge->genres.size(), 16);
  EXPECT_EQ(huge->genres[0].size(), 128);
}

// Tags written by TagLib into FLAC files made by sox, read back through the tag module and
// stored: genres as a JSON array, a missing year as NULL, the duration in milliseconds.
TEST_F(RadioLibrary, ScanReadsTagsOfRealFilesIntoTheDatabase) {
  const QString root = home.file(QStringLiteral("Music"));
  QString error;
  ASSERT_TRUE(corvelle::test::writeFlac(root + QStringLiteral("/one.flac"), 1.5,
                                        {QStringLiteral("First"),
                                         QStringLiteral("Ana"),
                                         QStringLiteral("Days"),
                                         {QStringLiteral(" Rock "), QStringLiteral("Indie")},
                                         2019},
                                        &error))
      << error.toStdString();
  // A title of blanks and a year of 0 stand for a file with hardly any tags. It must read back as
  // "02 Intro" with no year, not with year 0.
  ASSERT_TRUE(corvelle::test::writeFlac(root + QStringLiteral("/sub/02 Intro.flac"), 1.0,
                                        {QStringLiteral("   "), {}, {}, {}, 0}, &error))
      << error.toStdString();
  touch(root + QStringLiteral("/broken.mp3"));  // no audio in it: skipped

  LocalFolderSource source(root);
  QList<std::pair<int, int>> progress;
  const auto tracks = resultOf(source.scan([&](int handled, int found) { progress.append({handled, found}); }));
  EXPECT_EQ(progress.size(), 3);
  // Both numbers count files, not tracks. The broken file is handled and found like the others, so
  // the last report is 3 of 3 although only two tracks come back.
  EXPECT_EQ(progress.last(), std::make_pair(3, 3));
  ASSERT_EQ(tracks.size(), 2);

  RadioLibraryDb db;
  // The default path must lie in the temporary home, or the test would write into the user's own
  // library.
  EXPECT_TRUE(db.path().startsWith(home.path()));
  finish(db.open());
  EXPECT_EQ(resultOf(db.trackCount()), 0);
  finish(db.replaceSource(QStringLiteral("local"), tracks));
  auto stored = resultOf(db.allTracks());
  // allTracks() is not relied on for an order. Sorted by title, "02 Intro" comes before "First",
  // the same order as ORDER BY title gives the raw rows below, so index 0 means the same track in
  // both.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.title < b.title; });
  ASSERT_EQ(stored.size(), 2);
  EXPECT_EQ(stored[0].title, QStringLiteral("02 Intro"));
  EXPECT_EQ(stored[0].artist, QStringLiteral("Unknown Artist"));
  EXPECT_EQ(stored[0].year, std::nullopt);
  EXPECT_EQ(stored[0].durationUs, 1'000'000);
  EXPECT_EQ(stored[1].title, QStringLiteral("First"));
  EXPECT_EQ(stored[1].album, QStringLiteral("Days"));
  EXPECT_EQ(stored[1].genres, (QStringList{QStringLiteral("Rock"), QStringLiteral("Indie")}));
  EXPECT_EQ(stored[1].year, 2019);
  EXPECT_EQ(stored[1].durationUs, 1'500'000);
  EXPECT_EQ(stored[1].id, _stableId(root + QStringLiteral("/one.flac")));
  const auto raw = rows(db.path(), QStringLiteral("SELECT genres, year, duration_ms FROM tracks ORDER BY title"));
  ASSERT_EQ(raw.size(), 2);
  EXPECT_EQ(raw[1][0].toString(), QStringLiteral("[\"Rock\",\"Indie\"]"));
  // A missing year is a real NULL in the file, which a 0 would not be. The genres column is NOT
  // NULL, so a track without genres holds an empty JSON array there.
  EXPECT_TRUE(raw[0][1].isNull());
  EXPECT_EQ(raw[0][0].toString(), QStringLiteral("[]"));
  // The 1.5 s file is 1,500,000 µs in memory and 1500 ms in the table. Reading it back multiplies
  // by 1000 again.
  EXPECT_EQ(raw[1][2].toLongLong(), 1500);
}

TEST_F(RadioLibrary, DatabaseSchemaStateAndTransactions) {
  RadioLibraryDb db;
  // Each lambda has a type of its own. The unary plus turns them into plain function pointers, so
  // that one initializer list can hold them all.
  for (auto* call :
       {+[](RadioLibraryDb& d) { finish(d.replaceSource(QStringLiteral("local"), {})); },
        +[](RadioLibraryDb& d) { resultOf(d.allTracks()); }, +[](RadioLibraryDb& d) { resultOf(d.trackCount()); },
        +[](RadioLibraryDb& d) { finish(d.recordPlay(QStringLiteral("x"))); },
        +[](RadioLibraryDb& d) { resultOf(d.recentPlays()); }}) {
    // A try block is used in place of EXPECT_THROW because the message is checked as well as the
    // type.
    try {
      call(db);
      ADD_FAILURE() << "ran on a closed library";
    } catch (const RadioLibraryStateError& e) {
      EXPECT_STREQ(e.what(), "RadioLibraryDb.open() must be called first");
    }
  }
  finish(db.open());
  finish(db.open());  // already open: nothing happens
  // The filter leaves out what SQLite makes by itself: the index behind the text primary key and
  // the sequence table behind AUTOINCREMENT. SQLite keeps the text of each CREATE statement, so
  // even a reworded one fails the comparisons below.
  const auto schema = rows(db.path(), QStringLiteral("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE "
                                                     "'sqlite_%' ORDER BY name"));
  ASSERT_EQ(schema.size(), 4);
  EXPECT_EQ(schema[0][1].toString(), QStringLiteral("CREATE INDEX idx_plays_at ON plays(played_at DESC)"));
  EXPECT_EQ(schema[1][1].toString(), QStringLiteral("CREATE INDEX idx_tracks_source ON tracks(source_id)"));
  EXPECT_EQ(schema[2][1].toString(),
            QStringLiteral("CREATE TABLE plays (play_id INTEGER PRIMARY KEY AUTOINCREMENT, track_id TEXT NOT NULL, "
                           "played_at INTEGER NOT NULL)"));
  EXPECT_EQ(schema[3][1].toString(),
            QStringLiteral("CREATE TABLE tracks (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, uri TEXT NOT NULL, "
                           "title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, duration_ms INTEGER NOT "
                           "NULL, genres TEXT NOT NULL, year INTEGER)"));
  // A new SQLite file starts with user_version 0, so the 1 shows that open() has set it.
  EXPECT_EQ(rows(db.path(), QStringLiteral("PRAGMA user_version"))[0][0].toInt(), 1);

  // Two sources are filled so that the steps below can show that replacing "local" leaves the rows
  // of "other" alone.
  finish(db.replaceSource(QStringLiteral("local"), {track(QStringLiteral("a")), track(QStringLiteral("b"))}));
  finish(db.replaceSource(QStringLiteral("other"), {track(QStringLiteral("z"), QStringLiteral("other"))}));
  // The store refuses one row: the whole replacement is undone and the old tracks stay.
  rows(db.path(), QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.id = 'bad' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The good track comes before the refused one. Without a transaction the old rows would be gone
  // and "c" left behind, so the check below needs both the delete and the first insert undone.
  EXPECT_THROW(
      finish(db.replaceSource(QStringLiteral("local"), {track(QStringLiteral("c")), track(QStringLiteral("bad"))})),
      std::runtime_error);
  QStringList stored = ids(resultOf(db.allTracks()));
  stored.sort();
  EXPECT_EQ(stored, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("z")}));
  // An empty list is how a source is cleared. The trigger still exists but has no insert to
  // refuse.
  finish(db.replaceSource(QStringLiteral("local"), {}));
  EXPECT_EQ(ids(resultOf(db.allTracks())), QStringList{QStringLiteral("z")});

  finish(db.close());
  // A closed library gives the same state error as one that was never opened, and opening the same
  // object again finds the stored rows.
  EXPECT_THROW(resultOf(db.trackCount()), RadioLibraryStateError);
  finish(db.open());
  EXPECT_EQ(resultOf(db.trackCount()), 1);
}

TEST_F(RadioLibrary, AFileThatIsNoDatabaseIsRefusedAndKept) {
  const QString path = home.file(QStringLiteral("databases/radio_library.db"));
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // A SQLite file begins with a fixed header text, which a run of x does not have, so it cannot be
  // taken for a database.
  file.write(QByteArray(4096, 'x'));
  // Closing flushes the bytes to disk before the library looks at them, and lets the same QFile be
  // opened for reading later.
  file.close();
  RadioLibraryDb db;
  EXPECT_THROW(finish(db.open()), std::runtime_error);
  // A failed open leaves the object closed, not half open.
  EXPECT_FALSE(db.isOpen());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The bytes are compared one by one, because an open that recreated the file would destroy
  // whatever the user had put there.
  EXPECT_EQ(file.readAll(), QByteArray(4096, 'x'));

  // The folder the library holds outlives the library object.
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
  corvelle::platform::Preferences::instance();
  db.setHeldFolder(home.file(QStringLiteral("Music")));
  // The first library never got its database open, so the folder is kept neither in the object nor
  // in the database, and it can be set and read while the library is closed.
  EXPECT_EQ(RadioLibraryDb().heldFolder(), home.file(QStringLiteral("Music")));
}

TEST_F(RadioLibrary, DamagedDurationsReadBackWithoutOverflow) {
  RadioLibraryDb db;
  finish(db.open());
  finish(db.replaceSource(QStringLiteral("local"), {track(QStringLiteral("huge")), track(QStringLiteral("neg"))}));
  // These values are written past the library, on the test's own connection. The first is the
  // largest signed 64-bit number: times 1000 for microseconds it does not fit, and a wrapped
  // product would be -1000.
  rows(db.path(), QStringLiteral("UPDATE tracks SET duration_ms = 9223372036854775807 WHERE id = 'huge'"));
  rows(db.path(), QStringLiteral("UPDATE tracks SET duration_ms = -5 WHERE id = 'neg'"));
  for (const RadioTrack& t : resultOf(db.allTracks())) {
    EXPECT_GE(t.durationUs, 0) << t.id.toStdString();
    if (t.id == QStringLiteral("huge")) {
      // Being non-negative is not enough, as a huge value reset to 0 would pass too. It has to
      // stay above 2^60, about 1.15e18.
      EXPECT_GT(t.durationUs, qint64(1) << 60);
    }
  }
}

TEST_F(RadioLibrary, APlayRecordedWhileAnotherHoldsTheFileLeavesTheWindowRunning) {
  RadioLibraryDb db;
  finish(db.open());
  finish(db.replaceSource(QStringLiteral("local"), {track(QStringLiteral("a"))}));
  // Another window's writer holds the file; it lets go only when the event loop runs.
  SqliteDatabase holder(db.path());
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so no other connection
  // can write until the COMMIT.
  holder.exec("BEGIN IMMEDIATE");
  bool released = false;
  // The timer belongs to this thread. If recordPlay() blocked here while waiting for the lock, the
  // COMMIT could never run and the wait could not succeed.
  QTimer::singleShot(200, [&] {
    holder.exec("COMMIT");
    released = true;
  });
  finish(db.recordPlay(QStringLiteral("a")));
  // The play can be stored only after the lock is gone, so a finished call with the flag unset
  // would mean that the lock had not been in the way.
  EXPECT_TRUE(released);
  EXPECT_EQ(ids(resultOf(db.recentPlays())), QStringList{QStringLiteral("a")});
}

// A library of many thousand tracks takes a while to read: the reads leave the window's thread.
TEST_F(RadioLibrary, TheLibraryIsReadOffTheWindowsThread) {
  RadioLibraryDb db;
  finish(db.open());
  finish(db.replaceSource(QStringLiteral("local"), {track(QStringLiteral("a")), track(QStringLiteral("b"))}));
  finish(db.recordPlay(QStringLiteral("a")));
  // Both reads are started before either is awaited. One that ran inside the call would already be
  // ready when checked below.
  auto all = db.allTracks();
  auto recent = db.recentPlays();
  EXPECT_FALSE(all.isReady());
  EXPECT_FALSE(recent.isReady());
  // A task is move-only and gives its result once, hence the moves.
  EXPECT_EQ(ids(resultOf(std::move(all))).size(), 2);
  EXPECT_EQ(ids(resultOf(std::move(recent))), QStringList{QStringLiteral("a")});
  finish(db.close());
  EXPECT_THROW(resultOf(db.allTracks()), RadioLibraryStateError);
}

TEST_F(RadioLibrary, RecentPlaysNewestFirstWithRepeatsAndTheLogCapped) {
  qint64 now = 1'700'000'000'000;
  // The clock reads the variable by reference, so moving it changes the time of the next play. The
  // variable is declared first because it must outlive the library.
  RadioLibraryDb db(RadioLibraryDb::defaultPath(), [&now]() { return QDateTime::fromMSecsSinceEpoch(now); });
  finish(db.open());
  finish(db.replaceSource(QStringLiteral("local"),
                          {track(QStringLiteral("a")), track(QStringLiteral("b")), track(QStringLiteral("c"))}));
  finish(db.recordPlay(QStringLiteral("a")));
  now += 1000;
  finish(db.recordPlay(QStringLiteral("gone")));  // its track is not in the library
  finish(db.recordPlay(QStringLiteral("b")));     // same moment: the later play comes first
  finish(db.recordPlay(QStringLiteral("c")));
  now += 1000;
  finish(db.recordPlay(QStringLiteral("a")));
  // The newest play leads and the repeat of "a" stays in the list. "c" and "b" share a timestamp
  // and come back in reverse order of recording, while "gone" is left out for want of a track.
  EXPECT_EQ(ids(resultOf(db.recentPlays())),
            (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}));

  // With the five plays above this makes 1105, more than the log keeps. Odd rounds play "b" and
  // the last round is 1099, so the list starts with "b" and then "c".
  for (int i = 0; i < 1100; ++i) {
    now += 1;
    finish(db.recordPlay(i % 2 ? QStringLiteral("b") : QStringLiteral("c")));
  }
  const auto recent = resultOf(db.recentPlays());
  ASSERT_EQ(recent.size(), 50);
  EXPECT_EQ(recent[0].id, QStringLiteral("b"));
  EXPECT_EQ(recent[1].id, QStringLiteral("c"));
  const auto kept = rows(db.path(), QStringLiteral("SELECT COUNT(*), MIN(played_at) FROM plays"));
  EXPECT_EQ(kept[0][0].toInt(), RadioLibraryDb::kKeptPlays);
  // The plays lie 1 ms apart, so the 1000 newest run from now - 999 to now. A higher minimum would
  // mean that too many were dropped, a lower one that old plays were kept.
  EXPECT_EQ(kept[0][1].toLongLong(), now - 999);
}

// A read stuck inside the tag library is left behind twice; then the scan reads no more tags.
TEST_F(RadioLibrary, StuckTagReadsAreAbandonedTwiceThenSkipped) {
  const QString root = home.file(QStringLiteral("Music"));
  // Empty files will do, as the reader passed in below never opens them.
  for (int i = 0; i < 6; ++i) touch(root + QStringLiteral("/t%1.mp3").arg(i));
  struct Stuck {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic_int calls{0};
  };
  // A read that is left behind may still run after the scan is over. Each copy of the reader
  // shares ownership, so the mutex and the condition stay alive for as long as it does.
  auto stuck = std::make_shared<Stuck>();
  // The second argument takes the place of the real tag reader and the third is how long one read
  // may take.
  LocalFolderSource source(
      root,
      [stuck](const QString&) -> std::optional<RawTags> {
        const int call = ++stuck->calls;
        // The first call answers, the next two block. That shows that a good read before the
        // trouble keeps its track.
        if (call == 2 || call == 3) {
          std::unique_lock lock(stuck->mutex);
          stuck->released.wait(lock, [&] { return stuck->release; });  // never returns in time
        }
        RawTags tags;
        tags.durationUs = 1'000'000;
        return tags;
      },
      std::chrono::milliseconds(100));
  int lastHandled = 0;
  const auto tracks = resultOf(source.scan([&](int handled, int) { lastHandled = handled; }));
  // The six files add up: one read, two abandoned, three skipped without a call, which is why the
  // reader is called only three times. Progress counts them all and still reaches 6.
  EXPECT_EQ(tracks.size(), 1);
  EXPECT_EQ(source.abandonedReads(), 2);
  EXPECT_EQ(source.skippedForStuckReads(), 3);
  EXPECT_EQ(stuck->calls.load(), 3);
  EXPECT_EQ(lastHandled, 6);
  {
    std::lock_guard lock(stuck->mutex);
    // The flag is set under the mutex, or a reader between its check and its sleep could miss the
    // wake-up. Letting go here allows the threads left behind to end.
    stuck->release = true;
  }
  stuck->released.notify_all();
}

// A 20,000-file tree: the walk, the reads and the write run off the UI thread, whose timer
// keeps firing; progress arrives on the UI thread.
TEST_F(RadioLibrary, LargeTreeScansWhileTheWindowKeepsRunning) {
  const QString root = home.file(QStringLiteral("Big"));
  for (int d = 0; d < 100; ++d) {
    const QString dir = root + QStringLiteral("/d%1/inner").arg(d);
    ASSERT_TRUE(QDir().mkpath(dir));
    for (int f = 0; f < 200; ++f) {
      QFile file(dir + QStringLiteral("/%1.mp3").arg(f));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
  }
  std::atomic_int ticks{0};
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);

  // Half-way the reader waits until the UI thread's timer has fired again: a scan on the UI
  // thread would never see it.
  std::atomic_int reads{0};
  std::atomic_bool sawTick{false};
  LocalFolderSource source(root, [&](const QString&) -> std::optional<RawTags> {
    // The counter is atomic, so exactly one read sees 10000 whichever threads the reads run on.
    if (++reads == 10000) {
      const int before = ticks.load();
      // The wait gives up after 3000 rounds of about 1 ms, so a blocked UI thread shows up as a
      // failed check and not as a test that hangs.
      for (int i = 0; i < 3000 && ticks.load() == before; ++i) QThread::msleep(1);
      sawTick = ticks.load() != before;
    }
    RawTags tags;
    tags.durationUs = 1'000'000;
    return tags;
  });
  bool progressOnUiThread = true;
  int lastHandled = 0;
  const auto tracks = resultOf(source.scan([&](int handled, int found) {
    // Once false the flag stays false, so a single call on the wrong thread is enough to fail the
    // test.
    progressOnUiThread = progressOnUiThread && QThread::currentThread() == qApp->thread();
    lastHandled = handled;
    // The total is complete from the first report on, so the walk has ended before progress
    // starts.
    EXPECT_EQ(found, 20000);
  }),
                               120000);
  EXPECT_TRUE(sawTick);
  EXPECT_TRUE(progressOnUiThread);
  EXPECT_EQ(lastHandled, 20000);
  ASSERT_EQ(tracks.size(), 20000);

  RadioLibraryDb db;
  finish(db.open());
  const int before = ticks.load();
  bool written = false;
  // The coroutine refers to its captures through this lambda object, so the lambda has to stay in
  // scope until the task has finished.
  auto writing = [&]() -> QCoro::Task<> {
    auto replacing = db.replaceSource(QStringLiteral("local"), tracks);
    co_await std::move(replacing);
    written = true;
  };
  auto task = writing();
  EXPECT_FALSE(written);  // the write is on the worker, not done in the call
  finish(std::move(task), 120000);
  // The timer fires only while the event loop runs, so a higher count shows that the window stayed
  // alive during the write.
  EXPECT_GT(ticks.load(), before);
  EXPECT_EQ(resultOf(db.trackCount()), 20000);
}

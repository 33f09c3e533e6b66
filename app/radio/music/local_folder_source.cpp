/*
 * Finds the audio files under a folder, reads their tags and turns them into RadioTrack values.
 * scan starts a worker thread that walks the folder and hands one path at a time to a separate
 * reader thread through a ReadSlot, waiting a limited time for each answer. Progress and the final
 * list go back as queued calls on the application object, where a guard on the source decides
 * whether they still count. trackFromTags fills gaps in the tags and gives each track an id
 * derived from its path.
 */
#include "radio/music/local_folder_source.h"

#include "platform/callback_awaiter.h"
#include "radio/music/tag_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QtDebug>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvelle::app {

namespace {

// The last dot of the whole path is used and case is ignored, so "Song.MP3" passes. A dot in a
// folder name yields an extension with a slash in it, which matches nothing.
bool isAudioPath(const QString& path) {
  const qsizetype dot = path.lastIndexOf(u'.');
  if (dot < 0) return false;
  const QString ext = path.mid(dot).toLower();
  return ext == QLatin1String(".mp3") || ext == QLatin1String(".m4a") || ext == QLatin1String(".mp4") ||
         ext == QLatin1String(".flac");
}

// One tag read at a time on a thread of its own, so that a read stuck inside the tag library
// can be left behind: the scan stops waiting for it and goes on with a new reader.
struct ReadSlot {
  // Guards the fields below. The one condition variable serves both directions: a new request or
  // quit for the reader, an answer for the scan.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<QString> request;
  bool answered = false;
  std::optional<RawTags> result;
  bool quit = false;
};

// The thread holds its own references to the slot and the reader, so a stuck read keeps them alive
// after the scan has let go. It is detached because joining would wait for that very read.
std::shared_ptr<ReadSlot> startReader(std::shared_ptr<const RadioTagReader> reader) {
  auto slot = std::make_shared<ReadSlot>();
  std::thread([slot, reader]() {
    for (;;) {
      QString path;
      {
        std::unique_lock lock(slot->mutex);
        slot->changed.wait(lock, [&] { return slot->request || slot->quit; });
        // Waking without a request means quit. A request that is still set is served first, even
        // when quit is set as well.
        if (!slot->request) return;
        path = *slot->request;
        slot->request.reset();
      }
      std::optional<RawTags> tags;
      try {
        // Runs without the mutex; holding it would keep the scan from waking at its time limit.
        tags = (*reader)(path);
      } catch (...) {
        tags.reset();  // an unreadable file is skipped
      }
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(tags);
      slot->answered = true;
      slot->changed.notify_all();
      // A reader that was left behind ends here once its read returns; its late answer stays in a
      // slot nobody looks at any more.
      if (slot->quit) return;
    }
  }).detach();
  return slot;
}

void stopReader(const std::shared_ptr<ReadSlot>& slot) {
  std::lock_guard lock(slot->mutex);
  slot->quit = true;
  slot->changed.notify_all();
}

struct ScanOutcome {
  QList<RadioTrack> tracks;
  int abandoned = 0;
  int skipped = 0;
};

// A tag holds what its file says; keep what reaches the library, the prompt and the screen to
// a sane size, never cutting a surrogate pair.
constexpr qsizetype kMaxTagChars = 512;
constexpr qsizetype kMaxGenres = 16;
constexpr qsizetype kMaxGenreChars = 128;

QString capped(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  qsizetype cut = limit;
  // The limit must be at least 1 for this index. A pair that straddles the limit is dropped whole,
  // leaving one character fewer.
  if (text[cut - 1].isHighSurrogate()) --cut;
  return text.left(cut);
}

}  // namespace

// An empty reader selects the built-in one, and _defaultReader remembers this so that scan checks
// the tag module first. The cancel flag is shared because the worker thread may read it after the
// source is gone.
LocalFolderSource::LocalFolderSource(QString folder, RadioTagReader reader, std::chrono::milliseconds tagTimeout)
    : _folder(std::move(folder)),
      _context(std::make_unique<QObject>()),
      _reader(reader ? reader : RadioTagReader(&readTagsWithMetadataReader)),
      _defaultReader(!reader),
      _tagTimeout(tagTimeout),
      _cancelled(std::make_shared<std::atomic_bool>(false)) {}

// The worker sees the flag before its next file and stops there. Destroying _context also clears
// the guard, so calls already queued do nothing.
LocalFolderSource::~LocalFolderSource() { _cancelled->store(true); }

bool LocalFolderSource::isHealthy() const { return QFileInfo(_folder).isDir(); }

QCoro::Task<QList<RadioTrack>> LocalFolderSource::scan(RadioScanProgress onProgress) {
  // Without the tag module the built-in reader returns nothing for each file, and the scan would
  // look like an empty folder. Throwing here tells the two apart.
  if (_defaultReader) {
    QString error;
    if (!tag_module::shared(&error)) throw std::runtime_error(error.toStdString());
  }
  // What the worker needs is copied into locals, so its thread never touches the source itself.
  QPointer<QObject> context(_context.get());
  auto reader = std::make_shared<const RadioTagReader>(_reader);
  auto cancelled = _cancelled;
  const auto timeout = _tagTimeout;
  const QString folder = _folder;
  auto progress = std::make_shared<RadioScanProgress>(std::move(onProgress));

  // The walk and the reads run on a thread of their own; the results come back as queued
  // calls, so the window keeps drawing through a scan of a large folder.
  auto awaiter = platform::awaitCallback<ScanOutcome>(
      [context, reader, cancelled, timeout, folder, progress](std::function<void(ScanOutcome)> done) {
        std::thread([=]() {
          ScanOutcome outcome;
          const QStringList paths = audioFilePathsIn(folder);
          const int found = int(paths.size());
          std::shared_ptr<ReadSlot> slot;
          bool readsStopped = false;
          int handled = 0;
          for (const QString& path : paths) {
            if (cancelled->load()) break;
            std::optional<RawTags> tags;
            if (readsStopped) {
              ++outcome.skipped;
            } else {
              // Made for the first file and again after a read was left behind; otherwise the same
              // reader serves file after file.
              if (!slot) slot = startReader(reader);
              std::unique_lock lock(slot->mutex);
              // The slot is reused, so the previous file's answer must be cleared or the wait
              // below would end at once with stale data.
              slot->answered = false;
              slot->request = path;
              slot->changed.notify_all();
              if (slot->changed.wait_for(lock, timeout, [&] { return slot->answered; })) {
                tags = std::move(slot->result);
              } else {
                slot->quit = true;
                // Withdraws a path the reader has not picked up yet, so that it sees only quit and
                // ends.
                slot->request.reset();
                // Released before the slot is let go: if this is the last reference, the mutex is
                // destroyed with it and must not be locked then.
                lock.unlock();
                slot.reset();
                ++outcome.abandoned;
                qWarning("radio scan: the tag read of %s did not end in %lld ms and was left behind",
                         qUtf8Printable(path), qlonglong(timeout.count()));
                // Each read left behind may hold a thread for good, so their number is limited.
                // Later files are only counted as skipped, and progress still advances through
                // them.
                if (outcome.abandoned >= kMaxAbandonedReads) {
                  readsStopped = true;
                  // The current file is not yet in handled, hence the minus one: with 100 found
                  // and 40 handled, 59 remain after this one.
                  qWarning("radio scan: %d tag reads left behind; the remaining %d files of %s are skipped",
                           outcome.abandoned, found - handled - 1, qUtf8Printable(folder));
                }
              }
            }
            if (tags) {
              if (auto track = trackFromTags(tags->album, tags->artist, tags->durationUs, tags->genres, path,
                                             tags->title, tags->year))
                outcome.tracks << std::move(*track);
            }
            ++handled;
            // Posted to the application object and checked there: the source may be gone by
            // then, and a guard is only safe to read on the thread that deletes its object.
            if (*progress)
              QMetaObject::invokeMethod(
                  qApp,
                  [context, progress, handled, found]() {
                    if (context) (*progress)(handled, found);
                  },
                  Qt::QueuedConnection);
          }
          if (slot) stopReader(slot);
          QMetaObject::invokeMethod(
              qApp,
              [context, done, outcome = std::move(outcome)]() mutable {
                // Once the source is gone the waiting coroutine is not resumed, because it would
                // go on to write members of a destroyed object.
                if (context) done(std::move(outcome));
              },
              Qt::QueuedConnection);
        }).detach();
      });
  ScanOutcome outcome = co_await awaiter;
  _abandonedReads = outcome.abandoned;
  _skippedForStuckReads = outcome.skipped;
  co_return std::move(outcome.tracks);
}

// Walks with an explicit stack rather than recursion, so deep folders do not use up the call
// stack. The order of the paths is unspecified; hidden and system entries are included.
QStringList audioFilePathsIn(const QString& folder) {
  QStringList paths;
  const QFileInfo root(folder);
  // The chosen folder itself may be a link (a music folder on another disk); what lies inside
  // it is never followed.
  if (!root.isDir()) return paths;
  QStringList stack{root.absoluteFilePath()};
  while (!stack.isEmpty()) {
    const QDir dir(stack.takeLast());
    // Links are listed as links and never followed, so a loop of links cannot trap the walk.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
      if (entry.isSymLink()) continue;
      if (entry.isDir()) {
        stack << entry.absoluteFilePath();
      } else if (entry.isFile()) {
        const QString path = entry.absoluteFilePath();
        if (isAudioPath(path)) paths << path;
      }
    }
  }
  return paths;
}

std::optional<RawTags> readTagsWithMetadataReader(const QString& path) {
  const tag_module::Api* api = tag_module::shared();
  if (!api) return std::nullopt;
  tag_module::Tags tags;
  if (!api->read(path, &tags)) return std::nullopt;
  RawTags raw;
  raw.title = tags.title;
  raw.artist = tags.artist;
  raw.album = tags.album;
  // A length of zero or less stays unset, and trackFromTags then drops the file.
  if (tags.durationUs > 0) raw.durationUs = tags.durationUs;
  raw.genres = tags.genres;
  if (tags.year != 0) raw.year = tags.year;
  return raw;
}

std::optional<RadioTrack> trackFromTags(const std::optional<QString>& album, const std::optional<QString>& artist,
                                        const std::optional<qint64>& durationUs, const QStringList& genres,
                                        const QString& path, const std::optional<QString>& title,
                                        const std::optional<int>& year) {
  // A track needs a positive length, so a file without one is left out rather than given a default
  // as title, artist and album are.
  if (!durationUs || *durationUs < 1) return std::nullopt;
  const auto trimmedOr = [](const std::optional<QString>& value, const QString& fallback) {
    // Trimmed again after the cut, which can fall just behind a space. A tag that is blank or
    // missing takes the fallback.
    const QString t = value ? capped(value->trimmed(), kMaxTagChars).trimmed() : QString();
    return t.isEmpty() ? fallback : t;
  };
  RadioTrack track;
  // Depends on the path alone, so a file keeps its id from scan to scan and gets a new one when it
  // is moved or renamed.
  track.id = _stableId(path);
  track.sourceId = QStringLiteral("local");
  track.uri = path;
  track.title = trimmedOr(title, _titleFromPath(path));
  track.artist = trimmedOr(artist, QStringLiteral("Unknown Artist"));
  track.album = trimmedOr(album, QStringLiteral("Unknown Album"));
  track.durationUs = *durationUs;
  for (const QString& genre : genres) {
    // Counts the genres kept, so blank entries do not use up the limit of 16.
    if (track.genres.size() >= kMaxGenres) break;
    const QString g = capped(genre.trimmed(), kMaxGenreChars).trimmed();
    if (!g.isEmpty()) track.genres << g;
  }
  track.year = year;
  return track;
}

// A 64-bit FNV-1a hash over the UTF-8 bytes of "local:" and the path, printed as 16 zero-padded
// hex digits. A change to the prefix, encoding or constants gives the same files different ids.
QString _stableId(const QString& path) {
  quint64 hash = 0xcbf29ce484222325ULL;
  for (const char byte : (QStringLiteral("local:") + path).toUtf8()) {
    // Without the cast to unsigned char, bytes from 0x80 up would be sign-extended where char is
    // signed, and ids would differ between platforms.
    hash ^= quint64(static_cast<unsigned char>(byte));
    hash *= 0x100000001b3ULL;
  }
  return QStringLiteral("local:") + QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

QString _titleFromPath(const QString& path) {
  const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  const QString segment = path.mid(cut + 1);
  const qsizetype dot = segment.lastIndexOf(u'.');
  // Only the last extension goes: "/m/Song.v2.mp3" gives "Song.v2". A name that starts with its
  // only dot, such as ".mp3", is kept whole so the title is not empty.
  return dot >= 1 ? segment.left(dot) : segment;
}

QCoro::Task<AudioLibraryPermission> ensureAudioLibraryPermission() { co_return AudioLibraryPermission::granted; }

}  // namespace corvelle::app

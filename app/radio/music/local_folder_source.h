#pragma once

#include "radio/music/radio_track.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

// Reads one file's tags; null for a file it cannot read. Called on a thread of its own (one
// read at a time), so it must not touch UI-thread state.
using RadioTagReader = std::function<std::optional<RawTags>(const QString& path)>;
// (files handled, files found), on the UI thread.
using RadioScanProgress = std::function<void(int handled, int found)>;

// The radio's only music source: a folder and all its sub-folders.
class LocalFolderSource {
 public:
  static constexpr std::chrono::milliseconds kDefaultTagTimeout{5000};
  // A read stuck in the tag library cannot be stopped, only left behind on its thread: after
  // this many a scan reads no more tags.
  static constexpr int kMaxAbandonedReads = 2;

  // Without a reader the tags are read by readTagsWithMetadataReader.
  explicit LocalFolderSource(QString folder, RadioTagReader reader = {},
                             std::chrono::milliseconds tagTimeout = kDefaultTagTimeout);
  ~LocalFolderSource();  // a scan under way stops at its next file
  LocalFolderSource(const LocalFolderSource&) = delete;
  LocalFolderSource& operator=(const LocalFolderSource&) = delete;

  QString id() const { return QStringLiteral("local"); }
  QString folder() const { return _folder; }
  bool isHealthy() const;
  // The folder's tracks in path order. The walk and the tag reads run on a worker; progress
  // arrives on the UI thread after each file. Throws std::runtime_error when the tag module
  // cannot be opened (the catalogue's reason).
  QCoro::Task<QList<RadioTrack>> scan(RadioScanProgress onProgress = {});
  QString resolvePlayableUri(const RadioTrack& track) const { return track.uri; }

  // What the last finished scan had to give up on: reads left behind, files whose tags were
  // not read because of them.
  int abandonedReads() const { return _abandonedReads; }
  int skippedForStuckReads() const { return _skippedForStuckReads; }

 private:
  QString _folder;
  std::unique_ptr<QObject> _context;  // where the scan's thread delivers, gone with the source
  RadioTagReader _reader;
  bool _defaultReader;
  std::chrono::milliseconds _tagTimeout;
  std::shared_ptr<std::atomic_bool> _cancelled;
  int _abandonedReads = 0;
  int _skippedForStuckReads = 0;
};

// The audio files under `folder`, links never followed, in the order found; empty for a
// folder that does not exist. A sub-folder that cannot be listed is skipped.
QStringList audioFilePathsIn(const QString& folder);
// The tags through the tag module; null when it cannot read the file or is not there.
std::optional<RawTags> readTagsWithMetadataReader(const QString& path);
// Null without a duration of at least 1 µs. Texts are kept to 512 characters, genres to 16 of
// 128 characters each.
std::optional<RadioTrack> trackFromTags(const std::optional<QString>& album, const std::optional<QString>& artist,
                                        const std::optional<qint64>& durationUs, const QStringList& genres,
                                        const QString& path, const std::optional<QString>& title,
                                        const std::optional<int>& year);
// "local:" and the FNV-1a 64 hash of the UTF-8 of "local:" and the path, 16 hex digits.
QString _stableId(const QString& path);
QString _titleFromPath(const QString& path);
// The desktop reads the folder it is given: nothing to ask.
QCoro::Task<AudioLibraryPermission> ensureAudioLibraryPermission();

}  // namespace corvelle::app

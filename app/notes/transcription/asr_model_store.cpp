/*
 * Downloads speech model archives, unpacks them and keeps the model folders in one store folder.
 * download() fetches the archive into the store, a worker thread unpacks it into a staging folder
 * there, and a rename puts the finished model in place, after which duplicate full-precision files
 * are removed. A process-wide table of running paths keeps deleteModel() and tidy() away from work
 * in progress. tidy() clears what interrupted downloads left behind.
 */
#include "notes/transcription/asr_model_store.h"

#include "app_services/lazy_library.h"
#include "model_library/download_engine.h"
#include "platform/worker_thread.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace corvelle::app {

namespace {

// libarchive, opened on the first model unpacked rather than with the app.
struct ArchiveApi {
  // decltype takes each pointer's type from the libarchive header without calling the function, so
  // calls through the table are still checked against the real signatures.
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_read_data) archive_read_data = nullptr;
  decltype(&::archive_read_data_skip) archive_read_data_skip = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_bzip2) archive_read_support_filter_bzip2 = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
};

// Returns null when the library or one of its functions cannot be loaded, with the reason in
// error; extract() checks for this before any other call.
const ArchiveApi* archiveApi(QString* error) {
  return lazy_library::once<ArchiveApi>(
      [](ArchiveApi& api, QString* why) {
        return lazy_library::open(
            "libarchive.so.13", lazy_library::describe::archive,
            {CORVELLE_LAZY_ENTRY(api, archive_entry_filetype), CORVELLE_LAZY_ENTRY(api, archive_entry_hardlink),
             CORVELLE_LAZY_ENTRY(api, archive_entry_pathname), CORVELLE_LAZY_ENTRY(api, archive_entry_pathname_utf8),
             CORVELLE_LAZY_ENTRY(api, archive_entry_symlink), CORVELLE_LAZY_ENTRY(api, archive_error_string),
             CORVELLE_LAZY_ENTRY(api, archive_read_data), CORVELLE_LAZY_ENTRY(api, archive_read_data_skip),
             CORVELLE_LAZY_ENTRY(api, archive_read_free), CORVELLE_LAZY_ENTRY(api, archive_read_new),
             CORVELLE_LAZY_ENTRY(api, archive_read_next_header), CORVELLE_LAZY_ENTRY(api, archive_read_open_filename),
             CORVELLE_LAZY_ENTRY(api, archive_read_support_filter_bzip2),
             CORVELLE_LAZY_ENTRY(api, archive_read_support_format_tar)},
            why);
      },
      error);
}

constexpr const char* kArchiveSuffix = ".tar.bz2";
// download() names its staging folders with this prefix and tidy() finds abandoned ones by it, so
// both must use the same constant.
constexpr const char* kStagingPrefix = ".unpack-";

// The archives and staging folders of the downloads running now, process-wide: every store
// object made by any opening of the sheet sees the same list.
QHash<QString, int>& runningPaths() {
  // The table has no lock, so it must be used from one thread only. The unpack worker does not
  // touch it.
  static QHash<QString, int> paths;
  return paths;
}

// Registers a path for as long as the object lives, so every way out of a coroutine releases it.
// Holders are counted: with two for one path, the entry stays until the second is gone.
class RunningPath {
 public:
  explicit RunningPath(QString path) : _path(std::move(path)) { ++runningPaths()[_path]; }
  ~RunningPath() {
    auto it = runningPaths().find(_path);
    if (it != runningPaths().end() && --*it <= 0) runningPaths().erase(it);
  }
  // A copy would lower the count twice after raising it once.
  RunningPath(const RunningPath&) = delete;
  RunningPath& operator=(const RunningPath&) = delete;

 private:
  QString _path;
};

// Paths are compared as plain text, so callers must pass the same absolute form that was
// registered. The engine's own list of part files is asked too, which covers a transfer not
// registered here.
bool isRunning(const QString& path) {
  if (runningPaths().contains(path)) return true;
  return DownloadEngine::runningPartFiles().contains(DownloadEngine::partPath(path));
}

// Files below `dir`, recursively, never through a link.
QDirIterator filesBelow(const QString& dir) {
  // Hidden and system files are included, so sizes also count dot files.
  return QDirIterator(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
}

// A missing folder counts as 0 bytes. The total adds up file lengths, not disk blocks.
qint64 treeSize(const QString& dir) {
  if (!QFileInfo(dir).isDir()) return 0;
  qint64 total = 0;
  for (QDirIterator it = filesBelow(dir); it.hasNext();) {
    it.next();
    if (!it.fileInfo().isSymLink()) total += it.fileInfo().size();
  }
  return total;
}

// The entry name as a path below the target, or empty when it is absolute or climbs out.
QString safeRelativeName(const QString& name) {
  // "./a//b.onnx" becomes "a/b.onnx". Any ".." part refuses the whole name, even in "a/../b",
  // which would stay inside. A name of only "." also gives an empty result.
  if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) return QString();
  QStringList kept;
  for (const QString& part : name.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) return QString();
    kept << part;
  }
  return kept.join(QLatin1Char('/'));
}

// The model files in `dir`, as filesFor finds them.
std::optional<AsrModelFiles> modelFilesIn(const QString& dir) {
  if (!QFileInfo(dir).isDir()) return std::nullopt;
  QString encoder;
  QString decoder;
  QString tokens;
  for (QDirIterator it = filesBelow(dir); it.hasNext();) {
    const QString path = it.next();
    if (it.fileInfo().isSymLink()) continue;
    const QString name = it.fileName();
    // The match is on the ending, so a prefixed name such as "base-tokens.txt" is found too.
    if (name.endsWith(QLatin1String("tokens.txt"))) {
      tokens = path;
    } else if (name.endsWith(QLatin1String(".onnx"))) {
      const bool int8 = name.contains(QLatin1String("int8"));
      if (name.contains(QLatin1String("encoder"))) {
        // The first encoder found is kept until an int8 one replaces it, and a full-precision one
        // never replaces an int8 one. The choice therefore holds whichever order the folder is
        // read in.
        if (encoder.isEmpty() || int8) encoder = path;
      } else if (name.contains(QLatin1String("decoder"))) {
        if (decoder.isEmpty() || int8) decoder = path;
      }
    }
  }
  // A model counts as complete only with all three files, so a half-filled folder is treated as no
  // model.
  if (encoder.isEmpty() || decoder.isEmpty() || tokens.isEmpty()) return std::nullopt;
  return AsrModelFiles{decoder, encoder, tokens};
}

// Moves the model's own folder out of the staging folder into the store, whole and by one
// rename, and only when it holds a complete model. Whatever else the archive held (another
// model's folder, loose files) stays in staging and goes with it: one model's archive never
// writes into another model's folder.
bool moveModelIn(const QString& stagingDir, const QString& folderName, const QString& storeDir, QString* error) {
  const QString from = QDir(stagingDir).filePath(folderName);
  // The check runs before the store is touched, so a bad archive leaves an installed model as it
  // was.
  if (QFileInfo(from).isSymLink() || !modelFilesIn(from)) {
    if (error) *error = QStringLiteral("The archive holds no complete model in %1").arg(folderName);
    return false;
  }
  const QString to = QDir(storeDir).filePath(folderName);
  // The old folder is parked inside staging, so it is deleted along with it once the new model is
  // in place.
  const QString old = QDir(stagingDir).filePath(QStringLiteral(".replaced"));
  const QFileInfo existing(to);
  // A link at the target is removed itself, without touching what it points to; a real folder is
  // moved aside. When nothing is there, both branches are false and the move goes ahead. The
  // target must be free because the rename below does not replace an existing folder.
  if (existing.isSymLink() ? !QFile::remove(to) : (existing.exists() && !QDir().rename(to, old))) {
    if (error) *error = QStringLiteral("Cannot replace %1").arg(to);
    return false;
  }
  if (!QDir().rename(from, to)) {
    // Puts the previous model back, so a failed move does not cost the person a working one.
    if (QFileInfo::exists(old)) QDir().rename(old, to);
    if (error) *error = QStringLiteral("Cannot move the model into %1").arg(to);
    return false;
  }
  return true;
}

}  // namespace

// Only works out the path; the folder itself is created by download().
AsrModelStore::AsrModelStore(QString documentsDir)
    : _storeDir(QDir(documentsDir).filePath(QLatin1String(kFolderName))) {}

QString AsrModelStore::dirFor(const AsrModel& model) const { return QDir(_storeDir).filePath(model.folderName); }

// The file is named after the model id, not the published name: "whisper-base-en" gives
// "whisper-base-en.tar.bz2". The path is absolute because it is also the key in the table of
// running paths, where tidy() looks it up.
QString AsrModelStore::archivePathFor(const AsrModel& model) const {
  return QFileInfo(QDir(_storeDir).filePath(model.id + QLatin1String(kArchiveSuffix))).absoluteFilePath();
}

std::optional<AsrModelFiles> AsrModelStore::filesFor(const AsrModel& model) const {
  return modelFilesIn(dirFor(model));
}

QStringList AsrModelStore::downloadedIds() const {
  QStringList ids;
  for (const AsrModel& m : AsrCatalog::all()) {
    if (isDownloaded(m)) ids << m.id;
  }
  return ids;
}

// Deletes a full-precision model file when its int8 twin exists: "base-encoder.int8.onnx" makes
// "base-encoder.onnx" superfluous, since modelFilesIn() prefers int8 anyway. A file without a twin
// stays.
void AsrModelStore::pruneFullPrecision(const AsrModel& model) const {
  const QString dir = dirFor(model);
  if (!QFileInfo(dir).isDir()) return;
  QSet<QString> twins;
  QStringList candidates;
  for (QDirIterator it = filesBelow(dir); it.hasNext();) {
    const QString path = it.next();
    if (!path.endsWith(QLatin1String(".onnx")) || it.fileInfo().isSymLink()) continue;
    const QString name = it.fileName();
    if (name.contains(QLatin1String("int8"))) {
      twins.insert(QString(name).remove(QLatin1String(".int8")));
    } else {
      candidates << path;
    }
  }
  // Deleting waits until the walk is over, because a twin may turn up after its full-precision
  // file.
  for (const QString& path : candidates) {
    if (twins.contains(QFileInfo(path).fileName())) QFile::remove(path);
  }
}

// Refuses while this model is being downloaded or unpacked. A linked folder loses only the link,
// and a model that is already gone counts as deleted.
bool AsrModelStore::deleteModel(const AsrModel& model) const {
  if (isRunning(archivePathFor(model))) return false;
  const QString dir = dirFor(model);
  const QFileInfo info(dir);
  if (info.isSymLink()) return QFile::remove(dir);
  if (!info.exists()) return true;
  return QDir(dir).removeRecursively();
}

// Returns the bytes freed. When a leftover cannot be removed it stops there and returns the total
// so far.
qint64 AsrModelStore::tidy() const {
  const QDir store(_storeDir);
  if (!QFileInfo(_storeDir).isDir()) return 0;
  qint64 freed = 0;
  const QFileInfoList entries =
      store.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& info : entries) {
    if (info.isSymLink()) continue;
    const QString name = info.fileName();
    const QString path = info.absoluteFilePath();
    if (info.isDir()) {
      // A staging folder of an unpack that never finished (the app stopped halfway).
      if (!name.startsWith(QLatin1String(kStagingPrefix)) || isRunning(path)) continue;
      const qint64 size = treeSize(path);
      if (!QDir(path).removeRecursively()) return freed;
      freed += size;
      continue;
    }
    // The archive itself, or what an interrupted transfer left of it.
    const int at = name.indexOf(QLatin1String(kArchiveSuffix));
    // -1 means the suffix is absent, and 0 means there is no model name before it; neither is an
    // archive of this store.
    if (at <= 0) continue;
    // For "whisper-base.tar.bz2.part" the suffix starts at 12 and the rest is ".part". Files with
    // other endings are left alone.
    const QString rest = name.mid(at + int(qstrlen(kArchiveSuffix)));
    if (!rest.isEmpty() && rest != QLatin1String(".part") && rest != QLatin1String(".part.validator")) continue;
    // Part and validator files are checked under the archive's own path, since that is the path a
    // running download registers.
    if (isRunning(store.absoluteFilePath(name.left(at) + QLatin1String(kArchiveSuffix)))) continue;
    const qint64 size = info.size();
    if (!QFile::remove(path)) return freed;
    freed += size;
  }
  for (const AsrModel& m : AsrCatalog::all()) {
    // Measuring before and after counts only what really went, even if a deletion fails.
    const qint64 before = treeSize(dirFor(m));
    pruneFullPrecision(m);
    freed += before - treeSize(dirFor(m));
  }
  return freed;
}

QStringList AsrModelStore::runningDownloads() {
  QStringList paths;
  for (auto it = runningPaths().cbegin(); it != runningPaths().cend(); ++it) {
    // Staging folders share the table but lack the archive suffix, so they are left out here.
    if (it.key().endsWith(QLatin1String(kArchiveSuffix))) paths << it.key();
  }
  // QHash has no fixed order; sorting gives callers a stable list.
  paths.sort();
  return paths;
}

// Writes the regular files of a .tar.bz2 below targetDir. On failure it returns false with the
// files written so far still there, so the target should be a folder the caller can throw away, as
// download() does.
bool AsrModelStore::extract(const QString& archivePath, const QString& targetDir, QString* error) {
  auto fail = [error](const QString& text) {
    if (error) *error = text;
    return false;
  };
  QString loadError;
  const ArchiveApi* la = archiveApi(&loadError);
  if (!la) return fail(loadError);
  // The reader is freed by libarchive's own function on every return below.
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(la->archive_read_new(), la->archive_read_free);
  if (!reader) return fail(QStringLiteral("Cannot start reading the archive"));
  archive* a = reader.get();
  // Only bzip2 and tar are enabled, so an archive of another kind ends in an error.
  la->archive_read_support_filter_bzip2(a);
  la->archive_read_support_format_tar(a);
  if (la->archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK) {
    return fail(QString::fromUtf8(la->archive_error_string(a)));
  }
  const QDir target(targetDir);
  // Model weights barely compress, so their files are never much larger than the archive.
  const qint64 limit = 4 * QFileInfo(archivePath).size() + (qint64(16) << 20);
  qint64 written = 0;
  QByteArray buffer(1 << 16, Qt::Uninitialized);
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = la->archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's error codes are negative and grow lower with severity, so a mere warning still
    // lets the entry through.
    if (r < ARCHIVE_WARN) return fail(QString::fromUtf8(la->archive_error_string(a)));
    const char* utf8 = la->archive_entry_pathname_utf8(entry);
    const char* raw = la->archive_entry_pathname(entry);
    // The UTF-8 name can be null when it cannot be converted; then the raw bytes are decoded as a
    // local file name.
    const QString name = utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(raw ? raw : "");
    // Only plain files are created: folders come from their paths, and links (symbolic or
    // hard) are never made, so nothing written later can be steered outside the target.
    const bool plain = la->archive_entry_filetype(entry) == AE_IFREG && la->archive_entry_hardlink(entry) == nullptr &&
                       la->archive_entry_symlink(entry) == nullptr;
    const QString relative = plain ? safeRelativeName(name) : QString();
    // Folders, links and refused names all end up here. They are passed over without failing the
    // whole archive.
    if (relative.isEmpty()) {
      la->archive_read_data_skip(a);
      continue;
    }
    const QString path = target.filePath(relative);
    // Folder entries are skipped above, so the parent folders have to be made from each file's
    // path.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
      return fail(QStringLiteral("Cannot create the folder of %1").arg(relative));
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      return fail(QStringLiteral("Cannot write %1: %2").arg(relative, out.errorString()));
    }
    for (;;) {
      const la_ssize_t n = la->archive_read_data(a, buffer.data(), size_t(buffer.size()));
      if (n == 0) break;
      if (n < 0) return fail(QString::fromUtf8(la->archive_error_string(a)));
      written += n;
      // The sum runs over all entries and is checked before the block is written. An archive of
      // 100 MiB may unpack to 4 * 100 + 16 = 416 MiB.
      if (written > limit) return fail(QStringLiteral("The archive unpacks to more than %1 bytes").arg(limit));
      if (out.write(buffer.constData(), n) != n) {
        return fail(QStringLiteral("Cannot write %1: %2").arg(relative, out.errorString()));
      }
    }
    // QFile buffers its writes, so a full disk may only show when the buffer is flushed. Without
    // this check a cut-off file would pass as complete.
    if (!out.flush()) return fail(QStringLiteral("Cannot write %1: %2").arg(relative, out.errorString()));
    out.close();
  }
  return true;
}

// Gives true only when the model is in place and complete; every failure gives false. The model is
// taken by value so it outlives the suspensions.
QCoro::Task<bool> AsrModelStore::download(AsrModel model, std::function<void(double)> progress) {
  if (!QDir().mkpath(_storeDir)) co_return false;
  const QString archive = archivePathFor(model);
  // A second call for the same model gives up at once. Nothing suspends between this check and the
  // registration below, so two calls on one thread cannot both get through.
  if (isRunning(archive)) co_return false;
  const RunningPath running(archive);

  DownloadRequest request;
  request.url = model.archiveUrl();
  request.targetPath = archive;
  request.expectedSize = model.sizeBytes;
  const qint64 catalogueSize = model.sizeBytes;
  request.onProgress = [progress, catalogueSize](int, qint64 onDisk, qint64 total) {
    if (!progress) return;
    // Until the transfer reports a total, the catalogue size stands in: 103439810 of 206879621
    // bytes reports about 0.5. The clamp keeps the value within 0 and 1 if that size is off.
    const qint64 expected = total > 0 ? total : catalogueSize;
    progress(expected > 0 ? std::clamp(double(onDisk) / double(expected), 0.0, 1.0) : 0.0);
  };
  auto transfer = DownloadEngine::download(std::move(request));
  const DownloadResult fetched = co_await std::move(transfer);
  if (!fetched.ok()) co_return false;

  // Unpacked beside the models, then moved into place only when every entry came out.
  QTemporaryDir staging(QDir(_storeDir).filePath(QLatin1String(kStagingPrefix) + QStringLiteral("XXXXXX")));
  if (!staging.isValid()) {
    QFile::remove(archive);
    co_return false;
  }
  // Registered in absolute form, as tidy() compares it, so a tidy during the unpacking leaves this
  // folder alone.
  const RunningPath unpacking(QFileInfo(staging.path()).absoluteFilePath());
  const QString stagingDir = staging.path();
  const QString storeDir = _storeDir;
  bool unpacked = false;
  {
    platform::WorkerThread worker(QStringLiteral("asr-unpack"));
    QObject receiver;
    // The work captures copies and not the store object, so it does not depend on that object's
    // lifetime. Failures are thrown so that they reach the awaiting side as a result that is not
    // ok.
    std::function<bool()> work = [archive, stagingDir, storeDir, folder = model.folderName]() {
      QString error;
      if (!extract(archive, stagingDir, &error)) throw std::runtime_error(error.toStdString());
      if (!moveModelIn(stagingDir, folder, storeDir, &error)) throw std::runtime_error(error.toStdString());
      return true;
    };
    auto running = worker.run<bool>(std::move(work), &receiver);
    const platform::WorkerResult<bool> result = co_await std::move(running);
    unpacked = result.ok();
  }
  // The archive goes whether or not the unpacking worked: it is no longer needed after success,
  // and a bad one should not be kept for the next try.
  QFile::remove(archive);
  if (!unpacked) co_return false;
  pruneFullPrecision(model);
  co_return isDownloaded(model);
}

}  // namespace corvelle::app

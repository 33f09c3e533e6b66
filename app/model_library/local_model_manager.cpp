/*
 * Keeps the list of downloaded models on this machine and runs the transfers that add to it.
 * Start-up builds the catalogue, then reads the stored list, rebuilds each path under the present
 * models folder and drops records whose file is gone. A download checks free space, fetches the
 * file, verifies it and only then registers and saves the record; progress goes out through
 * replaceable callbacks. The available list, the downloaded list and the map of cancel controls
 * are shared between coroutines with no locking here. The stored list must be read before it is
 * saved, which a flag enforces.
 */
#include "model_library/local_model_manager.h"

#include "model_library/custom_model_manager.h"
#include "model_library/download_engine.h"
#include "model_library/merge_list.h"
#include "model_library/mlx_model_downloader.h"
#include "model_library/model_catalogue.h"
#include "model_library/model_device.h"
#include "model_library/model_hub.h"

#include "app_services/desktop_mode.h"
#include "app_services/wake_lock_guard.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_environment.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "telemetry/firebase_analytics_manager.h"

#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app {

namespace {

const QString kDownloadedKey = QStringLiteral("downloaded_models");
const QString kRootKey = QStringLiteral("models_root");
const QString kTaskMapKey = QStringLiteral("download_task_map");
const QString kFormatMapKey = QStringLiteral("download_task_format_map");
// One holder name serves every download, so the lock is released only after
// disableWakelockIfNoActiveDownloads finds that none is left.
const QString kWakeHolder = QStringLiteral("model_downloads");

platform::Preferences& prefs() { return platform::Preferences::instance(); }

// Gives an object in every case: a missing key reads as "{}", and text that does not parse or is
// not an object becomes an empty map. Callers can therefore use contains and erase without
// checking the type first.
nlohmann::ordered_json readMap(const QString& key) {
  const QString text = prefs().getString(key, QStringLiteral("{}"));
  try {
    auto j = nlohmann::ordered_json::parse(text.toStdString());
    if (j.is_object()) return j;
  } catch (...) {
  }
  return nlohmann::ordered_json::object();
}

void writeMap(const QString& key, const nlohmann::ordered_json& map) {
  prefs().setString(key, QString::fromStdString(map.dump()));
}

QString analyticsModelName(const LocalModel& m) { return m.name; }

}  // namespace

// Sizes are divided by 1073741824 (2^30) and shown with one decimal, so 5368709120 bytes reads as
// 5.0. The exact byte counts stay in the two fields for callers that need them.
InsufficientStorageException::InsufficientStorageException(qint64 required, qint64 available)
    : std::runtime_error(
          QStringLiteral("Not enough storage: needs about %1 GB but only %2 GB is free. Free up space "
                         "and try again.")
              .arg(QString::number(required / 1073741824.0, 'f', 1), QString::number(available / 1073741824.0, 'f', 1))
              .toStdString()),
      requiredBytes(required),
      availableBytes(available) {}

QString InsufficientStorageException::message() const { return QString::fromStdString(what()); }

LocalModelManager& LocalModelManager::instance() {
  static LocalModelManager manager;
  return manager;
}

// Construction and test reset share one routine, so the default hooks are set in a single place.
LocalModelManager::LocalModelManager() { resetForTesting(); }

void LocalModelManager::resetForTesting() {
  // Cancel before the map is cleared: a transfer holds its own pointer to its control, and once
  // the map is empty cancelDownload could no longer reach it.
  for (const auto& c : _controls) c->cancel();
  _availableModels.clear();
  _allModels.clear();
  _downloadedModels.clear();
  _unreadableDownloaded.clear();
  _downloadedLoaded = false;
  _initialized = false;
  _initializing = false;
  _initResult.reset();
  _controls.clear();
  _speedTrackers.clear();
  _updateBusy = false;
  _heldUpdates.clear();
  _backupExclusionRequested = false;
  onDownloadUpdate = nullptr;
  onDownloadSpeed = nullptr;
  onMmprojDownloaded = [](const QString& id, const QString& path) { LocalInference::onMmprojDownloaded(id, path); };
  lastDownloadErrors.clear();
  lastDownloadErrorUrls.clear();
  deviceMemoryMB = 0;
  // Zero stands for "unknown" here, as when the volume is not ready. downloadModel skips its space
  // check on zero instead of refusing the download.
  freeStorageBytes = [this]() -> qint64 {
    const QStorageInfo info(getModelsDirectory());
    return info.isValid() && info.isReady() ? info.bytesAvailable() : 0;
  };
  // Asks the registry about each format on every call, so a runtime registered later is seen
  // without a reset. An empty set makes getAvailableModels skip its hardware filter.
  runtimeFormats = []() {
    QSet<ModelFormat> out;
    for (ModelFormat f : {ModelFormat::Gguf, ModelFormat::Tflite, ModelFormat::Mlx, ModelFormat::Litertlm,
                          ModelFormat::Sdgguf, ModelFormat::Prism}) {
      if (RuntimeRegistry::instance().selectRuntime(f)) out.insert(f);
    }
    return out;
  };
  // The step that updateDownloadProgress runs for each update. It is a replaceable function, so
  // the queueing can be exercised without the real processing.
  applyUpdate = [this](QString t, int p, DownloadTaskStatus s) { return processDownloadUpdate(std::move(t), p, s); };
}

// ---- start-up ---------------------------------------------------------------------------

QCoro::Task<> LocalModelManager::initialize() {
  // Safe to call many times: after a success it returns at once, during a run it waits for that
  // run, and after a failure it starts over.
  if (_initialized) co_return;
  if (_initializing) {
    // Another call is running the start: wait for its outcome and share it.
    auto result = _initResult;
    // The shared cell is empty while the start runs, then holds a null exception pointer for
    // success or a real one for failure. The local copy of the pointer keeps the cell alive when
    // the failing call resets _initResult, so a waiter still gets the error.
    while (result && !result->has_value()) {
      auto tick = QCoro::sleepFor(std::chrono::milliseconds(5));
      co_await std::move(tick);
    }
    if (result && result->has_value() && **result) std::rethrow_exception(**result);
    co_return;
  }
  _initializing = true;
  auto result = std::make_shared<std::optional<std::exception_ptr>>();
  // Published before the first suspension, so a second caller that gets in during the await finds
  // a cell to wait on.
  _initResult = result;
  try {
    auto run = runInitialize();
    co_await std::move(run);
    *result = std::exception_ptr();
    _initialized = true;
    _initializing = false;
  } catch (...) {
    *result = std::current_exception();
    _initializing = false;
    // Dropping the cell along with the busy flag lets the next call try again; those already
    // waiting hold their own reference and see this failure.
    _initResult.reset();
    throw;
  }
}

QCoro::Task<> LocalModelManager::runInitialize() {
  // The catalogue has to be built before the stored list is read, because loadDownloadedModels
  // looks up each record's catalogue entry to fill in what the record lacks.
  _availableModels = ModelCatalogue::build(desktopFeature());
  _allModels = _availableModels;
  try {
    deviceMemoryMB = currentModelDevice().totalMemoryMB;
  } catch (...) {
    // Memory of 0 means unknown, and isModelRunnable then lets the model through instead of hiding
    // it.
    deviceMemoryMB = 0;
  }
  loadDownloadedModels();
  co_return;
}

// A stored, non-empty root wins over the documents folder, so models stay where they were first
// put even if the documents folder later changes.
QString LocalModelManager::chooseModelsRoot(const QString& documents, const std::optional<QString>& stored) {
  return stored && !stored->isEmpty() ? *stored : documents;
}

QString LocalModelManager::getModelsDirectory() {
  const QString documents = platform::AppPaths::documentsDir();
  const auto stored = prefs().getString(kRootKey);
  const QString root = chooseModelsRoot(documents, stored);
  // Written only when it differs, which is when nothing or an empty text was stored. That first
  // write pins the root for later runs.
  if (stored.value_or(QString()) != root) prefs().setString(kRootKey, root);
  const QString folder = root + QStringLiteral("/models");
  if (!QDir().mkpath(folder)) throw std::runtime_error(("Cannot create " + folder).toStdString());
  // Desktop backups of the folder are the person's business on this platform; the request
  // is remembered so it is made at most once.
  _backupExclusionRequested = true;
  return folder;
}

// The name is built from the id and format alone, so the same model in the same format lands on
// the same path each time, while two formats with different extensions can sit side by side.
QString LocalModelManager::modelFilePath(const LocalModel& model, ModelFormat format) {
  return getModelsDirectory() + QLatin1Char('/') + model.id + QLatin1Char('.') + modelFileExtension(format);
}

std::optional<LocalModel> LocalModelManager::catalogueEntry(const QString& id) const {
  // _allModels is preferred because _availableModels loses an entry once its main format is
  // downloaded. The shorter list is used only while the full one is empty.
  const auto& list = _allModels.isEmpty() ? _availableModels : _allModels;
  for (const auto& m : list) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

// Merges each stored record with its catalogue entry. The new lists are built in locals and
// assigned near the end, so an exception while reading the elements leaves the present lists as
// they were.
void LocalModelManager::loadDownloadedModels() {
  const QString models = getModelsDirectory();
  const auto stored = prefs().getJson(kDownloadedKey);
  QList<LocalModel> loaded;
  QList<QPair<bool, QString>> unreadable;
  if (stored && !stored->is_array()) {
    // Not a list at all: copied aside, then the list starts empty. Only when the copy could
    // not be written is nothing saved over it, as with the other stores.
    const QString aside =
        platform::keepUnreadableAside(kDownloadedKey, QString::fromStdString(stored->dump()), QStringLiteral("Models"));
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, kDownloadedKey);
    _downloadedModels.clear();
    _unreadableDownloaded.clear();
    // Without a copy set aside the list counts as not loaded, and saveDownloadedModels then
    // refuses to overwrite the stored value.
    _downloadedLoaded = !aside.isEmpty();
    return;
  }
  bool migrated = false;
  for (const auto& element : stored ? *stored : nlohmann::ordered_json::array()) {
    // One unreadable element hides only itself; it stays in the stored list.
    std::optional<LocalModel> read;
    // Records are stored as JSON text inside the array, one string per model, as
    // saveDownloadedModels writes them. The non-throwing parse yields a discarded value on bad
    // text, which fails the is_object test and leaves the record unread.
    if (element.is_string()) {
      const auto j = nlohmann::ordered_json::parse(element.get_ref<const std::string&>(), nullptr, false);
      try {
        if (j.is_object()) read = LocalModel::fromJson(j);
      } catch (const std::exception&) {
      }
    }
    if (read && read->filePath) {
      // Only the last name is kept, under the models folder. For an MLX folder "..", "." or
      // nothing there would make the model a folder of models, and removing it remove them all.
      const QString normalised = QString(*read->filePath).replace(QLatin1Char('\\'), QLatin1Char('/'));
      const QString last = normalised.section(u'/', -1);
      const bool mlx = read->selectedFormat == ModelFormat::Mlx || normalised.contains(QLatin1String("/mlx/"));
      if (mlx && (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))) read.reset();
    }
    if (!read) {
      const QString text = element.is_string() ? QString::fromStdString(element.get<std::string>())
                                               : QString::fromStdString(element.dump());
      // The flag remembers whether the element was a string or raw JSON, so a later save can put
      // it back in the same form.
      unreadable.append({element.is_string(), text});
      platform::keepUnreadableAside(kDownloadedKey, text, QStringLiteral("Models"));
      platform::reportStoreProblem(platform::StoreProblem::Unreadable, kDownloadedKey);
      continue;
    }
    const LocalModel& s = *read;
    // The catalogue entry is the base and the stored record is laid over it, so descriptive data
    // follows the present catalogue while download state comes from the record. An id the
    // catalogue does not know uses the record itself as its base.
    const LocalModel base = catalogueEntry(s.id).value_or(s);
    std::optional<QString> path;
    if (s.filePath) {
      // Stored folders are ignored and only the last name counts: a record ending in
      // \old\models\a.gguf becomes a.gguf under the present models folder. This lets records
      // survive a move of the root, and backslashes are turned first so that both path styles
      // split the same way.
      const QString normalised = QString(*s.filePath).replace(QLatin1Char('\\'), QLatin1Char('/'));
      const QString last = normalised.section(QLatin1Char('/'), -1);
      const bool mlx = s.selectedFormat == ModelFormat::Mlx || normalised.contains(QLatin1String("/mlx/"));
      if (mlx) {
        const FormatVariant* variant = base.variant(ModelFormat::Mlx);
        // Returns the folder name to use from now on. A different name from the stored one marks
        // the list as migrated, so the new path is saved below.
        const QString folder = MlxModelDownloader::migrateLegacyFolder(
            models, last, variant ? std::optional<QString>(variant->url) : std::nullopt);
        migrated = migrated || folder != last;
        path = models + QStringLiteral("/mlx/") + folder;
      } else {
        path = models + QLatin1Char('/') + last;
      }
    }
    std::optional<ModelFormat> format = s.selectedFormat;
    // Records without a format get one worked out from the path. The format decides below whether
    // a folder or a file is expected on disk.
    if (!format && path) format = inferModelFormat(*path);
    LocalModel m = base;
    m.filePath = path ? path : base.filePath;
    m.isDownloaded = s.isDownloaded;
    m.downloadProgress = s.downloadProgress;
    m.downloadStatus = s.downloadStatus ? s.downloadStatus : base.downloadStatus;
    m.taskId = s.taskId ? s.taskId : base.taskId;
    m.downloadedAt = s.downloadedAt ? s.downloadedAt : base.downloadedAt;
    if (format) m.selectedFormat = format;
    // Overwrites only when the record has a value, so a catalogue value is not erased by a record
    // that never learned it.
    if (s.hasMtpDrafter) m.hasMtpDrafter = s.hasMtpDrafter;
    loaded << m;
  }
  _downloadedModels = loaded;
  _unreadableDownloaded = unreadable;
  // Must be set before the clean-up below, since saveDownloadedModels does nothing while the flag
  // is false.
  _downloadedLoaded = true;
  bool removed = false;
  // Walks from the end so that removeAt does not shift entries still to be looked at. Records with
  // no path are kept, as there is nothing on disk to check; an MLX model must be a folder and the
  // others a file.
  for (int i = _downloadedModels.size() - 1; i >= 0; --i) {
    const auto& m = _downloadedModels[i];
    if (!m.filePath) continue;
    const QFileInfo info(*m.filePath);
    const bool ok = m.effectiveFormat() == ModelFormat::Mlx ? info.isDir() : info.isFile();
    if (!ok) {
      _downloadedModels.removeAt(i);
      removed = true;
    }
  }
  if (removed || migrated) saveDownloadedModels();
}

// Second chance for a list that could not be read at start-up. Returns whether the list may now be
// saved; a read error is logged and not passed on.
bool LocalModelManager::ensureDownloadedModelsLoaded() {
  if (_downloadedLoaded) return true;
  try {
    // Models registered while the list was unread exist only in memory, and loading replaces that
    // memory. They are kept aside and appended again unless the stored list already has their id.
    const QList<LocalModel> added = _downloadedModels;
    loadDownloadedModels();
    for (const auto& m : added)
      if (!getDownloadedModel(m.id)) _downloadedModels << m;
  } catch (const std::exception& e) {
    qWarning().noquote() << "Models: the downloaded-model list cannot be read -" << e.what();
  }
  return _downloadedLoaded;
}

bool LocalModelManager::saveDownloadedModels() {
  if (!_downloadedLoaded) {
    // Saving now would write over models that were never read.
    qWarning().noquote() << "Models: the downloaded-model list is not loaded; not saved";
    return false;
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : _downloadedModels) out.push_back(m.toJson().dump());
  // Unreadable elements go back after the readable ones, text as text and raw JSON parsed again,
  // so a save does not lose records that this code could not understand.
  for (const auto& [isText, text] : _unreadableDownloaded) {
    if (isText)
      out.push_back(text.toStdString());
    else
      out.push_back(nlohmann::ordered_json::parse(text.toStdString(), nullptr, false));
  }
  return prefs().setJson(kDownloadedKey, out);
}

// ---- queries ----------------------------------------------------------------------------

std::optional<LocalModel> LocalModelManager::getDownloadedModel(const QString& id) const {
  for (const auto& m : _downloadedModels) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

QList<LocalModel> LocalModelManager::downloadedTextModels() const {
  // A record counts as an image model if either its own kind or the catalogue's entry of that id
  // says so. Checking both catches a record whose own kind does not say image.
  QSet<QString> imageIds;
  for (const auto& m : _availableModels) {
    if (m.kind == ModelKind::Image) imageIds.insert(m.id);
  }
  QList<LocalModel> out;
  for (const auto& m : _downloadedModels) {
    if (m.kind != ModelKind::Image && !imageIds.contains(m.id)) out << m;
  }
  return out;
}

QList<LocalModel> LocalModelManager::getImageModels() {
  // Lets the image list be asked for before initialize has run. Only the catalogue is built here;
  // the downloaded list stays unread.
  if (_availableModels.isEmpty() && !_initialized) {
    _availableModels = ModelCatalogue::build(desktopFeature());
    _allModels = _availableModels;
  }
  QList<LocalModel> out;
  // Reads the full catalogue, so an image model stays listed after its download has taken it out
  // of _availableModels.
  for (const auto& m : _allModels.isEmpty() ? _availableModels : _allModels) {
    if (m.kind == ModelKind::Image) out << m;
  }
  return out;
}

// First the model needs a format that a runtime here can run, then enough memory. An explicit
// minimum decides by itself; otherwise the smallest runnable file times 1.3 is the estimate.
// Unknown memory or a size under 1 MiB counts as runnable.
bool LocalModelManager::isModelRunnable(const LocalModel& model, qint64 memoryMB,
                                        const QSet<ModelFormat>& runtimeFormats) {
  QList<ModelFormat> shared;
  for (ModelFormat f : model.availableFormats()) {
    if (runtimeFormats.contains(f)) shared << f;
  }
  if (shared.isEmpty()) return false;
  if (memoryMB <= 0) return true;
  if (model.minRamMB && *model.minRamMB > 0) return memoryMB >= *model.minRamMB;
  // Starts from the model's general size and takes a format's size only when it is known and
  // smaller, so a missing size, read as 0, cannot win.
  qint64 smallest = model.sizeBytes;
  for (ModelFormat f : shared) {
    const qint64 s = model.sizeForFormat(f).value_or(0);
    if (s > 0 && s < smallest) smallest = s;
  }
  const qint64 mib = smallest / 1048576;
  if (mib == 0) return true;
  // With 4294967296 bytes, mib is 4096, and 4096 * 1.3 = 5324.8 rounds to 5325, so a device
  // reporting 5324 MB is refused and one reporting 5325 is accepted.
  return memoryMB >= std::llround(double(mib) * 1.3);
}

QList<LocalModel> LocalModelManager::getAvailableModels() const {
  QSet<QString> mainDownloaded;
  for (const auto& m : _downloadedModels) {
    // Only a download in the main format hides the model. One fetched in another format stays on
    // offer, so its main format can still be chosen; a record with no format counts as the main
    // one.
    if (!m.selectedFormat || *m.selectedFormat == m.modelFormat) mainDownloaded.insert(m.id);
  }
  const QSet<ModelFormat> formats = runtimeFormats ? runtimeFormats() : QSet<ModelFormat>();
  QList<LocalModel> out;
  for (const auto& m : _availableModels) {
    if (m.kind != ModelKind::Text || mainDownloaded.contains(m.id)) continue;
    if (formats.isEmpty() || isModelRunnable(m, deviceMemoryMB, formats)) out << m;
  }
  return out;
}

QSet<QString> LocalModelManager::getRecommendedModelIds() const {
  QSet<QString> out;
  try {
    const ModelDevice device = currentModelDevice();
    // Limits are in MiB and inclusive: on a mid-range device a model of 1572864000 bytes is
    // exactly 1500 and is still recommended. If the device cannot be read, nothing is recommended.
    const qint64 limit = device.isHighEndDevice ? 3000 : device.isMidRangeDevice ? 1500 : 1000;
    for (const auto& m : _availableModels) {
      if (double(m.sizeBytes) / 1048576.0 <= double(limit)) out.insert(m.id);
    }
  } catch (...) {
    return {};
  }
  return out;
}

qint64 LocalModelManager::getTotalStorageUsed() const {
  qint64 total = 0;
  const auto copy = _downloadedModels;
  for (const auto& m : copy) {
    if (!m.filePath) continue;
    const QFileInfo info(*m.filePath);
    if (info.isFile()) total += info.size();
  }
  return total;
}

// ---- projectors -------------------------------------------------------------------------

QString LocalModelManager::mmprojFileNameForUrl(const QString& url) {
  const QString path = QUrl(url).path();
  const QString name = path.section(QLatin1Char('/'), -1);
  return name.isEmpty() ? QStringLiteral("mmproj.gguf") : name;
}

// The id in front keeps projectors apart when several models publish theirs under the same file
// name. resolveMmprojPath builds the same name when it searches, so the two must change together.
QString LocalModelManager::mmprojFileNameForModel(const LocalModel& model) {
  return model.id + QLatin1Char('-') + mmprojFileNameForUrl(model.mmprojUrl.value_or(QString()));
}

std::optional<QString> LocalModelManager::resolveMmprojPath(const LocalModel& model) {
  if (!model.mmprojUrl) return std::nullopt;
  const QString name = mmprojFileNameForUrl(*model.mmprojUrl);
  const QString models = getModelsDirectory();
  const QString own = models + QLatin1Char('/') + model.id + QLatin1Char('-') + name;
  if (QFileInfo::exists(own)) return own;
  // A file under the bare name says nothing about which model it belongs to. It is accepted only
  // if fewer than two catalogue models use that name; at two the match would be a guess, and the
  // scan stops there.
  int sharing = 0;
  for (const auto& m : _allModels.isEmpty() ? _availableModels : _allModels) {
    if (m.mmprojUrl && mmprojFileNameForUrl(*m.mmprojUrl) == name && ++sharing >= 2) break;
  }
  if (sharing < 2) {
    const QString shared = models + QLatin1Char('/') + name;
    if (QFileInfo::exists(shared)) return shared;
  }
  return std::nullopt;
}

void LocalModelManager::markMtpSupported(const QString& modelId) {
  for (auto& m : _downloadedModels) {
    if (m.id != modelId) continue;
    // Returning here when the flag is already set avoids rewriting the stored list each time the
    // model is used.
    if (m.hasMtpDrafter == true) return;
    m = m.copyWith({.hasMtpDrafter = true});
    saveDownloadedModels();
    return;
  }
}

// ---- verification -----------------------------------------------------------------------

bool LocalModelManager::isGgufPath(const QString& path) { return path.toLower().endsWith(QLatin1String(".gguf")); }

// A file shorter than four bytes gives a shorter read, which does not match, so empty and cut
// files fail along with foreign ones.
bool LocalModelManager::hasGgufMagic(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  return f.read(4) == QByteArrayLiteral("GGUF");
}

// The magic is checked only for names ending in .gguf, in any letter case. The size test is loose:
// with 1000 bytes expected, 500 passes and 499 fails. An expected size below 1 means unknown, and
// then existing is enough.
bool LocalModelManager::verifyDownloadedFile(qint64 expectedSize, const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return false;
  if (isGgufPath(path) && !hasGgufMagic(path)) return false;
  if (expectedSize < 1) return true;
  return info.size() >= expectedSize / 2;
}

// ---- downloads --------------------------------------------------------------------------

QString LocalModelManager::failureText(int httpStatus, const QString& error, const QString& url) {
  // Only the hub's own rate limit gets the translated text; a 429 from another host keeps the
  // engine's message.
  if (httpStatus == 429 && ModelHub::isHubUrl(url)) return AppLocalizations::current().modelLibHubRateLimited();
  return error;
}

DownloadRequest LocalModelManager::baseRequest(const QString& url, const QString& target) const {
  DownloadRequest r;
  r.url = QUrl(url);
  r.targetPath = target;
  const auto token = CustomModelManager::instance().getHuggingFaceToken();
  if (token && !token->isEmpty()) r.hubToken = *token;
  return r;
}

// Changes the first entry of that id in _availableModels and nothing else. If the entry has
// already been taken out, as after a completed main-format download, the call has no effect.
void LocalModelManager::replaceEntry(const QString& id, const LocalModelChanges& changes, bool clearTask) {
  for (auto& m : _availableModels) {
    if (m.id != id) continue;
    m = m.copyWith(changes);
    // The resets come after copyWith, so they win over any task id or status given in the changes.
    if (clearTask) {
      m.taskId.reset();
      m.downloadStatus.reset();
    }
    return;
  }
}

void LocalModelManager::disableWakelockIfNoActiveDownloads() {
  // Two checks are needed. The status covers MLX downloads, which register no control, and the
  // control map covers transfers with no running entry in the list, such as a projector.
  for (const auto& m : _availableModels) {
    if (m.downloadStatus == DownloadTaskStatus::Running || m.downloadStatus == DownloadTaskStatus::Enqueued) return;
  }
  if (!_controls.isEmpty()) return;
  platform::detach(safeWakelockDisable(kWakeHolder), "release the download wake lock");
}

// Throws when the format has no URL or space is short. An MLX download is awaited to its end and
// gives the model's path, or nothing on failure. The other formats give a task id as soon as the
// transfer has been started, and their outcome arrives through onDownloadUpdate.
QCoro::Task<std::optional<QString>> LocalModelManager::downloadModel(LocalModel model,
                                                                     std::optional<ModelFormat> format, bool wifiOnly) {
  Q_UNUSED(wifiOnly);  // every path here downloads on whatever network the machine has
  const ModelFormat f = format.value_or(model.modelFormat);
  const auto url = model.urlForFormat(f);
  if (!url) {
    throw std::runtime_error(
        QStringLiteral("No download URL for format %1 on model %2").arg(modelFormatName(f), model.id).toStdString());
  }
  const qint64 size = model.sizeForFormat(f).value_or(model.sizeBytes);
  qint64 needed = size;
  // The projector is fetched right after these two formats, so its size counts towards the space
  // needed now.
  if ((f == ModelFormat::Gguf || f == ModelFormat::Prism) && model.mmprojUrl)
    needed += model.mmprojSizeBytes.value_or(0);
  const qint64 free = freeStorageBytes ? freeStorageBytes() : 0;
  // Keeps a tenth in reserve: a need of 4000 bytes is refused at 4399 free and accepted at 4400.
  // The check is skipped when either figure is unknown.
  if (free > 0 && needed > 0 && double(free) < double(needed) * 1.1) throw InsufficientStorageException(needed, free);
  if (f == ModelFormat::Mlx) {
    auto mlx = downloadModelMlx(model, *url);
    co_return co_await std::move(mlx);
  }
  // Every other format: the in-process transfer.
  const QString taskId = QStringLiteral("desktop_%1_%2").arg(model.id).arg(QDateTime::currentMSecsSinceEpoch());
  QString finalPath;
  try {
    finalPath = modelFilePath(model, f);
    FirebaseAnalyticsManager::instance().logLocalModelDownloadStarted(analyticsModelName(model), size);
    replaceEntry(
        model.id,
        {.taskId = taskId, .downloadProgress = 0, .downloadStatus = DownloadTaskStatus::Running, .selectedFormat = f});
  } catch (...) {
    if (onDownloadUpdate) onDownloadUpdate(model.id, 0, DownloadTaskStatus::Failed);
    throw;
  }
  platform::detach(safeWakelockEnable(kWakeHolder), "hold the download wake lock");
  if (onDownloadUpdate) onDownloadUpdate(model.id, 0, DownloadTaskStatus::Running);
  // Registered before the transfer is started, because performDirectDownload looks its control up
  // by task id and cancelDownload must find the same one.
  _controls.insert(taskId, std::make_shared<DownloadControl>());
  // The copy carries the chosen format along. The transfer and its completion both ask
  // effectiveFormat for the expected size and file type, and the caller's model may name another
  // format or none.
  LocalModel chosen = model;
  chosen.selectedFormat = f;
  chosen.taskId = taskId;
  platform::detach(performDirectDownload(chosen, taskId, finalPath, *url), "model download");
  co_return taskId;
}

// Runs detached from the caller, so the parameters are taken by value and live in the coroutine.
// Each outcome ends in the shared tail, which zeroes the speed and may release the wake lock.
QCoro::Task<> LocalModelManager::performDirectDownload(LocalModel model, QString taskId, QString finalPath,
                                                       QString url) {
  const QString id = model.id;
  DownloadRequest req = baseRequest(url, finalPath);
  req.expectedSize = model.sizeForFormat(model.effectiveFormat()).value_or(model.sizeBytes);
  req.control = _controls.value(taskId);
  if (!req.control) req.control = std::make_shared<DownloadControl>();
  // The callbacks capture the id by value, as they are called while the transfer is under way.
  // Each step updates the list entry first, so a listener that reads the list sees the figure it
  // was just told.
  req.onProgress = [this, id](int percent, qint64, qint64) {
    replaceEntry(id, {.downloadProgress = percent, .downloadStatus = DownloadTaskStatus::Running});
    if (onDownloadUpdate) onDownloadUpdate(id, percent, DownloadTaskStatus::Running);
  };
  req.onSpeed = [this, id](double speed, std::optional<qint64> eta) {
    if (onDownloadSpeed) onDownloadSpeed(id, speed, eta);
  };
  // The text encoder's merge list comes first: it is small, and a model that could not use
  // its file is better stopped before the large transfer.
  MergeListFetch merges;
  if (const auto mergesUrl = mergeListUrl(model)) {
    auto fetching = fetchMergeList(*mergesUrl, merge_list::pathForModel(finalPath), req.control);
    merges = co_await std::move(fetching);
  }
  DownloadResult result;
  // A model with no merge list keeps the default outcome, which counts as complete, and goes
  // straight on. A failed or cancelled list skips the large transfer and passes its outcome to the
  // switch below.
  if (merges.outcome == DownloadResult::Outcome::Complete) {
    auto transfer = DownloadEngine::download(req);
    result = co_await std::move(transfer);
  } else {
    result.outcome = merges.outcome;
    result.error = merges.error;
  }
  // Removed before the outcome is handled, since a control left in the map would make
  // disableWakelockIfNoActiveDownloads hold the wake lock.
  _controls.remove(taskId);
  _speedTrackers.remove(id);
  switch (result.outcome) {
    case DownloadResult::Outcome::Complete: {
      replaceEntry(id, {.downloadProgress = 100, .downloadStatus = DownloadTaskStatus::Complete});
      // Old errors are cleared before the completion step, not after it: handleDownloadComplete
      // may store a new text for this id when the file fails its check.
      lastDownloadErrors.remove(id);
      lastDownloadErrorUrls.remove(id);
      auto completing = handleDownloadComplete(model, taskId, finalPath);
      const bool registered = co_await std::move(completing);
      if (registered) {
        // The model is reported complete before its projector is fetched, so it does not wait for
        // the second file. fetchProjector reports again once that file is there.
        if (onDownloadUpdate) onDownloadUpdate(id, 100, DownloadTaskStatus::Complete);
        const ModelFormat f = model.effectiveFormat();
        if ((f == ModelFormat::Gguf || f == ModelFormat::Prism) && model.mmprojUrl) {
          auto projector = fetchProjector(model);
          co_await std::move(projector);
        }
      } else if (onDownloadUpdate) {
        onDownloadUpdate(id, 100, DownloadTaskStatus::Failed);
      }
      break;
    }
    case DownloadResult::Outcome::Canceled:
      replaceEntry(id, {.downloadProgress = 0, .downloadStatus = DownloadTaskStatus::Canceled});
      FirebaseAnalyticsManager::instance().logLocalModelDownloadCanceled(model.name, 0);
      if (onDownloadUpdate) onDownloadUpdate(id, 0, DownloadTaskStatus::Canceled);
      break;
    case DownloadResult::Outcome::Failed: {
      replaceEntry(id, {.downloadProgress = 0, .downloadStatus = DownloadTaskStatus::Failed});
      // A non-empty merge list error tells which of the two transfers failed, so the message can
      // name the list instead of the model file.
      const QString text = !merges.error.isEmpty()
                               ? AppLocalizations::current().modelLibMergeListFailed(merges.error)
                               : failureText(result.httpStatus, result.error, result.finalUrl.toString());
      lastDownloadErrors.insert(id, text);
      lastDownloadErrorUrls.insert(id, url);
      const QString cls = classifyDownloadError(
          result.httpStatus >= 400 ? QStringLiteral("HTTP %1: %2").arg(result.httpStatus).arg(result.error)
                                   : result.error);
      FirebaseAnalyticsManager::instance().logLocalModelDownloadFailed(model.name, cls, 0);
      if (onDownloadUpdate) onDownloadUpdate(id, 0, DownloadTaskStatus::Failed);
      break;
    }
  }
  if (onDownloadSpeed) onDownloadSpeed(id, 0.0, std::nullopt);
  // Comes after the entry has its final status and the control is gone; any earlier, this download
  // would still count as active and the lock would stay held.
  disableWakelockIfNoActiveDownloads();
}

// Does nothing if the projector is already on disk. A failure here leaves the model registered and
// only records an error text; no failed status is sent, and a cancel leaves no message at all.
QCoro::Task<> LocalModelManager::fetchProjector(LocalModel model) {
  if (!model.mmprojUrl || resolveMmprojPath(model)) co_return;
  const QString target = getModelsDirectory() + QLatin1Char('/') + mmprojFileNameForModel(model);
  DownloadRequest req = baseRequest(*model.mmprojUrl, target);
  req.expectedSize = model.mmprojSizeBytes.value_or(0);
  const QString taskId = QStringLiteral("mmproj_%1_%2").arg(model.id).arg(QDateTime::currentMSecsSinceEpoch());
  req.control = std::make_shared<DownloadControl>();
  // Has a task id and control of its own, which keeps the wake lock held if another download
  // finishes during this transfer.
  _controls.insert(taskId, req.control);
  auto transfer = DownloadEngine::download(req);
  const DownloadResult result = co_await std::move(transfer);
  _controls.remove(taskId);
  if (result.ok()) {
    if (const auto path = resolveMmprojPath(model)) {
      if (onMmprojDownloaded) onMmprojDownloaded(model.id, *path);
      if (onDownloadUpdate) onDownloadUpdate(model.id, 100, DownloadTaskStatus::Complete);
    }
  } else if (result.outcome == DownloadResult::Outcome::Failed) {
    lastDownloadErrors.insert(model.id, failureText(result.httpStatus, result.error, *model.mmprojUrl));
    lastDownloadErrorUrls.insert(model.id, *model.mmprojUrl);
  }
}

std::optional<QString> LocalModelManager::mergeListUrl(const LocalModel& model) const {
  if (model.mergesUrl) return model.mergesUrl;
  // A stored record keeps no catalogue data: the catalogue's entry of that id knows it.
  if (const auto entry = catalogueEntry(model.id); entry && entry->kind == ModelKind::Image) return entry->mergesUrl;
  return std::nullopt;
}

// An empty default result means the list is in place, either because a usable one was already
// there or because the fetch passed every check. The model download and ensureMergeList both rely
// on that.
QCoro::Task<LocalModelManager::MergeListFetch> LocalModelManager::fetchMergeList(
    QString url, QString target, std::shared_ptr<DownloadControl> control) {
  if (merge_list::isUsable(target)) co_return MergeListFetch{};
  // Fetched under a name of its own and checked there, so the engine never finds a cut or
  // foreign file under the name it reads.
  const QString staging = target + QStringLiteral(".download");
  const auto discard = [staging]() {
    DownloadEngine::removePart(staging);
    QFile::remove(staging);
  };
  DownloadRequest req = baseRequest(url, staging);
  req.maxBytes = merge_list::kMaxBytes;
  req.control = control ? std::move(control) : std::make_shared<DownloadControl>();
  auto transfer = DownloadEngine::download(req);
  const DownloadResult result = co_await std::move(transfer);
  if (!result.ok()) {
    discard();
    // A cancel is passed on with no text, so performDirectDownload takes its cancelled branch
    // instead of reporting an error.
    co_return MergeListFetch{result.outcome, result.outcome == DownloadResult::Outcome::Failed
                                                 ? failureText(result.httpStatus, result.error, url)
                                                 : QString()};
  }
  QByteArray bytes;
  {
    // Reads one byte past the limit at most, so memory use is bounded while an oversized file
    // still shows as longer than allowed. A file that cannot be opened leaves the bytes empty. The
    // block closes the file before it is renamed, as an open file cannot be replaced on every
    // platform.
    QFile file(staging);
    if (QFileInfo(staging).isFile() && file.open(QIODevice::ReadOnly)) bytes = file.read(merge_list::kMaxBytes + 1);
  }
  std::optional<QString> problem = merge_list::problem(bytes);
  QString error;
  // The replacement is tried only if the content check found nothing. A failed rename is then
  // treated like bad content: the staging file is removed and its error returned.
  if (!problem && !platform::replaceFileAtomically(staging, target, &error)) problem = error;
  if (problem) {
    discard();
    co_return MergeListFetch{DownloadResult::Outcome::Failed, *problem};
  }
  co_return MergeListFetch{};
}

// Returns nothing when the model can be loaded, including when it needs no list or has no path. A
// returned text is the message to show, naming the path where the list was expected.
QCoro::Task<std::optional<QString>> LocalModelManager::ensureMergeList(LocalModel model) {
  const auto url = mergeListUrl(model);
  if (!url || !model.filePath || model.filePath->isEmpty()) co_return std::nullopt;
  const QString target = merge_list::pathForModel(*model.filePath);
  // A load waits for this: a hub that trickles the list is given up on after a while.
  auto control = std::make_shared<DownloadControl>();
  QTimer deadline;
  deadline.setSingleShot(true);
  // The lambda holds the control by value, so it stays valid for as long as the timer does. The
  // timer lives in the coroutine and is stopped when the coroutine ends.
  QObject::connect(&deadline, &QTimer::timeout, [control] { control->cancel(); });
  deadline.start(mergeListDeadlineMs);
  auto fetching = fetchMergeList(*url, target, control);
  const MergeListFetch fetched = co_await std::move(fetching);
  if (fetched.outcome == DownloadResult::Outcome::Complete) co_return std::nullopt;
  const auto& l = AppLocalizations::current();
  // Nothing but the timer holds this control for cancelling, so a cancelled outcome here can be
  // reported as a timeout.
  co_return l.imageCoreMergeListMissing(
      target, fetched.outcome == DownloadResult::Outcome::Canceled ? l.modelLibMergeListTimedOut() : fetched.error);
}

// Gives true only when the file passed its check and the record was added. Any exception becomes
// false, so the caller has a single failure path to handle.
QCoro::Task<bool> LocalModelManager::handleDownloadComplete(LocalModel model, QString taskId, QString actualPath) {
  try {
    const ModelFormat f = model.effectiveFormat();
    const QString target = modelFilePath(model, f);
    QString finalPath = actualPath.isEmpty() ? target : actualPath;
    const qint64 expected = model.sizeForFormat(f).value_or(model.sizeBytes);
    // Loaded first, because a save is refused while the stored list is unread and the new record
    // would then exist only in memory.
    ensureDownloadedModelsLoaded();
    if (verifyDownloadedFile(expected, finalPath)) {
      // If the move to the standard name fails, the record keeps the path where the file really
      // is, so the model stays usable.
      if (finalPath != target && platform::replaceFileAtomically(finalPath, target)) finalPath = target;
      LocalModel done = model.copyWith({.filePath = finalPath,
                                        .isDownloaded = true,
                                        .downloadedAt = QDateTime::currentDateTime(),
                                        .downloadProgress = 100,
                                        .downloadStatus = DownloadTaskStatus::Complete,
                                        .selectedFormat = f});
      // Replaces an earlier record of the same id and format but leaves other formats of that
      // model alone. Going backwards keeps the indices valid while removing.
      for (int i = _downloadedModels.size() - 1; i >= 0; --i) {
        if (_downloadedModels[i].id == model.id && _downloadedModels[i].effectiveFormat() == f)
          _downloadedModels.removeAt(i);
      }
      _downloadedModels << done;
      saveDownloadedModels();
      // The same rule as in getAvailableModels: only the main format takes the model off the list
      // of those on offer.
      if (f == model.modelFormat) {
        _availableModels.erase(std::remove_if(_availableModels.begin(), _availableModels.end(),
                                              [&](const LocalModel& m) { return m.id == model.id; }),
                               _availableModels.end());
      }
      FirebaseAnalyticsManager::instance().logLocalModelDownloadCompleted(model.name);
      co_return true;
    }
    // Splits the failure three ways: a wrong header is "corrupt", a file that is there but too
    // small is "storage", and no file is "not_found". Only the corrupt file is deleted; the user's
    // text treats the other two alike.
    const bool exists = QFileInfo::exists(finalPath);
    const bool corrupt = exists && isGgufPath(finalPath) && !hasGgufMagic(finalPath);
    FirebaseAnalyticsManager::instance().logLocalModelDownloadFailed(model.name,
                                                                     corrupt  ? QStringLiteral("corrupt")
                                                                     : exists ? QStringLiteral("storage")
                                                                              : QStringLiteral("not_found"),
                                                                     100);
    const AppLocalizations& l = AppLocalizations::current();
    lastDownloadErrors.insert(model.id, corrupt ? l.modelLibDownloadNotGguf() : l.modelLibDownloadIncomplete());
    if (corrupt) QFile::remove(finalPath);
    Q_UNUSED(taskId);
    co_return false;
  } catch (...) {
    co_return false;
  }
}

void LocalModelManager::cancelDownload(const QString& taskId) {
  // Only signals the transfer. The status change, the callback and the clean-up follow in
  // performDirectDownload when the engine returns; an unknown or finished task id does nothing.
  if (auto c = _controls.value(taskId)) c->cancel();
}

void LocalModelManager::pauseDownload(const QString&) {}

std::optional<QString> LocalModelManager::resumeDownload(const QString&) { return std::nullopt; }

QCoro::Task<std::optional<QString>> LocalModelManager::retryDownload(QString taskId) {
  for (const auto& m : _availableModels) {
    if (m.taskId == taskId) {
      // Copied out of the list, since downloadModel goes on to change the very entry that m refers
      // to.
      const LocalModel entry = m;
      // The format that failed, not the model's main one.
      auto again = downloadModel(entry, entry.selectedFormat);
      co_return co_await std::move(again);
    }
  }
  co_return std::nullopt;
}

// The pair supplies an id, a size and a URL, so a minimal record is built from them and sent
// through the normal path. It thereby gets the same space check, verification and registration as
// other models.
QCoro::Task<std::optional<QString>> LocalModelManager::downloadDraftModel(SpecDecodePair pair) {
  LocalModel m;
  m.id = pair.draftModelId;
  m.name = QStringLiteral("Draft model (") + pair.draftModelId + QLatin1Char(')');
  m.description = QStringLiteral("Small draft model used for speculative decoding.");
  m.sizeBytes = pair.draftSizeBytes;
  m.downloadUrl = pair.draftUrl;
  m.quantization = QStringLiteral("Q4_K_M");
  auto start = downloadModel(m);
  co_return co_await std::move(start);
}

// Files go before the record: if a deletion throws, the model stays in the list and the call can
// be repeated. A file that is already gone is not an error, so a stale record can still be
// removed.
void LocalModelManager::deleteModel(const LocalModel& model) {
  if (model.filePath) {
    const QFileInfo info(*model.filePath);
    if (info.isDir()) {
      if (!QDir(*model.filePath).removeRecursively()) throw std::runtime_error("Cannot delete the model folder");
    } else if (info.exists() && !QFile::remove(*model.filePath)) {
      throw std::runtime_error("Cannot delete the model file");
    }
  }
  // The merge list fetched for a catalogue image model goes with it (never a file beside an
  // imported model, which is the person's own).
  if (model.filePath && mergeListUrl(model)) QFile::remove(merge_list::pathForModel(*model.filePath));
  ensureDownloadedModelsLoaded();
  _downloadedModels.erase(std::remove_if(_downloadedModels.begin(), _downloadedModels.end(),
                                         [&](const LocalModel& m) { return m.id == model.id; }),
                          _downloadedModels.end());
  saveDownloadedModels();
}

// ---- MLX --------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> LocalModelManager::downloadModelMlx(LocalModel model, QString repo) {
  const QString id = model.id;
  lastDownloadErrors.remove(id);
  lastDownloadErrorUrls.remove(id);
  replaceEntry(
      id, {.downloadProgress = 0, .downloadStatus = DownloadTaskStatus::Running, .selectedFormat = ModelFormat::Mlx});
  if (onDownloadUpdate) onDownloadUpdate(id, 0, DownloadTaskStatus::Running);
  platform::detach(safeWakelockEnable(kWakeHolder), "hold the download wake lock");
  MlxDownloadResult result;
  try {
    auto fetch = MlxModelDownloader::download(repo, [this, id](qint64 received, qint64 total, const QString&) {
      // Without a known total there is no percentage, so the step is skipped. Otherwise 512 of
      // 2048 bytes is reported as 25.
      if (total <= 0) return;
      const int percent = int(std::lround(double(received) / double(total) * 100.0));
      replaceEntry(id, {.downloadProgress = percent});
      if (onDownloadUpdate) onDownloadUpdate(id, percent, DownloadTaskStatus::Running);
    });
    result = co_await std::move(fetch);
  } catch (const std::exception& e) {
    result.status = MlxDownloadStatus::failed;
    result.error = QString::fromUtf8(e.what());
  }
  if (result.ok() && !result.modelPath.isEmpty()) {
    LocalModel done = model.copyWith({.filePath = result.modelPath,
                                      .isDownloaded = true,
                                      .downloadedAt = QDateTime::currentDateTime(),
                                      .downloadProgress = 100,
                                      .downloadStatus = DownloadTaskStatus::Complete,
                                      .selectedFormat = ModelFormat::Mlx});
    ensureDownloadedModelsLoaded();
    _downloadedModels << done;
    saveDownloadedModels();
    for (auto& m : _availableModels) {
      // The entry is overwritten with the finished record and stays in the list. Its status is
      // then complete, which the wake lock check below depends on.
      if (m.id == id) m = done;
    }
    if (onDownloadUpdate) onDownloadUpdate(id, 100, DownloadTaskStatus::Complete);
    disableWakelockIfNoActiveDownloads();
    co_return result.modelPath;
  }
  lastDownloadErrors.insert(id,
                            result.error.isEmpty() ? AppLocalizations::current().modelLibUnknownError() : result.error);
  replaceEntry(id, {.downloadProgress = 0, .downloadStatus = DownloadTaskStatus::Failed});
  if (onDownloadUpdate) onDownloadUpdate(id, 0, DownloadTaskStatus::Failed);
  disableWakelockIfNoActiveDownloads();
  co_return std::nullopt;
}

// ---- update serialiser ------------------------------------------------------------------

QCoro::Task<> LocalModelManager::updateDownloadProgress(QString taskId, int percent, DownloadTaskStatus status) {
  if (_updateBusy) {
    for (auto& held : _heldUpdates) {
      if (std::get<0>(held) == taskId) {
        held = {taskId, percent, status};
        co_return;
      }
    }
    _heldUpdates.append({taskId, percent, status});
    co_return;
  }
  _updateBusy = true;
  std::exception_ptr firstError;
  std::tuple<QString, int, DownloadTaskStatus> next{taskId, percent, status};
  while (true) {
    try {
      auto apply = applyUpdate(std::get<0>(next), std::get<1>(next), std::get<2>(next));
      co_await std::move(apply);
    } catch (...) {
      // One update failing never strands the ones held behind it.
      if (!firstError) firstError = std::current_exception();
    }
    // Nothing suspends between finding the queue empty and clearing the busy flag, so on one event
    // loop no update can be queued in between and left behind.
    if (_heldUpdates.isEmpty()) break;
    next = _heldUpdates.takeFirst();
  }
  _updateBusy = false;
  // Rethrown only once the queue is drained and the flag cleared. The caller that drained it gets
  // the first error, even if that came from another task's update.
  if (firstError) std::rethrow_exception(firstError);
}

QCoro::Task<> LocalModelManager::processDownloadUpdate(QString taskId, int percent, DownloadTaskStatus status) {
  // Imported files report under their task key; the completion registers the file.
  const QString prefix = QStringLiteral("custom_model_task_");
  for (const QString& key : prefs().getKeys()) {
    if (!key.startsWith(prefix) || prefs().getString(key, QString()) != taskId) continue;
    // The file name is the rest of the key: custom_model_task_foo.gguf holding this task id gives
    // foo.gguf, reported under the id custom_foo.gguf.
    const QString name = key.mid(prefix.size());
    if (status == DownloadTaskStatus::Complete) {
      auto handle = CustomModelManager::instance().handleDownloadComplete(taskId, name);
      const bool ok = co_await std::move(handle);
      if (onDownloadUpdate)
        onDownloadUpdate(QStringLiteral("custom_") + name, ok ? 100 : 0,
                         ok ? DownloadTaskStatus::Complete : DownloadTaskStatus::Failed);
    } else if (onDownloadUpdate) {
      onDownloadUpdate(QStringLiteral("custom_") + name, percent, status);
    }
    co_return;
  }
  // A task map entry for the projector of a model.
  auto map = readMap(kTaskMapKey);
  const std::string key = taskId.toStdString();
  if (map.contains(key) && map[key].is_string()) {
    const QString value = QString::fromStdString(map[key].get<std::string>());
    if (value.startsWith(QLatin1String("mmproj:")) && status == DownloadTaskStatus::Complete) {
      // The prefix "mmproj:" is seven characters long, so mmproj:abc gives the model id abc. The
      // downloaded record is tried first, then the catalogue, because the projector may arrive
      // before its model is registered.
      const QString modelId = value.mid(7);
      std::optional<LocalModel> m = getDownloadedModel(modelId);
      if (!m) m = catalogueEntry(modelId);
      if (m) {
        if (const auto path = resolveMmprojPath(*m)) {
          if (onMmprojDownloaded) onMmprojDownloaded(modelId, *path);
          if (onDownloadUpdate) onDownloadUpdate(modelId, 100, DownloadTaskStatus::Complete);
        }
      }
      // The entry is dropped on completion even if no projector file was found, as the task is
      // over and will not report again. Other statuses leave it in place.
      map.erase(key);
      writeMap(kTaskMapKey, map);
    }
  }
  co_return;
}

// ---- the inference core's lookups -------------------------------------------------------

void LocalModelManager::installInferenceHooks() {
  auto& env = InferenceEnvironment::instance();
  env.downloadedModelPath = [](const QString& id) -> std::optional<QString> {
    const auto m = LocalModelManager::instance().getDownloadedModel(id);
    if (m && m->filePath) return m->filePath;
    return std::nullopt;
  };
  env.downloadedModelForPath = [](const QString& path, ModelFormat format) -> std::optional<DownloadedModelInfo> {
    for (const auto& m : LocalModelManager::instance().downloadedModels()) {
      // Paths are compared as exact text, so the caller must pass the path as the record holds it.
      // recordFormat comes from the record, while the backend is chosen for the format the caller
      // asked about.
      if (m.filePath != path) continue;
      DownloadedModelInfo info;
      info.id = m.id;
      info.filePath = *m.filePath;
      info.recordFormat = m.effectiveFormat();
      info.backend = m.backendForFormat(format);
      info.supportsVision = m.supportsVision;
      info.supportsAudio = m.supportsAudio;
      return info;
    }
    return std::nullopt;
  };
  // A clean-up of the download cache must leave the files being written right now.
  env.runningDownloadFiles = [] { return DownloadEngine::runningPartFiles(); };
  env.markHasMtpDrafter = [](const QString& path) {
    auto& mgr = LocalModelManager::instance();
    for (const auto& m : mgr.downloadedModels()) {
      // Returns straight after the call, since markMtpSupported replaces the entry in the list
      // being walked.
      if (m.filePath == path) return mgr.markMtpSupported(m.id);
    }
  };
}

}  // namespace corvelle::app

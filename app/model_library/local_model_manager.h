#pragma once

#include "model_library/download_engine.h"
#include "model_library/download_speed_tracker.h"
#include "model_library/local_model.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

struct SpecDecodePair;

// Free space below 1.1 × what a download needs.
class InsufficientStorageException : public std::runtime_error {
 public:
  InsufficientStorageException(qint64 required, qint64 available);
  qint64 requiredBytes;
  qint64 availableBytes;
  QString message() const;
};

// The one owner of the on-device model library: the catalogue, the models on disk, the
// downloads and their listeners. UI thread only.
class LocalModelManager {
 public:
  static LocalModelManager& instance();

  using ProgressListener = std::function<void(const QString& id, int percent, DownloadTaskStatus status)>;
  using SpeedListener = std::function<void(const QString& id, double bytesPerSec, std::optional<qint64> etaSec)>;

  // Builds the catalogue, reads the device memory and the downloaded list. Concurrent calls
  // share one run; a failed run is retried by the next call.
  QCoro::Task<> initialize();
  bool isInitialized() const { return _initialized; }

  // {root}/models, created when missing; the root is stored once ("models_root").
  QString getModelsDirectory();
  static QString chooseModelsRoot(const QString& documents, const std::optional<QString>& stored);
  QString modelFilePath(const LocalModel& model, ModelFormat format);

  const QList<LocalModel>& availableModelsList() const { return _availableModels; }
  const QList<LocalModel>& allModels() const { return _allModels; }
  const QList<LocalModel>& downloadedModels() const { return _downloadedModels; }
  std::optional<LocalModel> getDownloadedModel(const QString& id) const;
  std::optional<LocalModel> catalogueEntry(const QString& id) const;
  QList<LocalModel> downloadedTextModels() const;
  QList<LocalModel> getImageModels();
  // Catalogue text models not yet downloaded in their main format that can run here.
  QList<LocalModel> getAvailableModels() const;
  static bool isModelRunnable(const LocalModel& model, qint64 memoryMB, const QSet<ModelFormat>& runtimeFormats);
  QSet<QString> getRecommendedModelIds() const;
  qint64 getTotalStorageUsed() const;

  // Starts a download; throws std::runtime_error (no URL) or InsufficientStorageException.
  QCoro::Task<std::optional<QString>> downloadModel(LocalModel model, std::optional<ModelFormat> format = std::nullopt,
                                                    bool wifiOnly = false);
  void cancelDownload(const QString& taskId);
  void pauseDownload(const QString& taskId);
  std::optional<QString> resumeDownload(const QString& taskId);
  QCoro::Task<std::optional<QString>> retryDownload(QString taskId);
  QCoro::Task<std::optional<QString>> downloadDraftModel(SpecDecodePair pair);
  // Deletes the files and the record; throws on a file-system error.
  void deleteModel(const LocalModel& model);
  void markMtpSupported(const QString& modelId);

  // An image model's text-encoder merge list (catalogue "mergesUrl"), fetched beside its file
  // when no usable one lies there; none when it is there or the model needs none, else why not.
  QCoro::Task<std::optional<QString>> ensureMergeList(LocalModel model);
  // How long ensureMergeList waits for the list.
  int mergeListDeadlineMs = 60000;

  std::optional<QString> resolveMmprojPath(const LocalModel& model);
  static QString mmprojFileNameForUrl(const QString& url);
  static QString mmprojFileNameForModel(const LocalModel& model);

  // A finished file passes when it exists, a ".gguf" starts with "GGUF", and it holds at
  // least half the expected size (the transfer itself already checked the exact length).
  static bool verifyDownloadedFile(qint64 expectedSize, const QString& path);
  static bool hasGgufMagic(const QString& path);
  static bool isGgufPath(const QString& path);

  // Listeners of the screens.
  ProgressListener onDownloadUpdate;
  SpeedListener onDownloadSpeed;
  // The projector hook: a projector that arrives after a model was loaded joins it.
  std::function<void(const QString& modelId, const QString& path)> onMmprojDownloaded;
  QHash<QString, QString> lastDownloadErrors;
  QHash<QString, QString> lastDownloadErrorUrls;
  qint64 deviceMemoryMB = 0;

  // Seams: free bytes of the models' volume (0 = unknown) and the runtime formats.
  std::function<qint64()> freeStorageBytes;
  std::function<QSet<ModelFormat>()> runtimeFormats;

  // Applies one background update at a time; updates that arrive meanwhile are held (one
  // per task) and every held update is applied even when applying another one throws.
  QCoro::Task<> updateDownloadProgress(QString taskId, int percent, DownloadTaskStatus status);
  // What applies one update (tests replace it).
  std::function<QCoro::Task<>(QString, int, DownloadTaskStatus)> applyUpdate;

  // Points the inference core's downloaded-model lookups at this library.
  void installInferenceHooks();
  // The text kept for a failed download from its status and error.
  static QString failureText(int httpStatus, const QString& error, const QString& url);

  void resetForTesting();

 private:
  LocalModelManager();
  QCoro::Task<> runInitialize();
  void loadDownloadedModels();
  // Loads the stored list before a change to it (keeping models added meanwhile); false
  // when it cannot be read.
  bool ensureDownloadedModelsLoaded();
  // Refused (false) until the stored list was read; its unreadable elements are written back.
  bool saveDownloadedModels();
  void replaceEntry(const QString& id, const LocalModelChanges& changes, bool clearTask = false);
  QCoro::Task<> processDownloadUpdate(QString taskId, int percent, DownloadTaskStatus status);
  QCoro::Task<> performDirectDownload(LocalModel model, QString taskId, QString finalPath, QString url);
  QCoro::Task<> fetchProjector(LocalModel model);
  struct MergeListFetch {
    DownloadResult::Outcome outcome = DownloadResult::Outcome::Complete;
    QString error;  // why a failed fetch failed
  };
  std::optional<QString> mergeListUrl(const LocalModel& model) const;
  QCoro::Task<MergeListFetch> fetchMergeList(QString url, QString target, std::shared_ptr<DownloadControl> control);
  QCoro::Task<std::optional<QString>> downloadModelMlx(LocalModel model, QString repo);
  QCoro::Task<bool> handleDownloadComplete(LocalModel model, QString taskId, QString actualPath);
  void disableWakelockIfNoActiveDownloads();
  DownloadRequest baseRequest(const QString& url, const QString& target) const;

  QList<LocalModel> _availableModels;
  QList<LocalModel> _allModels;
  QList<LocalModel> _downloadedModels;
  // Stored elements that could not be read: (was text, its text), kept in the list.
  QList<QPair<bool, QString>> _unreadableDownloaded;
  bool _downloadedLoaded = false;
  bool _initialized = false;
  bool _initializing = false;
  std::shared_ptr<std::optional<std::exception_ptr>> _initResult;
  QHash<QString, std::shared_ptr<DownloadControl>> _controls;
  QHash<QString, DownloadSpeedTracker> _speedTrackers;
  bool _updateBusy = false;
  QList<std::tuple<QString, int, DownloadTaskStatus>> _heldUpdates;
  bool _backupExclusionRequested = false;
};

}  // namespace corvelle::app

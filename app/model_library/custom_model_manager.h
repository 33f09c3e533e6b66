#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// One imported model file.
struct GGUFMetadata {
  QString fileName;
  QString filePath;
  qint64 sizeBytes = 0;
  QString quantization;
  QDateTime addedAt;

  QString sizeFormatted() const;
};

// The name an imported file's model goes by: its own `general.name`, else the file's name
// without its extension. Reads the file's header.
QString importedModelName(const GGUFMetadata& model);

struct ValidationResult {
  bool isValid = false;
  std::optional<QString> errorMessage;
};

// The checks a GGUF file passes before it is accepted, in a fixed order.
class GGUFValidator {
 public:
  static ValidationResult validate(const QString& path);
  static std::optional<GGUFMetadata> extractMetadata(const QString& path);
  // The machine's memory in bytes; none when unknown. Tests replace the source.
  static std::optional<qint64> deviceMaxFileSizeBytes();
  static std::function<qint64()> totalMemoryMB;
};

// A free file name in a folder: "model.gguf", then "model (2).gguf", "model (3).gguf"…
QString uniqueImportName(const QString& fileName, const std::function<bool(const QString&)>& exists);
// Paths under a cache or temporary folder.
bool isVolatileImportPath(const QString& path);
// The file name an imported URL is saved under: the URL's last path segment reduced to a
// safe base name (no folders, no "..", no leading dot) that ends in ".gguf".
QString importFileNameForUrl(const QString& url);

// The models a person brought in: picked files and downloaded URLs. UI thread only.
class CustomModelManager {
 public:
  static CustomModelManager& instance();

  void initialize();
  const QList<GGUFMetadata>& customModels() const { return _customModels; }
  QString getCustomModelsDirectory() const;

  // Registers a picked file. A file in a temporary folder is copied into app storage (on a
  // thread of its own, after checking the free space, reporting bytes copied of the total);
  // the person's picked file itself is never deleted. False when it was not added:
  // lastImportFailure() then says why when the reason is not the file itself.
  QCoro::Task<bool> addCustomModel(QString path, std::function<void(qint64 copied, qint64 total)> onProgress = {});
  const std::optional<QString>& lastImportFailure() const { return _lastImportFailure; }
  // The free bytes of a folder's disk; tests replace the source.
  static std::function<qint64(const QString& folder)> freeBytes;
  bool removeCustomModel(const QString& filePath);
  qint64 getTotalStorageUsed() const;

  // Starts the download of a URL into the imported-models folder; the task id, or none.
  // The finished file is validated and registered before the completion is reported.
  QCoro::Task<std::optional<QString>> downloadModelFromUrlBackground(QString url, QString fileName);
  void cancelUrlDownload(const QString& fileName);
  std::optional<QString> getDownloadUrl(const QString& fileName) const;
  QCoro::Task<bool> handleDownloadComplete(QString taskId, QString fileName);

  static QHash<QString, QString> extractModelDetails(const QString& fileName);
  // Why an "mlx://" import cannot be used on this machine (no MLX engine runs here); none
  // when it can.
  static std::optional<QString> mlxImportRefusal();
  // Tests: whether an MLX engine runs here (none: ask the MLX runtime).
  static std::optional<bool> mlxRunsHereForTesting;

  std::optional<QString> getHuggingFaceToken() const;
  void saveHuggingFaceToken(const QString& token);
  void deleteHuggingFaceToken();
  bool hasHuggingFaceToken() const;

  static bool hasAcceptedTerms();
  static void acceptTerms();

  void resetForTesting();

 private:
  CustomModelManager() = default;
  void saveModels();
  QCoro::Task<std::optional<QString>> copyIntoAppStorage(QString path, std::function<void(qint64, qint64)> onProgress);

  QList<GGUFMetadata> _customModels;
  bool _customLoaded = false;
  QStringList _unreadableCustom;  // stored records that could not be read, kept for the next save
  std::optional<QString> _lastImportFailure;
};

}  // namespace corvelle::app

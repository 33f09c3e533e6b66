#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

struct MlxValidationResult {
  bool ok = false;
  std::optional<QString> failureMessage;
  std::optional<QString> modelType;
  std::optional<QString> quantizationLabel;
  std::optional<qint64> vocabSize;
};

// Whether the MLX engine can load a model folder: config, weights, tokenizer, shards.
class MlxValidator {
 public:
  static MlxValidationResult validate(const QString& folder);
};

struct MlxDownloadResult {
  bool ok = false;
  QString folder;
  QString error;
};

// Copies a hub repository ("owner/name") into {models}/mlx/{name} through the download
// engine, file by file, then validates the folder; a failed copy leaves no folder behind.
class MlxModelDownloader {
 public:
  static QCoro::Task<MlxDownloadResult> download(QString repo, std::function<void(qint64, qint64)> onProgress);
};

}  // namespace corvelle::app

#pragma once

// The record of one on-device model: what the catalogue knows about it and the state of
// its download on this machine. Records never change; every change builds a new one with
// copyWith, which keeps a field whose argument is left out.

#include "local_inference/model_format.h"

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace corvelle::app {

enum class ModelKind : int { Text = 0, Image = 1 };

// Stored by index in a record; the order is fixed.
enum class DownloadTaskStatus : int {
  Undefined = 0,
  Enqueued = 1,
  Running = 2,
  Complete = 3,
  Failed = 4,
  Canceled = 5,
  Paused = 6
};

QString modelKindName(ModelKind kind);
QString downloadTaskStatusName(DownloadTaskStatus status);
// "GGUF", "TFLite", "MLX", "LiteRT-LM", "SD-GGUF", "PrismML".
QString modelFormatDisplayName(ModelFormat format);
// "gguf" for gguf, sdgguf and prism; the format's own word otherwise.
QString modelFileExtension(ModelFormat format);

// One further downloadable format of a model.
struct FormatVariant {
  QString url;  // a repository id for mlx, a file URL otherwise
  qint64 sizeBytes = 0;
  std::optional<QString> quantization;
  std::optional<QString> backend;

  bool operator==(const FormatVariant&) const = default;
  static FormatVariant fromJson(const nlohmann::ordered_json& j);  // throws on a bad shape
  nlohmann::ordered_json toJson() const;
};

using FormatVariants = std::vector<std::pair<ModelFormat, FormatVariant>>;
using FewShotMessage = std::vector<std::pair<QString, QString>>;

// The download-state fields copyWith may replace.
struct LocalModelChanges {
  std::optional<QString> filePath;
  std::optional<bool> isDownloaded;
  std::optional<QDateTime> downloadedAt;
  std::optional<QString> taskId;
  std::optional<int> downloadProgress;
  std::optional<DownloadTaskStatus> downloadStatus;
  std::optional<ModelFormat> selectedFormat;
  std::optional<bool> hasMtpDrafter;
};

struct LocalModel {
  QString id;
  QString name;
  QString description;
  qint64 sizeBytes = 0;
  QString quantization;
  QString downloadUrl;
  std::optional<QString> filePath;
  bool isDownloaded = false;
  std::optional<QDateTime> downloadedAt;
  QString license = QStringLiteral("Unknown");
  QString licenseUrl;
  bool requiresAttribution = false;
  std::optional<QString> taskId;
  int downloadProgress = 0;
  std::optional<DownloadTaskStatus> downloadStatus;
  QStringList capabilities;
  QStringList strengths;
  QStringList weaknesses;
  QString specialization = QStringLiteral("General Purpose");
  QString modelFamily;
  QString parameterCount;
  std::optional<qint64> contextLength;
  bool isMultimodal = false;
  bool isReasoningModel = false;
  QStringList supportedTasks = {QStringLiteral("Chat")};
  QString bestFor;
  std::optional<QString> huggingFaceUrl;
  bool desktopOnly = false;
  int releaseYear = 0;
  ModelFormat modelFormat = ModelFormat::Gguf;
  FormatVariants formatVariants;
  std::optional<QString> modelFamilyId;
  std::optional<QString> moeArch;  // catalogue data only, never stored
  // An image model's text-encoder merge list, when its file carries none (a hub path or
  // address); catalogue data only, never stored.
  std::optional<QString> mergesUrl;
  std::optional<ModelFormat> selectedFormat;
  bool supportsVision = false;
  bool supportsAudio = false;
  std::optional<QString> mmprojUrl;
  std::optional<qint64> mmprojSizeBytes;
  bool supportsMtp = false;
  bool requiresHfTerms = false;
  std::optional<QString> hfTermsUrl;
  std::optional<bool> hasMtpDrafter;
  std::optional<QString> defaultSystemPrompt;
  std::vector<FewShotMessage> defaultFewShotMessages;
  std::vector<std::pair<QString, double>> defaultInferenceParams;
  bool isFirstParty = false;
  ModelKind kind = ModelKind::Text;
  std::optional<QString> primaryBackend;
  std::optional<qint64> minRamMB;

  bool operator==(const LocalModel&) const = default;

  // Throws std::runtime_error when a required key is missing or any key has the wrong
  // type; unknown enum names and a bad status never fail.
  static LocalModel fromJson(const nlohmann::ordered_json& j);
  // All keys but moeArch, in declaration order, null for an absent value.
  nlohmann::ordered_json toJson() const;

  LocalModel copyWith(const LocalModelChanges& changes) const;

  const FormatVariant* variant(ModelFormat format) const;
  std::optional<qint64> sizeForFormat(ModelFormat format) const;
  std::optional<QString> backendForFormat(ModelFormat format) const;
  std::optional<QString> urlForFormat(ModelFormat format) const;
  QString quantizationForFormat(ModelFormat format) const;
  // The main format first, then the variants' formats in their order.
  QList<ModelFormat> availableFormats() const;
  // The format a download chose, else the main one.
  ModelFormat effectiveFormat() const { return selectedFormat.value_or(modelFormat); }
  QString sizeFormatted() const;
};

// "x KB" below 1 MiB (one decimal), "x.xx GB" from 1 GiB, else "x.x MB".
QString formatByteSize(qint64 bytes);

// ISO-8601 local time with milliseconds, as records store it.
QString isoLocalDateTime(const QDateTime& t);

}  // namespace corvelle::app

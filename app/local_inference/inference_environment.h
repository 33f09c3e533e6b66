#pragma once

// What the local inference core reads from subsystems that arrive with later work: the
// device profile, the downloaded-model list, the online server address, the cloud
// provider switch and connectivity. Each is a replaceable function with a working
// default for this machine; the owning subsystem installs its own when it lands.

#include "local_inference/model_format.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

// The device facts the engines are configured from (the detected device capabilities by
// default); the rules are the device capabilities' own.
struct DeviceProfile {
  qint64 totalMemoryMB = 0;
  qint64 availableMemoryMB = 0;
  qint64 cpuCores = 0;          // logical processors of the machine
  qint64 performanceCores = 0;  // the performance CPUs of a hybrid processor; 0 when not known
  QString gpuAcceleration = QStringLiteral("CPU");

  // 16384 from 64,000 MB, 8192 from 16,000 MB, 4096 from 8,000 MB, else 2048.
  qint64 recommendedContextSize() const;
  // The performance cores when known, else ceil(2 × cores / 3) within 4..12.
  qint64 recommendedThreads() const;
  // 99 with Metal, OpenCL or Vulkan acceleration, else 0.
  qint64 gpuLayersForModel(const QString& modelName) const;
};

// A downloaded catalogue model, as far as loading needs it.
struct DownloadedModelInfo {
  QString id;
  QString filePath;
  std::optional<ModelFormat> recordFormat;  // selected format, else the main one
  std::optional<QString> backend;           // the back end for the load format
  bool supportsVision = false;
  bool supportsAudio = false;
};

struct InferenceEnvironment {
  // This machine's profile, from the one shared device detection.
  std::function<DeviceProfile()> deviceProfile;
  // The base address of the active online server; empty for none.
  std::function<QString()> ollamaHost;
  // Makes a provider the active cloud provider; throws for an unknown id.
  std::function<void(const QString& providerId)> setActiveCloudProvider;
  // The downloaded model whose file path equals the path (format-aware backend lookup).
  std::function<std::optional<DownloadedModelInfo>(const QString& path, ModelFormat format)> downloadedModelForPath;
  // The file of a downloaded catalogue model, by id.
  std::function<std::optional<QString>(const QString& modelId)> downloadedModelPath;
  // Records that the model at the path carries a built-in drafter.
  std::function<void(const QString& path)> markHasMtpDrafter;
  // Whether the machine has a network connection.
  std::function<bool()> isConnected;
  // The folder model files download into: "models" under the stored "models_root", or
  // under the documents folder when none is stored.
  std::function<QString()> modelsDirectory;
  // The partial files (".part") of the downloads that are running now; the downloader
  // writes into them, so nothing may delete them.
  std::function<QStringList()> runningDownloadFiles;

  static InferenceEnvironment& instance();
  // Puts every function back to its default.
  void reset();
};

}  // namespace corvelle::app

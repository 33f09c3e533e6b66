#pragma once

// What kind of machine the app runs on, and the settings local models take from it.

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvelle::app {

class DeviceProbe;

struct DeviceCapabilities {
  qint64 totalMemoryMB = 4000;
  qint64 availableMemoryMB = 2400;
  qint64 cpuCores = 4;
  qint64 performanceCores = 0;
  QString deviceModel = QStringLiteral("Unknown");
  // Above 0 only on a phone; model scoring reads it so.
  qint64 androidSdkVersion = 0;
  bool isHighEndDevice = false;
  bool isMidRangeDevice = true;
  bool isLowEndDevice = false;
  QString gpuName = QStringLiteral("Unknown");
  QString gpuAcceleration = QStringLiteral("CPU");
  QString osVersion;
  QString architecture;
  qint64 storageFreeMB = 0;
  bool isUnifiedMemory = false;
  qint64 gpuCores = 0;
  qint64 vramMB = 0;

  // The record used when detection fails: a modest machine.
  static DeviceCapabilities fallback() { return {}; }

  qint64 getRecommendedContextSize() const;
  qint64 getRecommendedThreads() const;
  qint64 getGpuLayersForModel(const QString& modelName = QString()) const;
  bool canRunLocalLLM() const;
  QString recommendedModelSize() const;  // "large", "medium" or "small"
  QString performanceTier() const;
  nlohmann::ordered_json toJson() const;
  // The plain-text device report a person copies for a support request: one fact a line,
  // each ending in a line feed, numbers with a point whatever the language.
  QString toCopyableText() const;

  // The tier rules, shared with callers that hold only some of the facts.
  static qint64 contextSizeFor(qint64 totalMemoryMB);
  static qint64 threadsFor(qint64 performanceCores, qint64 cpuCores);
  static qint64 gpuLayersFor(const QString& gpuAcceleration);
  static bool isHighEnd(const QString& machineArchitecture, const QString& deviceModel, qint64 totalMemoryMB);
};

// Detects the machine once and hands every caller the same record.
class DeviceCapabilityDetector {
 public:
  explicit DeviceCapabilityDetector(std::function<std::unique_ptr<DeviceProbe>()> makeProbe);
  ~DeviceCapabilityDetector();

  // The process-wide detector over the machine's own files.
  static DeviceCapabilityDetector& instance();

  // The cached record, detecting on first use; the fallback record when detection fails.
  const DeviceCapabilities& detect();
  // Memory free right now is not measured here: 0, which callers read as not known.
  static qint64 currentAvailableMemoryMB() { return 0; }

  // Builds the record from one probe; throws only when the probe itself throws.
  static DeviceCapabilities detectWith(const DeviceProbe& probe);

 private:
  std::function<std::unique_ptr<DeviceProbe>()> _makeProbe;
  std::once_flag _once;
  DeviceCapabilities _cached;
};

}  // namespace corvelle::app

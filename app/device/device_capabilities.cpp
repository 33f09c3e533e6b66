/*
 * Builds a record of the machine's memory, processors, graphics and system, and derives from it
 * the settings for running local models. DeviceCapabilityDetector::detect() obtains a probe, has
 * detectWith() turn its readings into a record and keeps that record for the process; missing
 * readings take fallback values. The static functions hold the rules on plain numbers and strings,
 * and the member functions apply them to a record's fields. toJson() writes readings and derived
 * values together.
 */
#include "device/device_capabilities.h"

#include "device/device_probe.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace corvelle::app {

// Bounds are inclusive and tested from the largest down, so the order matters: 16000 MB gives
// 8192, 15999 gives 4096.
qint64 DeviceCapabilities::contextSizeFor(qint64 totalMemoryMB) {
  if (totalMemoryMB >= 64000) return 16384;
  if (totalMemoryMB >= 16000) return 8192;
  if (totalMemoryMB >= 8000) return 4096;
  return 2048;
}

// A known performance core count is used as it is. Otherwise two thirds of the CPUs, rounded up by
// the + 2, are held between 4 and 12: 8 CPUs give 18 / 3 = 6, 4 give 3 and are raised to 4, 20
// give 14 and are cut to 12.
qint64 DeviceCapabilities::threadsFor(qint64 performanceCores, qint64 cpuCores) {
  if (performanceCores > 0) return performanceCores;
  const qint64 twoThirds = (2 * std::max<qint64>(cpuCores, 0) + 2) / 3;
  return std::clamp<qint64>(twoThirds, 4, 12);
}

// The comparison is exact and case-sensitive; other names, "CPU" among them, get 0 layers.
qint64 DeviceCapabilities::gpuLayersFor(const QString& gpuAcceleration) {
  return gpuAcceleration == QLatin1String("Metal") || gpuAcceleration == QLatin1String("OpenCL") ||
                 gpuAcceleration == QLatin1String("Vulkan")
             ? 99
             : 0;
}

// One condition is enough: an arm64 machine with 2000 MB still counts as high-end.
bool DeviceCapabilities::isHighEnd(const QString& machineArchitecture, const QString& deviceModel,
                                   qint64 totalMemoryMB) {
  // Every Mac model name holds "mac"; the finer names add nothing.
  return machineArchitecture == QLatin1String("arm64") || deviceModel.toLower().contains(QLatin1String("mac")) ||
         totalMemoryMB >= 8000;
}

qint64 DeviceCapabilities::getRecommendedContextSize() const { return contextSizeFor(totalMemoryMB); }

qint64 DeviceCapabilities::getRecommendedThreads() const { return threadsFor(performanceCores, cpuCores); }

// The model argument is ignored, so the answer depends on the acceleration alone.
qint64 DeviceCapabilities::getGpuLayersForModel(const QString&) const { return gpuLayersFor(gpuAcceleration); }

// Both limits must hold, independently of the tier: an arm64 machine with 2 CPUs is rated "large"
// but fails here.
bool DeviceCapabilities::canRunLocalLLM() const { return totalMemoryMB >= 3000 && cpuCores >= 4; }

QString DeviceCapabilities::recommendedModelSize() const {
  if (isHighEndDevice) return QStringLiteral("large");
  if (isMidRangeDevice) return QStringLiteral("medium");
  return QStringLiteral("small");
}

QString DeviceCapabilities::performanceTier() const {
  if (isHighEndDevice) return QStringLiteral("High-End (Optimal for all models)");
  if (isMidRangeDevice) return QStringLiteral("Mid-Range (Good for small-medium models)");
  // Not reached for records from detectWith, which sets either the high-end or the mid-range flag.
  return QStringLiteral("Unknown");
}

// Keys keep the order they are inserted in. The recommendations are computed on each call, so they
// follow the current field values.
nlohmann::ordered_json DeviceCapabilities::toJson() const {
  nlohmann::ordered_json j;
  j["totalMemoryMB"] = totalMemoryMB;
  j["availableMemoryMB"] = availableMemoryMB;
  j["cpuCores"] = cpuCores;
  j["performanceCores"] = performanceCores;
  j["deviceModel"] = deviceModel.toStdString();
  j["androidSdkVersion"] = androidSdkVersion;
  j["isHighEndDevice"] = isHighEndDevice;
  j["isMidRangeDevice"] = isMidRangeDevice;
  j["isLowEndDevice"] = isLowEndDevice;
  j["recommendedContextSize"] = getRecommendedContextSize();
  j["recommendedThreads"] = getRecommendedThreads();
  j["recommendedGpuLayers"] = getGpuLayersForModel();
  j["recommendedModelSize"] = recommendedModelSize().toStdString();
  j["canRunLocalLLM"] = canRunLocalLLM();
  j["performanceTier"] = performanceTier().toStdString();
  j["gpuName"] = gpuName.toStdString();
  j["gpuAcceleration"] = gpuAcceleration.toStdString();
  j["osVersion"] = osVersion.toStdString();
  j["architecture"] = architecture.toStdString();
  j["storageFreeMB"] = storageFreeMB;
  j["isUnifiedMemory"] = isUnifiedMemory;
  j["gpuCores"] = gpuCores;
  j["vramMB"] = vramMB;
  return j;
}

DeviceCapabilities DeviceCapabilityDetector::detectWith(const DeviceProbe& probe) {
  const DeviceCapabilities fallback = DeviceCapabilities::fallback();
  DeviceCapabilities c;
  const QString arch = probe.cpuArchitecture();
  if (const auto bytes = probe.totalMemoryBytes()) {
    c.totalMemoryMB = *bytes / 1048576;
    // Available memory is estimated as 70% of the total, not measured: 16384 MB gives 11469.
    c.availableMemoryMB = std::llround(double(c.totalMemoryMB) * 0.7);
  } else {
    c.totalMemoryMB = fallback.totalMemoryMB;
    c.availableMemoryMB = fallback.availableMemoryMB;
  }
  c.cpuCores = probe.logicalProcessors().value_or(fallback.cpuCores);
  // A list naming more CPUs than are online is damaged.
  const qint64 performance = probe.performanceProcessors();
  // Zero makes threadsFor estimate instead: 12 listed on 8 CPUs becomes 0, which leads to 6
  // threads.
  c.performanceCores = performance <= c.cpuCores ? performance : 0;
  const QString product = probe.productName();
  c.deviceModel = product.isEmpty() ? fallback.deviceModel : product;
  c.androidSdkVersion = 0;
  // Needs the model and memory set above.
  c.isHighEndDevice = DeviceCapabilities::isHighEnd(arch, c.deviceModel, c.totalMemoryMB);
  c.isMidRangeDevice = !c.isHighEndDevice;
  c.isLowEndDevice = false;
  const QString gpu = probe.gpuName();
  c.gpuName = gpu.isEmpty() ? fallback.gpuName : gpu;
  c.gpuAcceleration = probe.engineHasVulkan() ? QStringLiteral("Vulkan") : QStringLiteral("CPU");
  // Line breaks and repeated spaces are folded before the cut to 64 characters, so the text stays
  // on one line.
  const QString kernel = probe.kernelVersion().simplified().left(64);
  c.osVersion = kernel.isEmpty() ? QStringLiteral("Linux") : QStringLiteral("Linux ") + kernel;
  if (arch == QLatin1String("arm64"))
    c.architecture = QStringLiteral("ARM64");
  else
    c.architecture = arch.left(32);
  c.storageFreeMB = probe.freeStorageMB();
  c.isUnifiedMemory = arch == QLatin1String("arm64");
  c.gpuCores = 0;
  c.vramMB = probe.vramMB();
  return c;
}

// An empty function is accepted; detect() then uses the fallback record.
DeviceCapabilityDetector::DeviceCapabilityDetector(std::function<std::unique_ptr<DeviceProbe>()> makeProbe)
    : _makeProbe(std::move(makeProbe)) {}

DeviceCapabilityDetector::~DeviceCapabilityDetector() = default;

DeviceCapabilityDetector& DeviceCapabilityDetector::instance() {
  static DeviceCapabilityDetector detector([] { return std::make_unique<DeviceProbe>(); });
  return detector;
}

const DeviceCapabilities& DeviceCapabilityDetector::detect() {
  // The first detection stands for the whole process, the fallback record included.
  std::call_once(_once, [this] {
    // Caught inside the callback because an exception leaving it would not count as the one call,
    // and the next detect() would probe again. Concurrent callers wait for the first to finish and
    // then share the same record.
    try {
      const std::unique_ptr<DeviceProbe> probe = _makeProbe ? _makeProbe() : nullptr;
      _cached = probe ? detectWith(*probe) : DeviceCapabilities::fallback();
    } catch (const std::exception&) {
      _cached = DeviceCapabilities::fallback();
    }
  });
  return _cached;
}

}  // namespace corvelle::app

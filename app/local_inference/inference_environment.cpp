#include "local_inference/inference_environment.h"

#include "platform/app_paths.h"
#include "platform/preferences.h"

#include "packages/shared/cpu_topology.h"

#include <QNetworkInterface>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace corvelle::app {

namespace {

DeviceProfile machineProfile() {
  DeviceProfile p;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) p.totalMemoryMB = qint64(pages) * pageSize / 1048576;
  p.availableMemoryMB = qint64(std::llround(double(p.totalMemoryMB) * 0.7));
  // Only the cores the process may run on count, and one engine thread per physical core.
  const engine::CpuCounts cpus = engine::thisMachine();
  p.cpuCores = cpus.usable;
  p.performanceCores = cpus.physical;
  p.gpuAcceleration = QStringLiteral("CPU");
  return p;
}

bool anyInterfaceUp() {
  for (const auto& iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
        !flags.testFlag(QNetworkInterface::IsLoopBack)) {
      return true;
    }
  }
  return false;
}

}  // namespace

qint64 DeviceProfile::recommendedContextSize() const {
  if (totalMemoryMB > 63999) return 16384;
  if (totalMemoryMB > 15999) return 8192;
  if (totalMemoryMB < 8000) return 2048;
  return 4096;
}

qint64 DeviceProfile::recommendedThreads() const {
  if (performanceCores > 0) return performanceCores;
  const qint64 t = (2 * cpuCores + 2) / 3;
  return std::clamp<qint64>(t, 4, 12);
}

qint64 DeviceProfile::gpuLayersForModel(const QString&) const {
  return gpuAcceleration == QLatin1String("Metal") || gpuAcceleration == QLatin1String("OpenCL") ||
                 gpuAcceleration == QLatin1String("Vulkan")
             ? 99
             : 0;
}

InferenceEnvironment& InferenceEnvironment::instance() {
  static InferenceEnvironment env = [] {
    InferenceEnvironment e;
    e.reset();
    return e;
  }();
  return env;
}

void InferenceEnvironment::reset() {
  deviceProfile = [] {
    static const DeviceProfile profile = machineProfile();
    return profile;
  };
  ollamaHost = [] { return QString(); };
  setActiveCloudProvider = [](const QString&) {};
  downloadedModelForPath = [](const QString&, ModelFormat) { return std::optional<DownloadedModelInfo>(); };
  downloadedModelPath = [](const QString&) { return std::optional<QString>(); };
  markHasMtpDrafter = [](const QString&) {};
  isConnected = [] { return anyInterfaceUp(); };
  modelsDirectory = [] {
    const QString root = platform::Preferences::instance().getString(QStringLiteral("models_root")).value_or(QString());
    return (root.isEmpty() ? platform::AppPaths::documentsDir() : root) + QStringLiteral("/models");
  };
  runningDownloadFiles = [] { return QStringList(); };
}

}  // namespace corvelle::app

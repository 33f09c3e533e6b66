#include "local_inference/inference_environment.h"

#include "device/device_capabilities.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <QNetworkInterface>

namespace corvelle::app {

namespace {

DeviceProfile machineProfile() {
  const DeviceCapabilities& c = DeviceCapabilityDetector::instance().detect();
  DeviceProfile p;
  p.totalMemoryMB = c.totalMemoryMB;
  p.availableMemoryMB = c.availableMemoryMB;
  p.cpuCores = c.cpuCores;
  p.performanceCores = c.performanceCores;
  p.gpuAcceleration = c.gpuAcceleration;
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

qint64 DeviceProfile::recommendedContextSize() const { return DeviceCapabilities::contextSizeFor(totalMemoryMB); }

qint64 DeviceProfile::recommendedThreads() const { return DeviceCapabilities::threadsFor(performanceCores, cpuCores); }

qint64 DeviceProfile::gpuLayersForModel(const QString&) const {
  return DeviceCapabilities::gpuLayersFor(gpuAcceleration);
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
  deviceProfile = [] { return machineProfile(); };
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

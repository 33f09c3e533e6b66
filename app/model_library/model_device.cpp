#include "model_library/model_device.h"

#include "device/device_capabilities.h"
#include "local_inference/inference_environment.h"

#include <QSysInfo>

namespace corvelle::app {

ModelDevice currentModelDevice() {
  const DeviceCapabilities& caps = DeviceCapabilityDetector::instance().detect();
  ModelDevice d;
  d.totalMemoryMB = caps.totalMemoryMB;
  d.cpuCores = caps.cpuCores;
  d.gpuAcceleration = caps.gpuAcceleration;
  // The inference core's profile is the detected one unless something installed its own.
  const auto& env = InferenceEnvironment::instance();
  if (env.deviceProfile) {
    const DeviceProfile p = env.deviceProfile();
    d.totalMemoryMB = p.totalMemoryMB;
    d.cpuCores = p.cpuCores;
    d.gpuAcceleration = p.gpuAcceleration;
  }
  d.architecture = QSysInfo::currentCpuArchitecture();
  d.isHighEndDevice = DeviceCapabilities::isHighEnd(d.architecture, caps.deviceModel, d.totalMemoryMB);
  d.isMidRangeDevice = !d.isHighEndDevice;
  d.isUnifiedMemory = caps.isUnifiedMemory;
  d.androidSdkVersion = int(caps.androidSdkVersion);
  return d;
}

}  // namespace corvelle::app

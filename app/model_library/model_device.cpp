#include "model_library/model_device.h"

#include "local_inference/inference_environment.h"

#include <QSysInfo>

namespace corvelle::app {

ModelDevice currentModelDevice() {
  ModelDevice d;
  const auto& env = InferenceEnvironment::instance();
  if (env.deviceProfile) {
    const DeviceProfile p = env.deviceProfile();
    d.totalMemoryMB = p.totalMemoryMB;
    d.cpuCores = p.cpuCores;
    d.gpuAcceleration = p.gpuAcceleration;
  }
  d.architecture = QSysInfo::currentCpuArchitecture();
  d.isHighEndDevice = d.architecture == QLatin1String("arm64") || d.totalMemoryMB >= 8000;
  d.isMidRangeDevice = !d.isHighEndDevice;
  return d;
}

}  // namespace corvelle::app

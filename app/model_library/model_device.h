#pragma once

#include <QString>

namespace corvelle::app {

// The facts about this machine that model fit and recommendations read: real memory and
// cores from the inference core's device profile, the processor architecture from the OS.
struct ModelDevice {
  qint64 totalMemoryMB = 0;
  qint64 cpuCores = 0;
  bool isHighEndDevice = false;
  bool isMidRangeDevice = false;
  QString architecture;  // e.g. "x86_64", "arm64"
  QString gpuAcceleration = QStringLiteral("CPU");
  bool isUnifiedMemory = false;
  int androidSdkVersion = 0;
};

// From the shared device detection: high-end from 8000 MB of memory, on arm64 or on a Mac
// board; mid-range otherwise.
ModelDevice currentModelDevice();

}  // namespace corvelle::app

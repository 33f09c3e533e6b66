#pragma once

#include "benchmarks/benchmark_config.h"
#include "device/device_capabilities.h"

#include <QCoroAsyncGenerator>

namespace corvelle::app {

// A run over one target (a local model, a server, the cloud provider). The stream does its
// work only while it is listened to and ends with BenchmarkComplete, BenchmarkError or
// BenchmarkCancelled. UI thread.
class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner() = default;
  virtual QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities device) = 0;
  // Asks the running stream to end with BenchmarkCancelled at its next check.
  virtual void cancel() = 0;
};

}  // namespace corvelle::app

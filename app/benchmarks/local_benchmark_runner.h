#pragma once

#include "benchmarks/benchmark_runner.h"
#include "model_library/local_model.h"

#include <QCoroTask>

namespace corvelle::app {

class LocalInference;

// Measures a downloaded model through the app's LocalInference, holding its generation
// queue for the whole run. The model stays loaded afterwards for the quality pass.
class LocalBenchmarkRunner : public BenchmarkRunner {
 public:
  LocalBenchmarkRunner(LocalModel model, LocalInference& inference);
  QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities device) override;
  void cancel() override { _cancelled = true; }
  // Loads again what LocalInference held before the run; nothing when it held nothing.
  QCoro::Task<> restorePreviousModel();

 private:
  LocalModel _model;
  LocalInference& _inference;
  bool _cancelled = false;
};

}  // namespace corvelle::app

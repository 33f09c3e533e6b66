// Placeholder runners: each run ends at once with an error until the real runners land.
#include "benchmarks/benchmark_quality_runner.h"
#include "benchmarks/local_benchmark_runner.h"
#include "benchmarks/server_benchmark_runners.h"

namespace corvelle::app {

namespace {
// Yields one error and then finishes, so a listener gets a proper final event instead of an empty
// stream. The run methods below are plain functions that hand back this generator, which is why
// they ignore their arguments.
QCoro::AsyncGenerator<BenchmarkProgress> notBuilt() {
  co_yield BenchmarkProgress{BenchmarkError{QStringLiteral("Not available in this build.")}};
}
}  // namespace

LocalBenchmarkRunner::LocalBenchmarkRunner(LocalModel model, LocalInference& inference)
    : _model(std::move(model)), _inference(inference) {}
QCoro::AsyncGenerator<BenchmarkProgress> LocalBenchmarkRunner::run(BenchmarkConfig, DeviceCapabilities) {
  return notBuilt();
}

OllamaBenchmarkRunner::OllamaBenchmarkRunner(QString modelName, OllamaProfile profile)
    : _modelName(std::move(modelName)), _profile(std::move(profile)) {}
// Completes without loading or unloading anything, so a caller can await it like any other task.
QCoro::Task<> LocalBenchmarkRunner::restorePreviousModel() { co_return; }

QCoro::AsyncGenerator<BenchmarkProgress> OllamaBenchmarkRunner::run(BenchmarkConfig, DeviceCapabilities) {
  return notBuilt();
}

CloudBenchmarkRunner::CloudBenchmarkRunner(CloudInference& cloudInference, std::optional<QString> modelName)
    : _cloudInference(cloudInference), _modelName(std::move(modelName)) {}
QCoro::AsyncGenerator<BenchmarkProgress> CloudBenchmarkRunner::run(BenchmarkConfig, DeviceCapabilities) {
  return notBuilt();
}

// Finishes without yielding, so a listener finds the stream at its end straight away and receives
// no progress or score.
QCoro::AsyncGenerator<QualityProgress> BenchmarkQualityRunner::run() { co_return; }

}  // namespace corvelle::app

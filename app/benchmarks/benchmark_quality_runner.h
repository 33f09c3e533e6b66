#pragma once

#include "benchmarks/benchmark_quality.h"

#include <QCoroAsyncGenerator>

namespace corvelle::app {

class LocalInference;

// Puts the quality set to whatever model LocalInference holds, one question at a time.
class BenchmarkQualityRunner {
 public:
  explicit BenchmarkQualityRunner(LocalInference& inference) : _inference(inference) {}
  // Throws before the first event when the set cannot be read.
  QCoro::AsyncGenerator<QualityProgress> run();

 private:
  LocalInference& _inference;
};

}  // namespace corvelle::app

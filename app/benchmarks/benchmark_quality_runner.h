#pragma once

#include "benchmarks/benchmark_quality.h"
#include "local_inference/generation_queue.h"

#include <QCoroAsyncGenerator>

namespace corvelle::app {

class LocalInference;

// Puts the quality set to whatever model LocalInference holds, one question at a time.
class BenchmarkQualityRunner {
 public:
  explicit BenchmarkQualityRunner(LocalInference& inference) : _inference(inference) {}
  // Throws before the first event when the set cannot be read. With `held`, the pass runs in
  // that queue turn (the measurement's own) instead of queueing for one.
  QCoro::AsyncGenerator<QualityProgress> run(std::shared_ptr<GenerationQueue::Turn> held = nullptr);

 private:
  LocalInference& _inference;
};

}  // namespace corvelle::app

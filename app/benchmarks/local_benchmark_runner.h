#pragma once

#include "app_services/cancel_token.h"
#include "benchmarks/benchmark_quality.h"
#include "benchmarks/benchmark_runner.h"
#include "local_inference/generation_queue.h"
#include "local_inference/inference_config.h"
#include "model_library/local_model.h"

#include <QCoroTask>
#include <QTimer>

#include <memory>
#include <optional>

namespace corvelle::app {

class LocalInference;

// The largest resident size of the app's process seen at its samples: one at start, one
// every 250 ms, one when read.
class _PeakRssSampler {
 public:
  static constexpr int kIntervalMs = 250;

  void start();
  void _sample();
  void cancel();
  // Stops, takes a last sample and gives the peak in MiB, halves rounded up.
  int stopAndReadMB();
  qint64 peakBytes() const { return _peakBytes; }
  // The process's resident bytes from /proc/self/statm; none when it cannot be read.
  static std::optional<qint64> residentBytes();

 private:
  qint64 _peakBytes = 0;
  std::unique_ptr<QTimer> _timer;
};

// Measures a downloaded model through the app's LocalInference, holding its generation
// queue for the whole run. The model stays loaded afterwards for the quality pass. With
// `setKeepTurnAfterRun`, the queue turn outlasts the run through the quality pass until
// `restorePreviousModel`, so a generation that queued meanwhile gets the model it asked of.
class LocalBenchmarkRunner : public BenchmarkRunner {
 public:
  LocalBenchmarkRunner(LocalModel model, LocalInference& inference);
  QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities device) override;
  void cancel() override {
    _cancelled = true;
    if (_waitCancel) _waitCancel->cancel();
  }
  // Loads again what LocalInference held before the run; nothing when it held nothing.
  // A kept queue turn is used for it and then let go.
  QCoro::Task<> restorePreviousModel();
  void setKeepTurnAfterRun(bool keep) { _keepTurn = keep; }
  // The quality set put to the measured model, in the kept turn when there is one.
  QCoro::AsyncGenerator<QualityProgress> runQualityPass();

  // True only for a gguf model with a known draft, its switch on, safe mode off and the
  // draft downloaded; false on any failure.
  static QCoro::Task<bool> _speculativeDecodingActuallyUsed(LocalModel model, DeviceCapabilities device,
                                                            ModelFormat format);

 private:
  LocalModel _model;
  LocalInference& _inference;
  bool _cancelled = false;
  // Set while the run waits for its turn of the generation queue.
  std::shared_ptr<CancelToken> _waitCancel;
  bool _keepTurn = false;
  std::shared_ptr<GenerationQueue::Turn> _keptTurn;
  // True while a run or a quality pass of this runner uses the model.
  bool _active = false;
  // What the facade held when a run first replaced it, until restored.
  std::optional<QString> _previousPath;
  std::optional<InferenceConfig> _previousConfig;
};

}  // namespace corvelle::app

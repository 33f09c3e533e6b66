#pragma once

#include "benchmarks/benchmark_result.h"

#include <QList>
#include <QString>

#include <variant>

namespace corvelle::app {

// The settings of one run, built by the caller.
struct BenchmarkConfig {
  bool isStandard = true;
  int promptTokens = 512;
  int generationTokens = 128;
  int repetitions = 3;
  bool runQuality = false;  // the caller runs the pass; the local runner keeps the model for it
};

// The events a run streams.
struct BenchmarkPhaseUpdate {
  QString phase;
  int rep = 0;
  double tokensPerSecond = 0.0;
  int tokensGenerated = 0;
};
struct BenchmarkRepComplete {
  int rep = 0;
  double promptTokensPerSecond = 0.0;
  double generationTokensPerSecond = 0.0;
  int ttftMs = 0;
};
struct BenchmarkComplete {
  BenchmarkResult result;
};
struct BenchmarkError {
  QString message;
};
struct BenchmarkCancelled {};
using BenchmarkProgress =
    std::variant<BenchmarkPhaseUpdate, BenchmarkRepComplete, BenchmarkComplete, BenchmarkError, BenchmarkCancelled>;

extern const char* const kStandardBenchmarkPrompt;
extern const char* const kBenchmarkFillerSentence;

// The filler sentence written ceil(promptTokens × 0.75 ÷ 29) times, trimmed.
QString _generateCustomPrompt(int promptTokens);
// The standard prompt for a standard run, else the filler prompt of the run's size.
QString benchmarkPrompt(const BenchmarkConfig& config);

// Sum in order divided by the count; 0.0 for none.
double benchmarkMean(const QList<double>& values);
// Population standard deviation, its root by 20 Newton rounds; 0.0 below two values.
double _stdDev(const QList<double>& values);

// A chip name from the GPU's code name, else from the device model's prefix, else "unknown".
QString normalizeChipset(const QString& gpuName, const QString& deviceModel);

}  // namespace corvelle::app

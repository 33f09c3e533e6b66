#pragma once

#include "benchmarks/benchmark_config.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace corvelle::app {

// The parts of a run that every runner shares: the phase texts, the live rate, one
// repetition's clock and the run's figures.
namespace benchmark_protocol {

// Pieces between two live updates.
inline constexpr int kUpdateEvery = 10;
// Fewer tokens than this make a repetition too short to measure.
inline constexpr int kMinValidTokens = 10;
// Caps on what a caller or a server chooses, so a run cannot be made to last for ever.
inline constexpr int kMaxRepetitions = 100;
inline constexpr int kMaxGenerationTokens = 1 << 16;

QString loadingPhase();
QString repStartPhase(int rep, int repetitions);
QString repGeneratingPhase(int rep, int repetitions);
QString noValidRepetitions();
// The text of a caught failure, as a person reads it.
QString failureText(const std::exception& error);

// The configuration with its counts held within the caps above.
BenchmarkConfig boundedConfig(BenchmarkConfig config);

// One repetition's clock: its start, and the first token's time once one came.
class RepClock {
 public:
  RepClock() { _timer.start(); }
  void markFirstToken() {
    if (!_firstMs) _firstMs = _timer.elapsed();
  }
  bool hasFirstToken() const { return _firstMs.has_value(); }
  // Whole milliseconds from the start to the first token.
  qint64 ttftMs() const { return _firstMs.value_or(0); }
  // Whole milliseconds since the first token.
  qint64 sinceFirstMs() const { return _firstMs ? _timer.elapsed() - *_firstMs : 0; }
  double decodeSeconds() const { return double(sinceFirstMs()) / 1000.0; }
  // tokens × 1000 ÷ the milliseconds since the first token; 0.0 under 1 ms.
  double liveRate(qint64 tokens) const {
    const qint64 ms = sinceFirstMs();
    return ms < 1 ? 0.0 : double(tokens) * 1000.0 / double(ms);
  }

 private:
  QElapsedTimer _timer;
  std::optional<qint64> _firstMs;
};

// The figures of the valid repetitions.
struct RunFigures {
  // Prompt speeds only of the repetitions that had one; none at all means no figure.
  QList<double> promptSpeeds;
  QList<double> generationSpeeds;
  QList<qint64> ttfts;

  bool empty() const { return generationSpeeds.isEmpty(); }
  // Speeds, deviations, ttftMs, repetitions, totalTimeMs, timestamp and id.
  void fillInto(BenchmarkResult& result, qint64 totalTimeMs) const;
};

}  // namespace benchmark_protocol

}  // namespace corvelle::app

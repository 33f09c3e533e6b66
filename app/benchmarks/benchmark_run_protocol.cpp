/*
 * Supplies the texts, limits and closing arithmetic of a run: a runner bounds its configuration
 * first, shows the phase texts as it goes, and lets fillInto turn the collected repetitions into
 * the result's figures.
 */
#include "benchmarks/benchmark_run_protocol.h"

#include "l10n/localization.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

namespace corvelle::app::benchmark_protocol {

QString loadingPhase() { return AppLocalizations::current().benchRunnerLoadingModel(); }

// rep counts from zero and is shown from one: rep 0 of 5 passes "1" and "5".
QString repStartPhase(int rep, int repetitions) {
  return AppLocalizations::current().benchRunnerRepStarting(QString::number(rep + 1), QString::number(repetitions));
}

QString repGeneratingPhase(int rep, int repetitions) {
  return AppLocalizations::current().benchRunnerRepGenerating(QString::number(rep + 1), QString::number(repetitions));
}

QString noValidRepetitions() { return AppLocalizations::current().benchRunnerNoValidReps(); }

QString failureText(const std::exception& error) {
  const QString text = QString::fromUtf8(error.what());
  return text.isEmpty() ? AppLocalizations::current().benchRunnerFailed() : text;
}

// Zero repetitions stay zero, which leaves a run without figures, while a token count of zero or
// less becomes 1.
BenchmarkConfig boundedConfig(BenchmarkConfig config) {
  config.repetitions = std::clamp(config.repetitions, 0, kMaxRepetitions);
  config.generationTokens = std::clamp(config.generationTokens, 1, kMaxGenerationTokens);
  return config;
}

// Sets only the measured fields; the caller fills in the model, device and settings. The mean
// first-token time drops its fraction: 100, 101 and 103 ms give 304 / 3 = 101.
void RunFigures::fillInto(BenchmarkResult& result, qint64 totalTimeMs) const {
  result.promptProcessingSpeed = benchmarkMean(promptSpeeds);
  result.promptSpeedStdDev = _stdDev(promptSpeeds);
  result.tokenGenerationSpeed = benchmarkMean(generationSpeeds);
  result.genSpeedStdDev = _stdDev(generationSpeeds);
  qint64 sum = 0;
  for (qint64 t : ttfts) sum += t;
  result.ttftMs = ttfts.isEmpty() ? 0 : int(sum / ttfts.size());
  // Counts the repetitions that gave a speed, which can be fewer than were asked for.
  result.repetitions = int(generationSpeeds.size());
  result.totalTimeMs = int(std::min<qint64>(totalTimeMs, std::numeric_limits<int>::max()));
  const QDateTime now = QDateTime::currentDateTime();
  result.timestamp = now;
  result.id = QString::number(now.toMSecsSinceEpoch());
}

}  // namespace corvelle::app::benchmark_protocol

#pragma once

// The forms a finished result leaves the app in: a Markdown table, the public run record and
// the values of the share card.

#include "benchmarks/benchmark_result.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

inline constexpr const char* kProvenanceVerified = "verified";
inline constexpr const char* kProvenanceCommunity = "community";

// "standard-v1" when the result's own numbers are 512, 128 and 3 valid repetitions, whatever
// preset was chosen; "custom" otherwise.
QString benchmarkPresetId(const BenchmarkResult& result);

// The runtime as the Markdown table, the card and the history chips name it; a cloud result
// is its provider's name, else "Cloud".
QString markdownRuntimeLabel(const BenchmarkResult& result);
QString cardRuntimeLabel(const BenchmarkResult& result);
QString historyRuntimeLabel(const BenchmarkResult& result);

// yyyy-MM-dd, and yyyy-MM-dd HH:mm, of the result's local time.
QString benchmarkDateText(const QDateTime& time);
QString benchmarkDateTimeText(const QDateTime& time);

// The run record, keys in the record's fixed order; `submittedAt` is turned into UTC.
nlohmann::ordered_json benchmarkRunJson(const BenchmarkResult& result, const QString& appVersion,
                                        const QString& provenance,
                                        const QDateTime& submittedAt = QDateTime::currentDateTimeUtc());
// The records of `results` in order, each "verified", as a JSON array indented by two blanks.
QString benchmarkRunsJsonArray(const QList<BenchmarkResult>& results, const QString& appVersion,
                               const QDateTime& submittedAt = QDateTime::currentDateTimeUtc());

// The one-row Markdown table with its device line, trimmed.
QString benchmarkMarkdown(const BenchmarkResult& result);

// What the share card shows, as texts; its words (title, badge, tile labels) come from the
// screen's catalogue.
struct BenchmarkCardValues {
  bool standard = false;
  QString modelName;
  QString subtitle;     // runtime · device · N GB RAM
  QString promptSpeed;  // "12.3 t/s", or "—" when nothing was measured
  QString generationSpeed;
  QString ttft;
  QString memory;                  // "1.5 GB", or "—" below 1 MB
  std::optional<QString> quality;  // "74%" when scored
  QString footer;                  // PP=… TG=… Reps=… · date
};
BenchmarkCardValues benchmarkCardValues(const BenchmarkResult& result);

// The history filters in order; whether a result passes one.
QStringList benchmarkHistoryFilters();
bool passesHistoryFilter(const BenchmarkResult& result, const QString& filter);
// Newest first; equal times keep their stored order.
QList<BenchmarkResult> newestFirst(QList<BenchmarkResult> results);

}  // namespace corvelle::app

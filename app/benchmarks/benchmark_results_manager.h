#pragma once

#include "benchmarks/benchmark_result.h"

#include <QList>
#include <QString>

namespace corvelle::app {

// The stored results: a list of JSON texts under one preferences key, oldest first. A text
// that does not read as a result is skipped when reading and written back where it stood, so
// one damaged entry neither hides the others nor stops new results from being saved. UI
// thread only; each change is one read-modify-write of the preferences file.
class BenchmarkResultsManager {
 public:
  static constexpr const char* kStoreKey = "benchmark_results";
  // Only the newest this many entries are read; older ones stay stored as they are.
  static constexpr int kMaxReadResults = 1000;
  // A longer entry is not parsed (a result is about two kilobytes).
  static constexpr int kMaxResultTextLength = 64 * 1024;

  // The readable results in stored order.
  static QList<BenchmarkResult> getResults();
  // Each returns whether the change reached the file; when not, `error` says why and the file
  // keeps what it held.
  static bool saveResult(const BenchmarkResult& result, QString* error = nullptr);
  // Removes every stored result with this id.
  static bool deleteResult(const QString& id, QString* error = nullptr);
  static bool clearAll(QString* error = nullptr);
};

}  // namespace corvelle::app

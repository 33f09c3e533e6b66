#pragma once

#include "benchmarks/benchmark_result.h"

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <functional>

namespace corvelle::app {

struct BenchmarkPublishOutcome {
  enum class Kind { published, withheld, notPublished };
  Kind kind = Kind::notPublished;
  QString message;  // the text to show
};

// Calls a callable function with its data and gives the answer's data; throws on failure
// (CloudFunctionError for the function's own errors).
using BenchmarkCallable = std::function<QCoro::Task<QVariantMap>(QString name, QVariantMap data)>;

// Sends a result to the public table through the callable function "publishBenchmarkRun".
// Holds no state; nothing is stored or retried.
class BenchmarkPublishService {
 public:
  // Without a callable it uses the linked cloud back end; with none linked every publish
  // answers "Not published: …".
  explicit BenchmarkPublishService(BenchmarkCallable callable = {});

  // The run record with provenance "community".
  nlohmann::ordered_json payloadFor(const BenchmarkResult& result, const QString& appVersion) const;
  // Never throws: every failure becomes an outcome.
  QCoro::Task<BenchmarkPublishOutcome> publish(BenchmarkResult result, QString appVersion) const;

 private:
  BenchmarkCallable _callable;
};

}  // namespace corvelle::app

#pragma once

#include "benchmarks/benchmark_runner.h"
#include "servers/ollama_profiles.h"

#include <memory>
#include <optional>

namespace corvelle::app {

class CloudInference;
class CancelToken;
class ToolCancelToken;

// Measures a model on a self-hosted server, on the protocol its profile names.
class OllamaBenchmarkRunner : public BenchmarkRunner {
 public:
  OllamaBenchmarkRunner(QString modelName, OllamaProfile profile);
  QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities device) override;
  // Also aborts the request in progress, on either protocol, so a server that stops sending
  // cannot hold the run until its time-out.
  void cancel() override;

 private:
  QString _modelName;
  OllamaProfile _profile;
  bool _cancelled = false;
  std::shared_ptr<ToolCancelToken> _requestCancel;
  std::shared_ptr<CancelToken> _streamCancel;
};

// Measures the active cloud provider's chosen model; `modelName` only labels the result.
class CloudBenchmarkRunner : public BenchmarkRunner {
 public:
  CloudBenchmarkRunner(CloudInference& cloudInference, std::optional<QString> modelName);
  QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities device) override;
  void cancel() override;

 private:
  CloudInference& _cloudInference;
  std::optional<QString> _modelName;
  bool _cancelled = false;
  std::shared_ptr<CancelToken> _requestCancel;
};

}  // namespace corvelle::app

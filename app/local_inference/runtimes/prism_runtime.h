#pragma once

// The runtime of prism-format GGUF models (the probe of libquarrow recognises their
// file types). It refuses any other GGUF file, checks before every load that the
// machine has memory for the file, and drives PrismEngine.

#include "local_inference/engines/prism_engine.h"
#include "local_inference/runtimes/inference_runtime.h"

#include <memory>
#include <optional>

namespace corvelle::app {

class PrismRuntime : public InferenceRuntime {
 public:
  explicit PrismRuntime(std::shared_ptr<PrismEngine> engine = std::make_shared<PrismEngine>());

  QString runtimeId() const override { return QStringLiteral("prism"); }
  QString displayName() const override { return QStringLiteral("PrismML"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Prism}; }
  // Whether libquarrow binds on the UI thread.
  bool isAvailableOnCurrentPlatform() override;
  RuntimeCapabilities capabilities() const override;

  // True when the session opened, false when it did not; throws InferenceError when
  // the engine is unavailable, the file is not a prism model or memory is short, and
  // PrismException when the probe fails. Reads contextSize, threads, gpuLayers and the
  // options "mmprojPath" (text) and "flashAttn" (bool).
  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  // Media, grammar and log-probabilities are not offered by this engine and are left out.
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params,
                                                         GenerationInputs inputs = {}) override;
  QCoro::Task<Completion> complete(QString prompt, InferenceParams params, GenerationInputs inputs = {}) override;
  void stop() override;
  QCoro::Task<> unloadModel() override;

  const std::optional<QString>& loadedPath() const { return _loadedPath; }

 private:
  std::shared_ptr<PrismEngine> _engine;
  std::optional<QString> _loadedPath;
};

}  // namespace corvelle::app

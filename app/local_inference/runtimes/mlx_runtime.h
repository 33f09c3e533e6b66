#pragma once

#include "local_inference/runtimes/inference_runtime.h"

namespace corvelle::app {

// MLX model folders through the MLX plug-in. Available only on Apple silicon, and only
// while the plug-in answers.
class MlxRuntime : public InferenceRuntime {
 public:
  QString runtimeId() const override { return QStringLiteral("mlx"); }
  QString displayName() const override { return QStringLiteral("MLX"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Mlx}; }
  bool isAvailableOnCurrentPlatform() override;
  RuntimeCapabilities capabilities() const override;

  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params) override;
  QCoro::Task<QString> complete(QString prompt, InferenceParams params) override;
  QCoro::Task<> unloadModel() override;

  bool isLoaded() const { return _loaded; }
  // "uname -m" answered "arm64"; asked once per process.
  static bool isAppleSilicon();

 private:
  bool _loaded = false;
  bool _pluginMissing = false;
};

}  // namespace corvelle::app

#pragma once

#include "local_inference/runtimes/channel_runtime.h"

namespace corvelle::app {

// MLX model folders through the MLX plug-in. Available only on Apple silicon, and only
// while the plug-in answers.
class MlxRuntime : public ChannelRuntime {
 public:
  QString runtimeId() const override { return QStringLiteral("mlx"); }
  QString displayName() const override { return QStringLiteral("MLX"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Mlx}; }
  RuntimeCapabilities capabilities() const override;

  // "uname -m" answered "arm64"; asked once per process.
  static bool isAppleSilicon();

 protected:
  QString runtimeClassName() const override { return QStringLiteral("MlxRuntime"); }
  QString methodsChannel() const override;
  QString streamChannel() const override;
  // The folder only; the plug-in reads everything else from it.
  QVariantMap initializeArguments(const QString& path, const RuntimeConfig& config) const override;
  bool passesOnLoadError(const QString& code) const override;
  QString loadFailedMessage() const override { return QStringLiteral("MLX model failed to load"); }
  bool engineSuitsHost() override { return isAppleSilicon(); }
};

}  // namespace corvelle::app

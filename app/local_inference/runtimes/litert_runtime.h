#pragma once

#include "local_inference/runtimes/channel_runtime.h"

namespace corvelle::app {

// LiteRT-LM model files through the LiteRT-LM plug-in; unavailable once the plug-in has
// shown that nothing answers its channel. Takes images and one audio clip with a
// message (audio before images).
class LiteRTRuntime : public ChannelRuntime {
 public:
  QString runtimeId() const override { return QStringLiteral("litert"); }
  QString displayName() const override { return QStringLiteral("LiteRT-LM"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Litertlm}; }
  RuntimeCapabilities capabilities() const override;

 protected:
  QString runtimeClassName() const override { return QStringLiteral("LiteRTRuntime"); }
  QString methodsChannel() const override;
  QString streamChannel() const override;
  // "backend" (default "gpu"), "supportsVision", "supportsAudio" and
  // "enableSpeculativeDecoding" (absent reads as false) from the options.
  QVariantMap initializeArguments(const QString& path, const RuntimeConfig& config) const override;
  bool passesOnLoadError(const QString& code) const override;
  QString loadFailedMessage() const override { return QStringLiteral("LiteRT model failed to load on all backends"); }
  void addMedia(QVariantMap& arguments, const GenerationInputs& inputs) const override;
  bool dropsModelOn(const QString& code) const override;
};

}  // namespace corvelle::app

#pragma once

#include "local_inference/runtimes/inference_runtime.h"

#include <QByteArray>

namespace corvelle::app {

// LiteRT-LM model files through the LiteRT-LM plug-in; unavailable once the plug-in has
// shown that nothing answers its channel.
class LiteRTRuntime : public InferenceRuntime {
 public:
  QString runtimeId() const override { return QStringLiteral("litert"); }
  QString displayName() const override { return QStringLiteral("LiteRT-LM"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Litertlm}; }
  bool isAvailableOnCurrentPlatform() override;
  RuntimeCapabilities capabilities() const override;

  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params) override;
  QCoro::Task<QString> complete(QString prompt, InferenceParams params) override;
  QCoro::Task<> unloadModel() override;

  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStreamWithImages(QString prompt, QList<QByteArray> images,
                                                                   InferenceParams params);
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStreamWithAudio(QString prompt, QByteArray audio,
                                                                  InferenceParams params);

  bool isLoaded() const { return _loaded; }

 private:
  QCoro::AsyncGenerator<RuntimeStreamRecord> stream(QString prompt, InferenceParams params, QList<QByteArray> images,
                                                    QByteArray audio);
  bool _loaded = false;
  bool _pluginMissing = false;
};

}  // namespace corvelle::app

#pragma once

#include "local_inference/runtimes/inference_runtime.h"

namespace corvelle::app {

// Mixture-of-experts GGUF models on the expert-streaming engine: one session per loaded
// model, one thread per generation. Reached only through the facade's expert-streaming
// decision, never through ordinary selection (the Tamsel runtime lists GGUF first).
class HaldrinRuntime : public InferenceRuntime {
 public:
  struct Probe {
    QString architecture;
    int expertCount = 0;
  };
  // The model's architecture and expert count; throws when the library is missing.
  static Probe probe(const QString& modelPath);

  QString runtimeId() const override { return QStringLiteral("haldrin"); }
  QString displayName() const override { return QStringLiteral("MoE Streaming"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Gguf}; }
  bool isAvailableOnCurrentPlatform() override { return true; }
  RuntimeCapabilities capabilities() const override;

  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  // A failure of the engine, also after some pieces, ends the stream with an error;
  // dropping the stream stops the generation at its next token.
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params,
                                                         GenerationInputs inputs = {}) override;
  QCoro::Task<Completion> complete(QString prompt, InferenceParams params, GenerationInputs inputs = {}) override;
  void stop() override;
  QCoro::Task<QList<int>> tokenize(QString text) override;
  QCoro::Task<> unloadModel() override;

  int sessionHandle() const { return _handle; }
  QString openPath() const { return _path; }

 private:
  int _handle = -1;
  QString _path;
  qint64 _counter = 0;
};

}  // namespace corvelle::app

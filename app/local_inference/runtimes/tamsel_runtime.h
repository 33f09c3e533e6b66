#pragma once

#include "local_inference/runtimes/engine_backend_info.h"
#include "local_inference/runtimes/inference_runtime.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>

namespace corvelle::tamsel {
struct TamselInferenceRequest;
}

namespace corvelle::app {

// GGUF models on the Tamsel framework. Loading runs a short warm-up generation that
// makes the engine load the model and report its compute back ends; generation goes
// through the inference worker. The only runtime that saves and restores engine state.
class TamselRuntime : public InferenceRuntime {
 public:
  static constexpr const char* kRegisteredBackendsKey = "tamsel_registered_backends";
  static constexpr const char* kBackendLoadDirKey = "tamsel_backend_load_dir";
  static constexpr const char* kBackendCapturedAtKey = "tamsel_backend_captured_at";
  static constexpr const char* kPerfSummaryKey = "tamsel_perf_summary";

  // The one instance of the process (the registry and the facade share it).
  static std::shared_ptr<TamselRuntime> shared();

  QString runtimeId() const override { return QStringLiteral("tamsel"); }
  QString displayName() const override { return QStringLiteral("llama.cpp"); }
  QList<ModelFormat> supportedFormats() const override { return {ModelFormat::Gguf}; }
  bool isAvailableOnCurrentPlatform() override { return true; }
  RuntimeCapabilities capabilities() const override;

  // True once warmed up; an InferenceError instead of false on failure, and then the
  // engine holds no model of this load.
  QCoro::Task<bool> loadModel(QString path, RuntimeConfig config) override;
  // Media go in front of the prompt when a projector is held (audio before images).
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString prompt, InferenceParams params,
                                                         GenerationInputs inputs = {}) override;
  QCoro::Task<Completion> complete(QString prompt, InferenceParams params, GenerationInputs inputs = {}) override;
  void stop() override;
  QCoro::Task<> unloadModel() override;
  QCoro::Task<bool> saveState(QString path) override;
  QCoro::Task<qint64> loadState(QString path) override;
  QCoro::Task<QList<int>> tokenize(QString text) override;
  void attachProjector(const QString& path) override { setMmprojPath(path); }

  // Later requests and capabilities() see the projector.
  void setMmprojPath(const QString& path);

  bool isLoaded() const { return _loaded; }
  QString loadedPath() const { return _path; }
  const std::optional<RuntimeConfig>& loadedConfig() const { return _config; }

  // 120 + 30 s per whole GiB, within 120..360 s.
  static int warmupTimeoutFor(qint64 modelSizeMiB);
  static bool shouldSkipWarmup(const QVariantMap& options);
  // "tq4" → 42, "tq3" → 41, anything else → 0 (case-sensitive).
  static int mapKvCacheType(const QString& compression);

  // What one warm-up captured from the engine's log.
  struct WarmupCapture {
    QStringList backends;
    std::optional<QString> loadFolder;
    std::optional<QString> summary;
  };
  // Reads one log text ("[NL]"-separated lines) into the capture; back-end and folder
  // lines only while `capturing`.
  static void readWarmupLog(const QString& text, bool capturing, WarmupCapture& capture);
  // Whether a warm-up captures back ends given what is known already.
  static bool shouldCaptureBackends();
  // Applies a finished warm-up's capture to the process-wide values and persists them.
  static void applyWarmupCapture(const WarmupCapture& capture);

  // A response that ends the request with an engine failure: the done call whose text
  // begins with "Error:" and does not continue the text seen so far (a generated reply
  // always arrives in earlier calls, and the done call repeats it).
  static bool isEngineFailure(const QString& text, bool done, const QString& previousText) {
    return done && text.startsWith(QLatin1String("Error:")) &&
           (previousText.isEmpty() || !text.startsWith(previousText));
  }

  // The request of inferStream/complete for the held path and configuration.
  tamsel::TamselInferenceRequest generationRequest(const QString& prompt, const InferenceParams& params,
                                                   const GenerationInputs& inputs = {}) const;

 private:
  QCoro::Task<> performWarmupInference();
  // Frees the engine's model of the held path and forgets it.
  void releaseHeldModel();

  QString _path;
  std::optional<RuntimeConfig> _config;
  bool _loaded = false;
  qint64 _emittedLength = 0;
  // Requests of this runtime that have not made their done call yet.
  QList<int> _running;
};

}  // namespace corvelle::app

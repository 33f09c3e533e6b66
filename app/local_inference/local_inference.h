#pragma once

#include "local_inference/chat_prompt_formats.h"
#include "local_inference/generation_queue.h"
#include "local_inference/inference_config.h"
#include "local_inference/runtimes/engine_backend_info.h"
#include "local_inference/runtimes/inference_runtime.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

struct DownloadedModelInfo;

// One record of completeStream: the new piece and the tokens it counts as (0 only for
// an inserted thinking marker).
struct LocalStreamRecord {
  QString content;
  qint64 tokenCount = 0;
  // The prompt's tokens, when the engine reports them.
  std::optional<qint64> promptTokens;
};

struct LoadModelOptions {
  std::optional<ModelFormat> format;
  std::function<void(ModelLoadingState, const QString&)> onProgress;
  std::optional<QDateTime> downloadedAt;
};

// Sampling values of completeStream besides its maxTokens and temperature arguments,
// and the media of the turn.
struct CompleteStreamOptions : InferenceParams {
  QList<QByteArray> audio;
  QList<QByteArray> images;
};

// Sampling values of complete besides its maxTokens argument (minP and the frequency
// penalty stay at 0.05 and 0), the grammar, the log-probabilities and the stop strings.
struct CompleteOptions : InferenceParams {
  QString grammar;
  qint64 nProbs = 0;
  // Receives the engine's raw JSON reply (with log-probabilities when nProbs > 0).
  std::function<void(const QString&)> onResponseJson;
  QString probsCandidates;
  std::optional<QStringList> stopSequences;
};

// The one on-device chat model of the process: loading it through the runtime chosen for
// its format, streaming and completing replies, prompt formats, and engine state per
// chat. UI thread only; callers load one model at a time and generate one reply at a time.
class LocalInference {
 public:
  static LocalInference& instance();

  // ---- state ----
  bool isModelLoaded() const { return _isModelLoaded; }
  const std::optional<QString>& loadedModelId() const { return _loadedModelId; }
  const std::optional<QString>& loadedModelPath() const { return _loadedModelPath; }
  const std::optional<InferenceConfig>& loadedConfig() const { return _loadedConfig; }
  std::optional<qint64> loadedContextSize() const;
  ModelLoadingState loadingState() const { return _loadingState; }
  bool needsReload() const { return _needsReload; }
  const std::optional<QString>& kvRestoreChatId() const { return _kvRestoreChatId; }
  std::shared_ptr<InferenceRuntime> activeRuntime() const { return _activeRuntime; }
  bool streamingExperts() const { return _streamingExperts; }
  // "GGUF", "TFLite", "MLX", "LiteRT", "SD" or "Prism" by the loaded format; none unloaded.
  const std::optional<QString>& formatLabel() const { return _formatLabel; }

  // Engine back-end information for the device screen (what the llama.cpp engine
  // reported at its last warm-up).
  static const EngineBackendInfo& backendInfo();
  static void restoreBackendInfo();

  // ---- loading ----
  // Completes when the model is ready; throws the load's InferenceError.
  QCoro::Task<> loadModel(QString path, InferenceConfig config, LoadModelOptions options = {});
  // Never fails.
  QCoro::Task<> unloadModel();
  // Marks a loaded model for reload when an engine setting changed.
  void onConfigChanged(const InferenceConfig& previous, const InferenceConfig& next);
  // Attaches a projector downloaded after the load; true when it was the loaded model.
  bool setLoadedMmprojPath(const QString& modelId, const QString& mmprojPath);
  // The process-wide projector hook: the model manager calls it when a projector
  // download for a model completes.
  static void onMmprojDownloaded(const QString& modelId, const QString& mmprojPath);

  static bool isVisionCapableModelId(const std::optional<QString>& id);
  static bool isAudioCapableModelId(const std::optional<QString>& id);
  static bool audioInputAvailable(const std::optional<QString>& id, bool catalogueAudio, const QString& runtimeId);
  static QString friendlyModelLoadError(const QString& raw);
  // The file name without its last extension (whole when it has none, or only a leading dot).
  static QString modelIdForPath(const QString& path);

  // ---- generation ----
  // One generation at a time on the loaded model: a chat turn and a local API request each
  // hold a turn of this queue around their completeStream/complete, so their texts never
  // interleave.
  std::shared_ptr<GenerationQueue> generationQueue() const { return _generationQueue; }
  // Every engine failure, also one after some text, arrives from the iteration;
  // dropping the generator stops the engine at its next token.
  QCoro::AsyncGenerator<LocalStreamRecord> completeStream(QString prompt, qint64 maxTokens, double temperature,
                                                          CompleteStreamOptions options = {});
  QCoro::Task<QString> complete(QString prompt, qint64 maxTokens, CompleteOptions options = {});
  // Stops the running one-shot completion at its next token (its text so far is the answer).
  void stopActiveInference();
  static QString truncateAtStop(const QString& text, const std::optional<QStringList>& stops);
  // The token ids of the text under the loaded model's tokenizer (no beginning-of-text
  // token); fails when no model is loaded or its runtime has no tokenizer.
  QCoro::Task<QList<int>> tokenize(QString text);
  bool supportsVisionInput() const;
  bool supportsAudioInput() const;
  static bool isReasoningModel(const QString& modelId);
  // Token count of one piece from a runtime without counts: round(L / 4) within 1..L + 1.
  static qint64 estimatedTokenCount(const QString& piece);

  // ---- prompt formats ----
  QCoro::Task<QString> formatChatPrompt(QList<ChatPromptMessage> messages, bool thinking);
  QStringList getStopSequences() const;

  // ---- engine state per chat ----
  QCoro::Task<> saveKvSessionToDisk(QString chatKey);
  void setKvRestoreChatIdAfterLoad(const std::optional<QString>& chatKey);

  void resetForTesting();

 private:
  LocalInference();
  QCoro::Task<> loadSteps(QString path, InferenceConfig config, LoadModelOptions options);
  QCoro::Task<bool> drafterProbe(QString path, std::optional<QDateTime> downloadedAt);
  QCoro::Task<> tryRestoreKvSessionAfterLoad();
  // Throws unless a model is loaded; reloads it first when its settings changed.
  QCoro::Task<> readyToGenerate();
  QCoro::Task<> reloadIfNeeded();
  std::optional<DownloadedModelInfo> loadedModelRecord() const;
  void logGenerationFailure(const QString& error);
  void resetLoadedState();
  void report(const LoadModelOptions& options, ModelLoadingState state, const QString& text);

  bool _isModelLoaded = false;
  std::optional<QString> _loadedModelId;
  std::optional<QString> _loadedModelPath;
  std::optional<InferenceConfig> _loadedConfig;
  ModelLoadingState _loadingState = ModelLoadingState::Unloaded;
  bool _needsReload = false;
  std::optional<QString> _kvRestoreChatId;
  std::shared_ptr<InferenceRuntime> _activeRuntime;
  bool _streamingExperts = false;
  std::optional<QString> _formatLabel;
  std::shared_ptr<GenerationQueue> _generationQueue = std::make_shared<GenerationQueue>();
};

}  // namespace corvelle::app

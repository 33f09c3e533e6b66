#include "local_inference/local_inference.h"

#include "local_inference/inference_environment.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_llm_kv_cache.h"
#include "local_inference/model_file_check.h"
#include "local_inference/safe_mode.h"

#include "cloud_services/remote_config_gate.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/runtimes/haldrin_runtime.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/runtimes/lorrik_lm.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"
#include "platform/callback_awaiter.h"
#include "platform/preferences.h"
#include "telemetry/crash_breadcrumbs.h"
#include "telemetry/crash_sentinel.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace corvelle::app {

namespace {

// Read at each use: a coroutine may outlive the catalogue of the language it started in.
const AppLocalizations& texts() { return AppLocalizations::current(); }

QString lastSegment(const QString& path) {
  QString p = path;
  while (p.endsWith(QLatin1Char('/')) && p.size() > 1) p.chop(1);
  return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString formatLabelFor(ModelFormat format) {
  switch (format) {
    case ModelFormat::Gguf:
      return QStringLiteral("GGUF");
    case ModelFormat::Tflite:
      return QStringLiteral("TFLite");
    case ModelFormat::Mlx:
      return QStringLiteral("MLX");
    case ModelFormat::Litertlm:
      return QStringLiteral("LiteRT");
    case ModelFormat::Sdgguf:
      return QStringLiteral("SD");
    case ModelFormat::Prism:
      return QStringLiteral("Prism");
  }
  return QStringLiteral("GGUF");
}

std::optional<qint64> modelSizeMb(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return std::nullopt;
  if (info.isFile()) return qint64(std::llround(double(info.size()) / 1048576.0));
  qint64 total = 0;
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return qint64(std::llround(double(total) / 1048576.0));
}

}  // namespace

LocalInference& LocalInference::instance() {
  static LocalInference facade;
  return facade;
}

LocalInference::LocalInference() = default;

void LocalInference::resetForTesting() {
  resetLoadedState();
  _loadingState = ModelLoadingState::Unloaded;
  _needsReload = false;
  _activeRuntime.reset();
  _streamingExperts = false;
}

// Forgets the loaded model and what was kept of it; the runtime is the caller's.
void LocalInference::resetLoadedState() {
  _isModelLoaded = false;
  _kvRestoreChatId.reset();
  _loadedModelId.reset();
  _loadedModelPath.reset();
  _loadedConfig.reset();
  _formatLabel.reset();
}

std::optional<qint64> LocalInference::loadedContextSize() const {
  return _loadedConfig ? std::optional<qint64>(_loadedConfig->contextSize) : std::nullopt;
}

// ---- capability tests and messages ----------------------------------------------------

bool LocalInference::isVisionCapableModelId(const std::optional<QString>& id) {
  if (!id) return false;
  const QString l = id->toLower();
  return l.contains(QLatin1String("gemma-4-e")) || l.contains(QLatin1String("gemma-4n")) ||
         l.contains(QLatin1String("gemma4n")) || l.contains(QLatin1String("paligemma"));
}

bool LocalInference::isAudioCapableModelId(const std::optional<QString>& id) {
  return id && id->toLower().contains(QLatin1String("voxtral"));
}

bool LocalInference::audioInputAvailable(const std::optional<QString>& id, bool catalogueAudio,
                                         const QString& runtimeId) {
  if (runtimeId == QLatin1String("tamsel")) return catalogueAudio || isAudioCapableModelId(id);
  if (runtimeId == QLatin1String("litert")) return catalogueAudio || isVisionCapableModelId(id);
  return false;
}

QString LocalInference::friendlyModelLoadError(const QString& raw) {
  const QString t = raw.toLower();
  const AppLocalizations& l = AppLocalizations::current();
  const auto any = [&t](std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
      if (t.contains(QLatin1String(n))) return true;
    }
    return false;
  };
  if (any({"out of memory", "oom", "failed to allocate", "unable to allocate", "cannot allocate", "alloc_buffer"})) {
    return l.localInferenceOutOfMemory();
  }
  if (any({"invalid magic", "not a valid gguf", "magic number", "unexpected end", "corrupt", "truncated"})) {
    return l.localInferenceCorrupted();
  }
  if (any({"unknown architecture", "unsupported architecture", "unknown model architecture", "create_tensor",
           "missing tensor", ".ssm", "blk."}) ||
      (t.contains(QLatin1String("tensor")) && t.contains(QLatin1String("not found")))) {
    return l.localInferenceArchitecture();
  }
  if (any({"quant", "ftype"}) && any({"unsupported", "unknown", "not supported"})) {
    return l.localInferenceQuantization();
  }
  if (any({"n_ctx", "context size", "kv cache"})) {
    return l.localInferenceContextSize();
  }
  return l.localInferenceUnsupported();
}

QString LocalInference::modelIdForPath(const QString& path) {
  const QString segment = lastSegment(path);
  const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
  return dot > 0 ? segment.left(dot) : segment;
}

bool LocalInference::isReasoningModel(const QString& modelId) {
  const QString l = modelId.toLower();
  static const char* const markers[] = {"qwen3",        "bonsai",      "ornith",      "smollm3",  "smol-lm-3",
                                        "smollm-3",     "deepseek-r1", "deepseek_r1", "nemotron", "spark-x2.5",
                                        "medgemma-1.5", "medgemma1.5", "medgemma-1-5"};
  for (const char* m : markers) {
    if (l.contains(QLatin1String(m))) return true;
  }
  return l.contains(QLatin1String("ostrel")) && !l.contains(QLatin1String("ostrel-tillow"));
}

qint64 LocalInference::estimatedTokenCount(const QString& piece) {
  const qint64 length = piece.size();
  const qint64 rounded = qint64(std::round(double(length) / 4.0));
  return std::clamp<qint64>(rounded, 1, length + 1);
}

QString LocalInference::truncateAtStop(const QString& text, const std::optional<QStringList>& stops) {
  if (!stops || stops->isEmpty()) return text;
  qsizetype first = -1;
  for (const QString& stop : *stops) {
    if (stop.isEmpty()) continue;
    const qsizetype at = text.indexOf(stop);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  if (first < 0) return text;
  QString cut = text.left(first);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut;
}

// ---- back-end information ---------------------------------------------------------------

const EngineBackendInfo& LocalInference::backendInfo() { return EngineBackendInfo::current(); }

void LocalInference::restoreBackendInfo() { EngineBackendInfo::restore(); }

// ---- loading ----------------------------------------------------------------------------

void LocalInference::report(const LoadModelOptions& options, ModelLoadingState state, const QString& text) {
  _loadingState = state;
  if (options.onProgress) options.onProgress(state, text);
}

QCoro::Task<> LocalInference::loadModel(QString path, InferenceConfig config, LoadModelOptions options) {
  std::exception_ptr failure;
  try {
    auto steps = loadSteps(path, config, options);
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  QString message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = errorMessageOf(e);
  } catch (...) {
    message = QStringLiteral("unknown failure");
  }
  FirebaseAnalyticsManager::instance().logLocalModelLoadFailed(modelIdForPath(path), message.left(100));
  // Whatever the runtime got into memory before the failure goes again.
  if (auto runtime = std::exchange(_activeRuntime, nullptr)) {
    try {
      auto unload = runtime->unloadModel();
      co_await std::move(unload);
    } catch (const std::exception& e) {
      qDebug().noquote() << "LocalInference: unload after a failed load failed:" << e.what();
    }
  }
  resetLoadedState();
  report(options, ModelLoadingState::Error, texts().localInferenceLoadError(QStringLiteral("Exception: ") + message));
  InferenceManager::instance().localModelLoaded = false;
  CrashSentinel::markEnd();
  trackOperationForAnr(std::nullopt);
  std::rethrow_exception(failure);
}

QCoro::Task<> LocalInference::loadSteps(QString path, InferenceConfig config, LoadModelOptions options) {
  // 1. Breadcrumb and validation.
  trackOperationForAnr(QStringLiteral("load_model:") + lastSegment(path));
  report(options, ModelLoadingState::Validating, texts().localInferenceValidating());
  QElapsedTimer started;
  started.start();

  // 2. The format.
  auto& env = InferenceEnvironment::instance();
  const auto inferred = inferModelFormat(path);
  const auto record = env.downloadedModelForPath(path, inferred);
  const ModelFormat format = resolveLoadFormat(path, record ? record->recordFormat : std::nullopt, options.format);

  // 3. Validation.
  const QFileInfo info(path);
  if (format == ModelFormat::Mlx) {
    if (!info.isDir()) throw InferenceError(texts().localInferenceMlxFolderMissing(path));
    if (!QFileInfo::exists(QDir(path).filePath(QStringLiteral("config.json")))) {
      throw InferenceError(texts().localInferenceMlxConfigMissing(path));
    }
  } else {
    if (!info.isFile()) throw InferenceError(texts().localInferenceFileMissing(path));
    if (info.size() < 1048576) {
      throw InferenceError(
          texts().localInferenceFileTooSmall(QString::number(double(info.size()) / 1048576.0, 'f', 1)));
    }
    // Before any engine or probe reads it: the engine aborts on some damaged headers.
    refuseDamagedModelFile(path);
  }

  // 4–5. One model at a time (a runtime left over from a failed load counts too).
  if (_isModelLoaded || _activeRuntime) {
    auto unload = unloadModel();
    co_await std::move(unload);
  }
  _loadedModelId = modelIdForPath(path);
  _loadedModelPath = path;

  // 6–8. Crash marker, safe mode, GPU rules.
  const DeviceProfile device = env.deviceProfile();
  // The current free memory is not measured on this platform: 0 means unknown.
  CrashSentinel::markLoadStart(*_loadedModelId, 0);
  const bool safeMode = SafeMode::isEnabled();
  if (safeMode) config = SafeMode::apply(config, int(device.cpuCores));
  config.gpuLayers = std::min(config.gpuLayers, device.gpuLayersForModel(*_loadedModelId));
  if (config.kvCacheCompression != QLatin1String("off") && config.gpuLayers > 0 &&
      device.gpuAcceleration != QLatin1String("CPU")) {
    config.kvCacheCompression = QStringLiteral("off");
  }
  _loadedConfig = config;

  // 9. The runtime, with the expert-streaming probe for GGUF files.
  auto& registry = RuntimeRegistry::instance();
  _streamingExperts = false;
  std::shared_ptr<InferenceRuntime> runtime;
  if (format == ModelFormat::Gguf) {
    try {
      auto haldrin = registry.getRuntime(QStringLiteral("haldrin"));
      if (haldrin && haldrin->isAvailableOnCurrentPlatform()) {
        const auto probe = HaldrinRuntime::probe(path);
        const MoeStreamMode mode =
            LocalModelPrefs::resolveHaldrinMode(platform::Preferences::instance(), _loadedModelId.value_or(QString()));
        const std::optional<QString> arch =
            probe.expertCount >= 1 ? std::optional<QString>(probe.architecture) : std::nullopt;
        _streamingExperts = shouldStreamExperts(device.availableMemoryMB * 1048576, mode, arch, info.size());
        if (_streamingExperts) runtime = haldrin;
      }
    } catch (const std::exception& e) {
      qDebug().noquote() << "LocalInference: expert-streaming probe failed:" << e.what();
      _streamingExperts = false;
    }
  }
  if (!runtime) runtime = registry.selectRuntime(format);
  if (!runtime) {
    throw InferenceError(texts().localInferenceNoRuntime(modelFormatText(format)));
  }
  _activeRuntime = runtime;

  // 10. Progress before the runtime is called.
  report(options, ModelLoadingState::Loading, texts().localInferenceLoadingIntoMemory());
  report(options, ModelLoadingState::WarmingUp, texts().localInferenceWarmingUp());

  // 11. Load options and the runtime's load.
  const auto& prefs = platform::Preferences::instance();
  const QString modelKey = record ? record->id : _loadedModelId.value_or(QString());
  QVariantMap opts;
  opts.insert(QStringLiteral("kvCacheCompression"), config.kvCacheCompression);
  opts.insert(QStringLiteral("flashAttn"), config.flashAttn);
  QString backend;
  if (record && record->backend) {
    backend = *record->backend;
  } else {
    static const QRegularExpression npu(QStringLiteral("sm\\d{4}"));
    backend = npu.match(lastSegment(path).toLower()).hasMatch() ? QStringLiteral("npu") : QStringLiteral("gpu");
  }
  opts.insert(QStringLiteral("backend"), backend);
  opts.insert(QStringLiteral("supportsVision"), record && record->supportsVision ? true : isVisionCapableModelId(path));
  opts.insert(QStringLiteral("supportsAudio"),
              audioInputAvailable(_loadedModelId, record ? record->supportsAudio : false, QStringLiteral("litert")));
  bool speculative = false;
  if (LocalModelPrefs::resolveMtpEnabled(prefs, modelKey)) {
    auto probe = drafterProbe(path, options.downloadedAt);
    speculative = co_await std::move(probe);
  }
  opts.insert(QStringLiteral("enableSpeculativeDecoding"), speculative);
  opts.insert(QStringLiteral("fastLoad"), LocalModelPrefs::resolveFastLoad(prefs, modelKey));
  opts.insert(QStringLiteral("mmprojPath"), config.mmprojPath ? QVariant(*config.mmprojPath) : QVariant());
  std::optional<QString> draftPath;
  if (SpecDecodePairs::forTarget(modelKey) && LocalModelPrefs::resolveSpecDecEnabled(prefs, modelKey) && !safeMode &&
      !_streamingExperts) {
    draftPath = env.downloadedModelPath(QStringLiteral("llama-3.2-1b-q4"));
  }
  opts.insert(QStringLiteral("draftModelPath"), draftPath ? QVariant(*draftPath) : QVariant());
  opts.insert(QStringLiteral("draftNumGpuLayers"), config.gpuLayers);
  opts.insert(QStringLiteral("nDraft"), draftPath ? 8 : 0);
  opts.insert(QStringLiteral("draftPMin"), 0.0);
  opts.insert(QStringLiteral("ctxCheckpoints"), CtxCheckpointFeature::max());

  RuntimeConfig runtimeConfig{config.contextSize, config.threads, config.gpuLayers, opts};
  auto load = runtime->loadModel(path, runtimeConfig);
  const bool loaded = co_await std::move(load);
  if (!loaded) throw InferenceError(texts().localInferenceRuntimeFailed(runtime->runtimeId()));

  // 13. The chat's saved engine state.
  auto restore = tryRestoreKvSessionAfterLoad();
  co_await std::move(restore);

  // 14–17. Ready.
  _isModelLoaded = true;
  _formatLabel = formatLabelFor(format);
  report(options, ModelLoadingState::Ready, texts().localInferenceReady());
  const qint64 duration = started.elapsed();
  FirebaseAnalyticsManager::instance().logLocalModelLoaded(_loadedModelId.value_or(QStringLiteral("unknown")),
                                                           config.contextSize, config.gpuLayers, duration,
                                                           modelSizeMb(path), runtime->runtimeId(), config.threads);
  InferenceManager::instance().localModelLoaded = true;
  CrashSentinel::markEnd();
  trackOperationForAnr(std::nullopt);
}

QCoro::Task<bool> LocalInference::drafterProbe(QString path, std::optional<QDateTime> downloadedAt) {
  const QString lower = path.toLower();
  const QString name = lastSegment(lower);
  const bool candidate = lower.endsWith(QLatin1String(".litertlm")) &&
                         (name.contains(QLatin1String("gemma-4-e2b")) || name.contains(QLatin1String("gemma-4n-e2b")) ||
                          name.contains(QLatin1String("gemma-4-e4b")) || name.contains(QLatin1String("gemma-4n-e4b")));
  if (!candidate) co_return false;
  auto ask = LorrikLm::hasSpeculativeDecodingSupport(path);
  const bool supported = co_await std::move(ask);
  if (supported) {
    try {
      InferenceEnvironment::instance().markHasMtpDrafter(path);
    } catch (...) {
    }
    co_return true;
  }
  if (!downloadedAt) co_return false;
  const QDateTime cutoff(QDate(2026, 5, 5), QTime(0, 0), Qt::LocalTime);
  co_return *downloadedAt > cutoff;
}

QCoro::Task<> LocalInference::unloadModel() {
  const std::optional<QString> previous = _loadedModelId;
  try {
    if (_activeRuntime) {
      auto runtime = _activeRuntime;
      auto unload = runtime->unloadModel();
      co_await std::move(unload);
      _activeRuntime.reset();
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "LocalInference: unload failed:" << e.what();
  }
  resetLoadedState();
  _loadingState = ModelLoadingState::Unloaded;
  InferenceManager::instance().localModelLoaded = false;
  if (previous) FirebaseAnalyticsManager::instance().logLocalModelUnloaded(*previous);
}

void LocalInference::onConfigChanged(const InferenceConfig& previous, const InferenceConfig& next) {
  if (!_isModelLoaded) return;
  if (previous.contextSize != next.contextSize || previous.threads != next.threads ||
      previous.gpuLayers != next.gpuLayers || previous.kvCacheCompression != next.kvCacheCompression ||
      previous.flashAttn != next.flashAttn) {
    _needsReload = true;
  }
}

bool LocalInference::setLoadedMmprojPath(const QString& modelId, const QString& mmprojPath) {
  if (!_loadedModelId || modelId != *_loadedModelId || !_loadedConfig) return false;
  InferenceConfigChanges changes;
  changes.mmprojPath = mmprojPath;
  _loadedConfig = _loadedConfig->copyWith(changes);
  if (_activeRuntime) _activeRuntime->attachProjector(mmprojPath);
  return true;
}

void LocalInference::onMmprojDownloaded(const QString& modelId, const QString& mmprojPath) {
  instance().setLoadedMmprojPath(modelId, mmprojPath);
}

// ---- generation -------------------------------------------------------------------------

QCoro::Task<> LocalInference::readyToGenerate() {
  if (!_isModelLoaded || !_loadedModelPath || !_loadedConfig || !_activeRuntime) {
    throw InferenceError(QStringLiteral("No model loaded. Call loadModel() first."));
  }
  auto reload = reloadIfNeeded();
  co_await std::move(reload);
}

QCoro::Task<> LocalInference::reloadIfNeeded() {
  if (!_needsReload) co_return;
  _needsReload = false;
  auto init = InferenceManager::instance().initialize();
  co_await std::move(init);
  const QString path = _loadedModelPath.value_or(QString());
  const std::optional<InferenceConfig> previous = _loadedConfig;
  QString first;
  try {
    auto load = loadModel(path, InferenceManager::instance().config());
    co_await std::move(load);
    co_return;
  } catch (const std::exception& e) {
    first = QStringLiteral("Exception: ") + errorMessageOf(e);
  }
  QString second;
  try {
    if (!previous) throw InferenceError(QStringLiteral("No model loaded. Call loadModel() first."));
    auto load = loadModel(path, *previous);
    co_await std::move(load);
    co_return;
  } catch (const std::exception& e) {
    second = QStringLiteral("Exception: ") + errorMessageOf(e);
  }
  throw InferenceError(texts().localInferenceReloadFailed(first, second));
}

void LocalInference::logGenerationFailure(const QString& error) {
  auto& analytics = FirebaseAnalyticsManager::instance();
  const QString lower = error.toLower();
  const QString model = _loadedModelId.value_or(QStringLiteral("unknown"));
  if (lower.contains(QLatin1String("memory")) || lower.contains(QLatin1String("oom"))) {
    const QFileInfo file(_loadedModelPath.value_or(QString()));
    analytics.logLocalModelOutOfMemory(_loadedConfig ? _loadedConfig->contextSize : 0, model,
                                       file.exists() ? std::optional<qint64>(file.size() / 1048576) : std::nullopt);
  } else {
    analytics.logLocalModelInferenceFailed(error.left(100), QStringLiteral("Exception"), model);
  }
}

QCoro::AsyncGenerator<LocalStreamRecord> LocalInference::completeStream(QString prompt, qint64 maxTokens,
                                                                        double temperature,
                                                                        CompleteStreamOptions options) {
  auto ready = readyToGenerate();
  co_await std::move(ready);

  InferenceParams params = options;
  params.maxTokens = maxTokens;
  params.temperature = temperature;
  GenerationInputs inputs;
  inputs.images = options.images;
  inputs.audio = options.audio;
  // A prompt that opens a thinking block: the reply starts inside it.
  const bool thinkingOpener = prompt.endsWith(QLatin1String("<think>\n"));
  auto runtime = _activeRuntime;
  auto records = runtime->inferStream(prompt, params, inputs);
  bool first = true;
  std::optional<QString> failure;
  qint64 counted = 0;  // the runtime's running token count so far
  try {
    auto it = co_await records.begin();
    for (; it != records.end(); co_await ++it) {
      const RuntimeStreamRecord& record = *it;
      if (first && thinkingOpener) {
        LocalStreamRecord marker{QStringLiteral("<think>"), 0};
        co_yield marker;
      }
      first = false;
      // The runtime's own count where it gives one (a piece may be several tokens, or a
      // token only part of a character); an estimate from the text only without it.
      qint64 tokens = 0;
      if (record.pieceTokens)
        tokens = *record.pieceTokens;
      else if (record.cumulativeTokenCount > counted)
        tokens = record.cumulativeTokenCount - counted;
      else
        tokens = estimatedTokenCount(record.content);
      counted = std::max(counted, record.cumulativeTokenCount);
      LocalStreamRecord out{record.content, tokens, record.promptTokens};
      co_yield out;
    }
  } catch (const std::exception& e) {
    failure = errorMessageOf(e);
  }
  if (failure) {
    logGenerationFailure(*failure);
    throw InferenceError(*failure);
  }
}

QCoro::Task<QString> LocalInference::complete(QString prompt, qint64 maxTokens, CompleteOptions options) {
  auto ready = readyToGenerate();
  co_await std::move(ready);

  InferenceParams params = options;
  params.maxTokens = maxTokens;
  params.minP = 0.05;
  params.penaltyFrequency = 0.0;
  GenerationInputs inputs;
  inputs.grammar = options.grammar;
  inputs.nProbs = options.nProbs;
  inputs.probsCandidates = options.probsCandidates;
  auto runtime = _activeRuntime;
  auto completing = runtime->complete(prompt, params, inputs);
  const Completion completion = co_await std::move(completing);
  if (options.onResponseJson) options.onResponseJson(completion.json);
  co_return truncateAtStop(completion.text, options.stopSequences);
}

void LocalInference::stopActiveInference() {
  if (_activeRuntime) _activeRuntime->stop();
}

QCoro::Task<QList<int>> LocalInference::tokenize(QString text) {
  if (!_isModelLoaded || !_loadedModelPath || !_activeRuntime) {
    throw InferenceError(QStringLiteral("No model loaded. Call loadModel() first."));
  }
  auto runtime = _activeRuntime;
  auto tokenizing = runtime->tokenize(text);
  co_return co_await std::move(tokenizing);
}

std::optional<DownloadedModelInfo> LocalInference::loadedModelRecord() const {
  if (!_loadedModelPath) return std::nullopt;
  return InferenceEnvironment::instance().downloadedModelForPath(*_loadedModelPath,
                                                                 inferModelFormat(*_loadedModelPath));
}

bool LocalInference::supportsVisionInput() const {
  if (!_isModelLoaded) return false;
  if (!_activeRuntime || !_activeRuntime->capabilities().visionInput) return false;
  const auto record = loadedModelRecord();
  if (record && record->supportsVision) return true;
  return isVisionCapableModelId(_loadedModelId);
}

bool LocalInference::supportsAudioInput() const {
  if (!_isModelLoaded) return false;
  const auto record = loadedModelRecord();
  return audioInputAvailable(_loadedModelId, record ? record->supportsAudio : false,
                             _activeRuntime ? _activeRuntime->runtimeId() : QString());
}

// ---- prompt formats ---------------------------------------------------------------------

QCoro::Task<QString> LocalInference::formatChatPrompt(QList<ChatPromptMessage> messages, bool thinking) {
  if (!_loadedModelPath) throw InferenceError(QStringLiteral("No model loaded"));
  const QString path = *_loadedModelPath;
  co_return renderChatPrompt(chatTemplateFamilyFor(path), messages, thinking, modelFileKey(path));
}

QStringList LocalInference::getStopSequences() const { return stopSequencesFor(_loadedModelPath); }

// ---- engine state per chat --------------------------------------------------------------

void LocalInference::setKvRestoreChatIdAfterLoad(const std::optional<QString>& chatKey) {
  if (!chatKey || chatKey->isEmpty())
    _kvRestoreChatId.reset();
  else
    _kvRestoreChatId = chatKey;
}

QCoro::Task<> LocalInference::saveKvSessionToDisk(QString chatKey) {
  try {
    if (!_isModelLoaded || !_loadedModelPath || !_loadedConfig || chatKey.isEmpty()) co_return;
    const QString modelPath = *_loadedModelPath;
    const qint64 contextSize = _loadedConfig->contextSize;
    auto pathTask = LocalLlmKvCache::stateFilePath(chatKey);
    const QString path = co_await std::move(pathTask);
    auto runtime = _activeRuntime;
    if (!runtime) co_return;
    auto save = runtime->saveState(path);
    const bool saved = co_await std::move(save);
    if (!saved) co_return;
    LocalLlmKvCache::writeMeta(chatKey, modelPath, contextSize);
    auto prune = LocalLlmKvCache::prune();
    co_await std::move(prune);
  } catch (const std::exception& e) {
    qDebug().noquote() << "LocalInference: state save failed:" << e.what();
  }
}

QCoro::Task<> LocalInference::tryRestoreKvSessionAfterLoad() {
  const std::optional<QString> chatKey = std::exchange(_kvRestoreChatId, std::nullopt);
  try {
    if (!chatKey || chatKey->isEmpty() || !_loadedModelPath || !_loadedConfig) co_return;
    const QString modelPath = *_loadedModelPath;
    auto matches = LocalLlmKvCache::metaMatches(*chatKey, modelPath, _loadedConfig->contextSize);
    if (!co_await std::move(matches)) co_return;
    auto pathTask = LocalLlmKvCache::stateFilePath(*chatKey);
    const QString path = co_await std::move(pathTask);
    if (!QFileInfo::exists(path)) co_return;
    auto runtime = _activeRuntime;
    if (!runtime) co_return;
    auto load = runtime->loadState(path);
    co_await std::move(load);
  } catch (const std::exception& e) {
    qDebug().noquote() << "LocalInference: state restore failed:" << e.what();
  }
}

}  // namespace corvelle::app

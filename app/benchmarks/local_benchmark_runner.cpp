/*
 * Measures a local model by loading it and timing repeated generations of one prompt. run waits
 * for a turn in the generation queue, notes which model was loaded, loads the measured one and
 * streams progress until a final event. runQualityPass can follow within the same turn if that
 * turn was kept, and restorePreviousModel then brings the noted model back. The methods share the
 * kept turn, the noted path and settings, and the active and cancelled flags. The sampler tracks
 * the process's resident memory alongside the repetitions.
 */
#include "benchmarks/local_benchmark_runner.h"

#include "benchmarks/benchmark_quality_runner.h"
#include "benchmarks/benchmark_run_protocol.h"
#include "device/thermal_monitor.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/safe_mode.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <cmath>
#include <utility>

namespace corvelle::app {

namespace proto = benchmark_protocol;

namespace {

// The draft model every speculative-decoding pair names.
constexpr const char* kDraftModelId = "llama-3.2-1b-q4";

// Rounds to the nearest whole MiB: 1572864 bytes are 1.5 MiB and give 2.
int roundedMiB(qint64 bytes) { return int(std::llround(double(bytes) / 1048576.0)); }

// A format without a case of its own is recorded as gguf.
BenchmarkRuntimeType runtimeTypeFor(ModelFormat format) {
  switch (format) {
    case ModelFormat::Litertlm:
    case ModelFormat::Tflite:
      return BenchmarkRuntimeType::litert;
    case ModelFormat::Mlx:
      return BenchmarkRuntimeType::mlx;
    default:
      return BenchmarkRuntimeType::gguf;
  }
}

// The settings a loaded model depends on; the rest apply per request.
bool sameEngineSettings(const InferenceConfig& a, const InferenceConfig& b) {
  // restorePreviousModel skips its reload when these match. A new setting that takes effect only
  // at load time belongs here too, or a model loaded with the wrong value would be left in place.
  return a.contextSize == b.contextSize && a.threads == b.threads && a.gpuLayers == b.gpuLayers &&
         a.kvCacheCompression == b.kvCacheCompression && a.flashAttn == b.flashAttn && a.mmprojPath == b.mmprojPath;
}

// The prompt speed from what the engine reported: its tokens over its own prompt time,
// else over the time to the first token; none when it reported no count.
std::optional<double> promptSpeed(const LocalStreamRecord& last, qint64 ttftMs) {
  // The evaluated count is preferred over the prompt's full count. With 128 evaluated tokens and
  // 250 ms of prompt time the speed is 512 tokens per second; without a prompt time, a first token
  // after 500 ms gives 256.
  const std::optional<qint64> count = last.promptEvaluated ? last.promptEvaluated : last.promptTokens;
  if (!count || *count <= 0) return std::nullopt;
  // The engine's prompt time is used only together with its evaluated count; a plain prompt token
  // count goes with the first-token time.
  if (last.promptEvaluated && last.promptMs && *last.promptMs > 0.0) return double(*count) * 1000.0 / *last.promptMs;
  if (ttftMs <= 0) return std::nullopt;
  return double(*count) / (double(ttftMs) / 1000.0);
}

// Marks a runner busy for as long as the coroutine body that holds it runs.
class ActiveMark {
 public:
  // The flag is cleared by the destructor, so it falls on every way out of the coroutine,
  // including a listener dropping the stream while it is suspended at a yield. Copying is disabled
  // because a second mark's end would clear the flag early.
  explicit ActiveMark(bool& flag) : _flag(flag) { _flag = true; }
  ~ActiveMark() { _flag = false; }
  ActiveMark(const ActiveMark&) = delete;
  ActiveMark& operator=(const ActiveMark&) = delete;

 private:
  bool& _flag;
};

}  // namespace

// ---- _PeakRssSampler ----

std::optional<qint64> _PeakRssSampler::residentBytes() {
  // Any failure to open or parse gives no value rather than zero. With 4096-byte pages, a resident
  // count of 25600 gives 104857600 bytes, or 100 MiB.
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return std::nullopt;
  // "size resident shared ...", in pages.
  const QList<QByteArray> fields = statm.read(256).simplified().split(' ');
  if (fields.size() < 2) return std::nullopt;
  bool ok = false;
  const qint64 pages = fields[1].toLongLong(&ok);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (!ok || pages < 0 || pageSize <= 0) return std::nullopt;
  return pages * qint64(pageSize);
}

// The first sample is taken at once, so a run shorter than one interval still has a reading. Later
// ones come from the timer and therefore need the event loop to turn.
void _PeakRssSampler::start() {
  _sample();
  _timer = std::make_unique<QTimer>();
  _timer->setInterval(kIntervalMs);
  // The handler holds a bare pointer to the sampler. Destroying the timer ends the connection, so
  // the sampler must stay where it is while the timer lives.
  QObject::connect(_timer.get(), &QTimer::timeout, [this]() { _sample(); });
  _timer->start();
}

void _PeakRssSampler::_sample() {
  // A failed reading leaves the peak as it was.
  if (const auto bytes = residentBytes(); bytes && *bytes > _peakBytes) _peakBytes = *bytes;
}

void _PeakRssSampler::cancel() { _timer.reset(); }

// Stops the timer, then samples once more to catch growth since the last tick.
int _PeakRssSampler::stopAndReadMB() {
  cancel();
  _sample();
  return roundedMiB(_peakBytes);
}

// ---- LocalBenchmarkRunner ----

LocalBenchmarkRunner::LocalBenchmarkRunner(LocalModel model, LocalInference& inference)
    : _model(std::move(model)), _inference(inference) {}

// Works the answer out from settings instead of asking the engine. The model must be GGUF and have
// a pair, the preference must be on, safe mode off, and the draft model downloaded with a file
// path. An exception counts as no, so this check cannot end a run.
QCoro::Task<bool> LocalBenchmarkRunner::_speculativeDecodingActuallyUsed(LocalModel model, DeviceCapabilities,
                                                                         ModelFormat format) {
  try {
    if (format != ModelFormat::Gguf) co_return false;
    if (!SpecDecodePairs::forTarget(model.id)) co_return false;
    if (!LocalModelPrefs::resolveSpecDecEnabled(platform::Preferences::instance(), model.id)) co_return false;
    if (SafeMode::isEnabled()) co_return false;
    for (const LocalModel& downloaded : LocalModelManager::instance().downloadedModels())
      if (downloaded.id == QLatin1String(kDraftModelId) && downloaded.filePath) co_return true;
  } catch (const std::exception& e) {
    qDebug().noquote() << "Benchmark: speculative decoding check failed:" << e.what();
  }
  co_return false;
}

QCoro::AsyncGenerator<BenchmarkProgress> LocalBenchmarkRunner::run(BenchmarkConfig requested,
                                                                   DeviceCapabilities device) {
  // The body starts only when the stream is first listened to, so the flag is cleared then and not
  // when run is called.
  _cancelled = false;
  const ActiveMark active(_active);
  // A turn kept by an earlier run would make this one wait for itself.
  _keptTurn.reset();
  const BenchmarkConfig config = proto::boundedConfig(requested);
  _PeakRssSampler sampler;
  std::optional<QString> failure;

  // ---- preparation ----
  InferenceConfig engine;
  QString thermal;
  try {
    auto initializing = InferenceManager::instance().initialize();
    co_await std::move(initializing);
    engine = InferenceManager::instance().config();
    // Read before the load and the repetitions, so it shows the device's state before this run
    // warms it.
    thermal = thermalStatusName(ThermalMonitor::instance().current());
  } catch (const std::exception& e) {
    failure = proto::failureText(e);
  }
  // C++ does not allow co_yield inside a catch handler, so handlers store the text and the error
  // is yielded after them. The later failure checks follow the same pattern.
  if (failure) {
    BenchmarkProgress event{BenchmarkError{*failure}};
    co_yield event;
    co_return;
  }
  const QString prompt = benchmarkPrompt(config);
  {
    BenchmarkProgress event{BenchmarkPhaseUpdate{proto::loadingPhase(), 0, 0.0, 0}};
    co_yield event;
  }

  // The whole run holds the one model: a chat reply, an agent task or a local API request
  // asking meanwhile waits for it instead of having its model replaced under it.
  _waitCancel = CancelToken::create();
  // The token exists only while the run queues, so that this wait can be broken off. An acquire
  // that yields no turn ends the run as cancelled, before any model is touched.
  auto acquiring = _inference.generationQueue()->acquire(_waitCancel);
  const std::shared_ptr<GenerationQueue::Turn> turn = co_await std::move(acquiring);
  _waitCancel.reset();
  // The turn is shared, so a kept copy holds the queue after this coroutine ends. That lets the
  // quality pass use the measured model before anyone else can replace it.
  if (_keepTurn) _keptTurn = turn;
  if (!turn) {
    BenchmarkProgress event{BenchmarkCancelled{}};
    co_yield event;
    co_return;
  }

  const ModelFormat format = _model.effectiveFormat();
  if (!_model.filePath || _model.filePath->isEmpty()) {
    BenchmarkProgress event{BenchmarkError{AppLocalizations::current().benchRunnerNoModelFile()}};
    co_yield event;
    co_return;
  }
  // Must come before the load, which replaces the loaded path and settings. A path already noted
  // is left alone: on a second run without a restore between, the loaded model may be the measured
  // one from the first.
  if (!_previousPath && _inference.isModelLoaded() && _inference.loadedModelPath()) {
    _previousPath = _inference.loadedModelPath();
    _previousConfig = _inference.loadedConfig();
  }
  try {
    LoadModelOptions options;
    options.format = format;
    auto loading = _inference.loadModel(*_model.filePath, engine, options);
    co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = proto::failureText(e);
  }
  if (failure) {
    BenchmarkProgress event{BenchmarkError{*failure}};
    co_yield event;
    co_return;
  }
  // A cancel during the load lets the load finish, then ends the run.
  if (_cancelled) {
    BenchmarkProgress event{BenchmarkCancelled{}};
    co_yield event;
    co_return;
  }
  // Done before the sampler and the total clock start, so neither this check nor the load counts
  // towards the run's time.
  auto checking = _speculativeDecodingActuallyUsed(_model, device, format);
  const bool speculative = co_await std::move(checking);
  sampler.start();
  QElapsedTimer total;
  total.start();

  // ---- repetitions ----
  proto::RunFigures figures;
  for (int rep = 0; rep < config.repetitions; ++rep) {
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    {
      BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repStartPhase(rep, config.repetitions), rep, 0.0, 0}};
      co_yield event;
    }
    // Started before the stream is requested, so the first-token time includes all the work up to
    // the first piece.
    proto::RepClock clock;
    qint64 tokens = 0;
    int pieces = 0;
    LocalStreamRecord last;
    try {
      CompleteStreamOptions options;
      // Each repetition evaluates the whole prompt; a cached prefix would measure nothing.
      options.freshPrompt = true;
      // The third argument is the temperature-like setting at zero for each repetition.
      auto stream = _inference.completeStream(prompt, config.generationTokens, 0.0, options);
      auto it = co_await stream.begin();
      for (; it != stream.end(); co_await ++it) {
        // Leaves only the piece loop; the check after the try block sends the final event, once
        // the stream has been destroyed.
        if (_cancelled) break;
        const LocalStreamRecord& piece = *it;
        clock.markFirstToken();
        // A piece that reports no count is taken as one token, so pieces of 3, 0 and 2 tokens add
        // up to 6.
        tokens += piece.tokenCount > 0 ? piece.tokenCount : 1;
        ++pieces;
        // Each figure is copied only when present, so a later piece without it does not erase what
        // an earlier one reported.
        if (piece.promptTokens) last.promptTokens = piece.promptTokens;
        if (piece.promptEvaluated) last.promptEvaluated = piece.promptEvaluated;
        if (piece.promptMs) last.promptMs = piece.promptMs;
        // Counts pieces, not tokens: the 10th, 20th and 30th piece send an update, however many
        // tokens they carried.
        if (pieces % proto::kUpdateEvery == 0) {
          BenchmarkProgress event{BenchmarkPhaseUpdate{proto::repGeneratingPhase(rep, config.repetitions), rep,
                                                       clock.liveRate(tokens), int(tokens)}};
          co_yield event;
        }
      }
    } catch (const std::exception& e) {
      failure = proto::failureText(e);
    }
    // Checked before the cancel flag, so a repetition that failed is reported as an error even if
    // a cancel arrived as well.
    if (failure) {
      BenchmarkProgress event{BenchmarkError{*failure}};
      co_yield event;
      co_return;
    }
    if (_cancelled) {
      BenchmarkProgress event{BenchmarkCancelled{}};
      co_yield event;
      co_return;
    }
    // A repetition that is too short adds no figures and sends no BenchmarkRepComplete, and the
    // run goes on with the next one.
    if (tokens < proto::kMinValidTokens || !clock.hasFirstToken()) continue;
    const qint64 ttft = clock.ttftMs();
    const double seconds = clock.decodeSeconds();
    // Divides by the time since the first token, so the wait for the prompt is left out: 100
    // tokens over 4 seconds give 25 per second.
    const double generation = seconds > 0.0 ? double(tokens) / seconds : 0.0;
    const std::optional<double> promptRate = promptSpeed(last, ttft);
    // Left out when unknown, so the mean is not pulled down by a zero; the event below shows 0.0
    // instead. This list can therefore be shorter than the other two.
    if (promptRate) figures.promptSpeeds << *promptRate;
    figures.generationSpeeds << generation;
    figures.ttfts << ttft;
    {
      BenchmarkProgress event{BenchmarkRepComplete{rep, promptRate.value_or(0.0), generation, int(ttft)}};
      co_yield event;
    }
  }

  // Reached with nothing when every repetition was too short, or when the bounded configuration
  // asked for none.
  if (figures.empty()) {
    BenchmarkProgress event{BenchmarkError{proto::noValidRepetitions()}};
    co_yield event;
    co_return;
  }
  BenchmarkResult result;
  result.modelId = _model.id;
  result.modelName = _model.name;
  result.modelSize = _model.sizeFormatted();
  result.modelParams = _model.parameterCount;
  // These are the configured amounts after bounding, not the counts the engine reported.
  result.promptTokens = config.promptTokens;
  result.generationTokens = config.generationTokens;
  result.isStandard = config.isStandard;
  result.parallelPrompts = 1;
  result.contextSize = int(engine.contextSize);
  result.cpuThreads = int(engine.threads);
  result.gpuLayers = int(engine.gpuLayers);
  result.flashAttention = engine.flashAttn;
  result.kvCacheType = engine.kvCacheCompression;
  result.batchSize = 512;
  result.ubatchSize = 256;
  // Read here, after the last repetition, so the peak covers all of them.
  result.peakMemoryMB = sampler.stopAndReadMB();
  result.totalMemoryMB = int(device.totalMemoryMB);
  result.deviceModel = device.deviceModel;
  result.cpuCores = int(device.cpuCores);
  result.architecture = device.architecture;
  result.gpuName = device.gpuName;
  result.osVersion = device.osVersion;
  result.chipset = normalizeChipset(device.gpuName, device.deviceModel);
  result.quantization = _model.quantizationForFormat(format);
  // The size for the measured format is preferred, with the model's general size as the fallback.
  result.modelFileSizeMB = roundedMiB(_model.sizeForFormat(format).value_or(_model.sizeBytes));
  result.backend = _model.backendForFormat(format).value_or(QStringLiteral("cpu"));
  result.speculativeDecoding = speculative;
  result.runtimeVersion = QString();
#ifdef NDEBUG
  result.isDebugBuild = false;
#else
  result.isDebugBuild = true;
#endif
  result.thermalAtStart = thermal;
  result.runtimeType = runtimeTypeFor(format);
  // Sets the repetition count to the valid ones, while the elapsed time also covers those that
  // were skipped.
  figures.fillInto(result, total.elapsed());
  {
    BenchmarkProgress event{BenchmarkComplete{result}};
    co_yield event;
  }
}

// Passes the pass's events on unchanged. The runner object lives in this coroutine's frame, so it
// lasts as long as the stream, and the mark makes restorePreviousModel wait for the queue
// meanwhile.
QCoro::AsyncGenerator<QualityProgress> LocalBenchmarkRunner::runQualityPass() {
  const ActiveMark active(_active);
  BenchmarkQualityRunner pass(_inference);
  auto progress = pass.run(_keptTurn);
  auto it = co_await progress.begin();
  for (; it != progress.end(); co_await ++it) co_yield *it;
}

QCoro::Task<> LocalBenchmarkRunner::restorePreviousModel() {
  // While the run or the pass still uses the model, the reload waits for their turn to end.
  std::shared_ptr<GenerationQueue::Turn> turn = _active ? nullptr : std::move(_keptTurn);
  // When a run or pass is active, this gives up only the kept share; the turn itself ends when its
  // other holders let go.
  _keptTurn.reset();
  if (!_previousPath) co_return;
  const QString path = *_previousPath;
  const std::optional<InferenceConfig> config = _previousConfig;
  // Cleared before the first wait, so a second call made meanwhile finds nothing to restore and
  // returns.
  _previousPath.reset();
  _previousConfig.reset();
  if (!turn) {
    auto acquiring = _inference.generationQueue()->acquire(nullptr);
    turn = co_await std::move(acquiring);
  }
  // If no settings were noted with the path, the current ones are used.
  const InferenceConfig wanted = config.value_or(InferenceManager::instance().config());
  // The turn may have been waited for, so the loaded model is looked at only now. With the same
  // path and matching load settings, a reload would change nothing.
  if (_inference.isModelLoaded() && _inference.loadedModelPath() == path && _inference.loadedConfig() &&
      sameEngineSettings(*_inference.loadedConfig(), wanted))
    co_return;
  bool failed = false;
  try {
    auto loading = _inference.loadModel(path, wanted);
    co_await std::move(loading);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Benchmark: the previous model did not load again:" << e.what();
    failed = true;
  }
  // Better no model than the measured one answering in the chat's name.
  if (failed) {
    // Runs after the handler because co_await is not allowed inside one either. The turn is still
    // held, so no queued request runs between the failed load and the unload.
    auto unloading = _inference.unloadModel();
    co_await std::move(unloading);
  }
}

}  // namespace corvelle::app

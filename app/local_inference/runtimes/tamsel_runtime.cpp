/*
 * Runs text generation on the Tamsel engine for one held model at a time. loadModel() frees the
 * old model, records the path and settings and, unless fast load is on, sends a short warm-up
 * request whose log also feeds EngineBackendInfo. inferStream() and complete() then build their
 * requests with generationRequest(), and the engine answers through callbacks that a channel or an
 * awaiter turns into coroutine results. _path, _config and _loaded describe the held model and are
 * cleared together by releaseHeldModel(); _running lists the requests that stop() cancels.
 */
#include "local_inference/runtimes/tamsel_runtime.h"
#include "local_inference/model_file_check.h"

#include "platform/stream_channel.h"

#include "platform/callback_awaiter.h"
#include "platform/preferences.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"
#include "tamsel/binding/tamsel_fixed_inference.h"
#include "tamsel/binding/tamsel_io.h"
#include "tamsel/binding/tamsel_media.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace corvelle::app {

using platform::Preferences;

namespace {

// A missing option and an empty one both give an empty string, so callers can test for "not set"
// with isEmpty().
QString optionText(const QVariantMap& options, const char* key) {
  const QVariant v = options.value(QString::fromLatin1(key));
  return v.isNull() ? QString() : v.toString();
}

// The fallback stands in for a missing or null option only; a stored false is kept. The two number
// readers below follow the same rule, so a stored 0 is kept as well.
bool optionBool(const QVariantMap& options, const char* key, bool fallback) {
  const QVariant v = options.value(QString::fromLatin1(key));
  return v.isNull() || !v.isValid() ? fallback : v.toBool();
}

qint64 optionInt(const QVariantMap& options, const char* key, qint64 fallback) {
  const QVariant v = options.value(QString::fromLatin1(key));
  return v.isNull() || !v.isValid() ? fallback : v.toLongLong();
}

double optionDouble(const QVariantMap& options, const char* key, double fallback) {
  const QVariant v = options.value(QString::fromLatin1(key));
  return v.isNull() || !v.isValid() ? fallback : v.toDouble();
}

// Rounds down to whole MiB. A missing file gives 0, which leads to the shortest warm-up limit.
qint64 fileSizeMiB(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() / 1048576 : 0;
}

}  // namespace

// complete() hands this object's address to engine callbacks, which relies on the instance staying
// alive while the process runs.
std::shared_ptr<TamselRuntime> TamselRuntime::shared() {
  static auto runtime = std::make_shared<TamselRuntime>();
  return runtime;
}

RuntimeCapabilities TamselRuntime::capabilities() const {
  RuntimeCapabilities caps;
  // The answer depends on the held configuration: it is false with no model, and setMmprojPath()
  // can change it without a new load.
  caps.visionInput = _config && !_config->options.value(QStringLiteral("mmprojPath")).isNull() &&
                     _config->options.value(QStringLiteral("mmprojPath")).isValid();
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::Gbnf;
  return caps;
}

// Allows 30 seconds for each whole GiB on top of 120. For 4900 MiB the division gives 4, so the
// limit is 240 seconds; from 8192 MiB on it stays at 360.
int TamselRuntime::warmupTimeoutFor(qint64 modelSizeMiB) {
  const qint64 seconds = 120 + 30 * (modelSizeMiB / 1024);
  return int(std::clamp<qint64>(seconds, 120, 360));
}

bool TamselRuntime::shouldSkipWarmup(const QVariantMap& options) { return optionBool(options, "fastLoad", false); }

// Any other text, including "off" and an empty string, gives 0.
int TamselRuntime::mapKvCacheType(const QString& compression) {
  if (compression == QLatin1String("tq4")) return 42;
  if (compression == QLatin1String("tq3")) return 41;
  return 0;
}

EngineBackendInfo& EngineBackendInfo::current() {
  static EngineBackendInfo info;
  return info;
}

// Names are collected until a known one contains "variant". From then on, warm-ups leave the
// stored list alone, while the performance summary is still read each time.
bool TamselRuntime::shouldCaptureBackends() {
  const QStringList& known = EngineBackendInfo::current().registeredBackends;
  if (known.isEmpty()) return true;
  return std::none_of(known.begin(), known.end(),
                      [](const QString& entry) { return entry.contains(QLatin1String("variant")); });
}

// Adds to the capture rather than replacing it, so the log may arrive in several calls. One call
// may hold several lines, separated by the literal marker "[NL]".
void TamselRuntime::readWarmupLog(const QString& text, bool capturing, WarmupCapture& capture) {
  // Needs at least two spaces between the tag and the dash: "[tamsel]  - CPU" gives "CPU", while
  // the same line with a single space is passed over.
  static const QRegularExpression backendLine(QStringLiteral("^\\[tamsel\\]\\s{2,}-\\s+(.+)$"));
  static const QRegularExpression folderLine(QStringLiteral("\\[tamsel\\] Loading backends from: (.+)$"));
  static const QRegularExpression perfLine(QStringLiteral("\\[PERF SUMMARY\\] (.+)$"));
  for (const QString& raw : text.split(QStringLiteral("[NL]"))) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    // Tested before the capturing flag, so the summary is read even when backend names are not
    // wanted. If several appear, the last one wins.
    if (const auto m = perfLine.match(line); m.hasMatch()) {
      capture.summary = m.captured(1).trimmed();
      continue;
    }
    if (!capturing) continue;
    if (const auto m = folderLine.match(line); m.hasMatch()) {
      capture.loadFolder = m.captured(1).trimmed();
    } else if (const auto m2 = backendLine.match(line); m2.hasMatch()) {
      const QString backend = m2.captured(1).trimmed();
      if (!backend.isEmpty()) capture.backends.append(backend);
    }
  }
}

void TamselRuntime::applyWarmupCapture(const WarmupCapture& capture) {
  auto& info = EngineBackendInfo::current();
  bool changed = false;
  // The list and the folder are replaced together, so that they describe the same load. If only
  // one of them was logged, the other is emptied.
  if (!capture.backends.isEmpty() || capture.loadFolder) {
    QStringList unique;
    for (const QString& b : capture.backends) {
      // Drops repeated names but keeps the order in which they first appeared.
      if (!unique.contains(b)) unique.append(b);
    }
    info.registeredBackends = unique;
    info.backendLoadDir = capture.loadFolder;
    changed = true;
  }
  // The time belongs to the summary; a capture with backend names alone leaves the earlier time in
  // place.
  if (capture.summary) {
    info.perfSummary = capture.summary;
    info.backendCapturedAt = QDateTime::currentDateTime();
    changed = true;
  }
  if (changed) EngineBackendInfo::persist();
}

void EngineBackendInfo::persist() {
  // Everything is caught because this runs during a model load, which must not fail over
  // diagnostic data that could not be stored.
  try {
    const auto& info = current();
    auto& prefs = Preferences::instance();
    prefs.setStringList(QString::fromLatin1(TamselRuntime::kRegisteredBackendsKey), info.registeredBackends);
    // A missing folder is removed from the store, or restore() would bring back one from an
    // earlier load. A missing time or summary leaves its stored value untouched.
    if (info.backendLoadDir)
      prefs.setString(QString::fromLatin1(TamselRuntime::kBackendLoadDirKey), *info.backendLoadDir);
    else
      prefs.remove(QString::fromLatin1(TamselRuntime::kBackendLoadDirKey));
    if (info.backendCapturedAt) {
      prefs.setInt(QString::fromLatin1(TamselRuntime::kBackendCapturedAtKey),
                   info.backendCapturedAt->toMSecsSinceEpoch());
    }
    if (info.perfSummary) prefs.setString(QString::fromLatin1(TamselRuntime::kPerfSummaryKey), *info.perfSummary);
  } catch (...) {
  }
}

// Missing or empty entries leave the current values as they are. The time is read as milliseconds
// since the epoch, the unit persist() writes.
void EngineBackendInfo::restore() {
  try {
    auto& info = current();
    const auto& prefs = Preferences::instance();
    if (auto list = prefs.getStringList(QString::fromLatin1(TamselRuntime::kRegisteredBackendsKey));
        list && !list->isEmpty()) {
      info.registeredBackends = *list;
    }
    if (auto dir = prefs.getString(QString::fromLatin1(TamselRuntime::kBackendLoadDirKey)); dir && !dir->isEmpty()) {
      info.backendLoadDir = *dir;
    }
    if (auto at = prefs.getInt(QString::fromLatin1(TamselRuntime::kBackendCapturedAtKey))) {
      info.backendCapturedAt = QDateTime::fromMSecsSinceEpoch(*at);
    }
    if (auto summary = prefs.getString(QString::fromLatin1(TamselRuntime::kPerfSummaryKey));
        summary && !summary->isEmpty()) {
      info.perfSummary = *summary;
    }
  } catch (...) {
  }
}

// Does nothing when no model is held. Otherwise the next request picks up the new path, because
// generationRequest() reads the options each time.
void TamselRuntime::setMmprojPath(const QString& path) {
  if (_config) _config->options.insert(QStringLiteral("mmprojPath"), path);
}

// Dereferences _config without a check, so callers must first make sure that a model is held, as
// inferStream() and complete() do.
tamsel::TamselInferenceRequest TamselRuntime::generationRequest(const QString& prompt, const InferenceParams& params,
                                                                const GenerationInputs& inputs) const {
  const QVariantMap& options = _config->options;
  tamsel::TamselInferenceRequest r;
  r.input = prompt;
  const QString projector = optionText(options, "mmprojPath");
  // One media item leads the prompt, audio before images; without a projector the
  // engine could not read it, so the text goes alone.
  if (!projector.isEmpty() && !inputs.audio.isEmpty()) {
    r.input = tamsel::buildTamselAudioInput(prompt, inputs.audio.first());
    r.mmprojPath = projector;
  } else if (!projector.isEmpty() && !inputs.images.isEmpty()) {
    // Only the first image is sent. mmprojPath is set in these two branches alone, so a request of
    // plain text leaves it at its default.
    r.input = tamsel::buildTamselVisionInput(prompt, inputs.images.first());
    r.mmprojPath = projector;
  }
  r.maxTokens = params.maxTokens;
  r.temperature = params.temperature;
  r.topP = params.topP;
  r.topK = params.topK;
  r.minP = params.minP;
  r.penaltyRepeat = params.penaltyRepeat;
  r.penaltyFreq = params.penaltyFrequency;
  // The engine is told the model path and the load settings with every request.
  // performWarmupInference() fills in the same fields separately, so a change here usually needs
  // one there.
  r.modelPath = _path;
  r.contextSize = _config->contextSize;
  r.numGpuLayers = _config->gpuLayers;
  r.numThreads = _config->threads;
  const int cacheType =
      mapKvCacheType(optionText(options, "kvCacheCompression").isEmpty() ? QStringLiteral("off")
                                                                         : optionText(options, "kvCacheCompression"));
  r.cacheTypeK = cacheType;
  r.cacheTypeV = cacheType;
  r.flashAttn = optionBool(options, "flashAttn", true);
  r.draftModelPath = optionText(options, "draftModelPath");
  r.draftNumGpuLayers = optionInt(options, "draftNumGpuLayers", 0);
  r.nDraft = optionInt(options, "nDraft", 0);
  r.draftPMin = optionDouble(options, "draftPMin", 0.0);
  r.ctxCheckpoints = optionInt(options, "ctxCheckpoints", 0);
  r.grammar = inputs.grammar;
  r.nProbs = inputs.nProbs;
  r.probsCandidates = inputs.probsCandidates;
  return r;
}

// May be called repeatedly: with an empty path there is nothing to free. A std::exception from the
// engine is logged and dropped, so the fields below are still reset.
void TamselRuntime::releaseHeldModel() {
  if (!_path.isEmpty()) {
    try {
      tamsel::tamselFreeModel(_path);
    } catch (const std::exception& e) {
      qDebug().noquote() << "TamselRuntime: free failed:" << e.what();
    }
  }
  _loaded = false;
  _path.clear();
  _config.reset();
  _emittedLength = 0;
}

QCoro::Task<bool> TamselRuntime::loadModel(QString path, RuntimeConfig config) {
  // The engine keeps every model it loaded until it is told to free it: the one held
  // now goes first, also when its own load failed or a new file comes.
  releaseHeldModel();
  refuseDamagedModelFile(path);
  // The path and settings are stored before the warm-up because it reads them. _loaded follows
  // only at the end, which keeps inferStream() and complete() refusing requests until then.
  _path = path;
  _config = config;
  // Fast load answers true without sending the engine a request, so a model it cannot load shows
  // up only at the first real one.
  if (shouldSkipWarmup(config.options)) {
    _loaded = true;
    co_return true;
  }
  try {
    auto warmup = performWarmupInference();
    co_await std::move(warmup);
  } catch (...) {
    // A failed or timed-out warm-up may have left the weights in the engine.
    releaseHeldModel();
    throw;
  }
  _loaded = true;
  co_return true;
}

// Has the engine load the model by generating up to five tokens for "Hi", and throws if that times
// out or the reply reports an error. It does not free the model itself; loadModel() does so when
// this throws.
QCoro::Task<> TamselRuntime::performWarmupInference() {
  if (_path.isEmpty() || !_config) throw InferenceError(QStringLiteral("Model not configured for warm-up"));
  QElapsedTimer elapsed;
  elapsed.start();
  // A copy, because gpuLayers is read again after the await, and unloadModel() may have reset
  // _config by then.
  const RuntimeConfig config = *_config;
  const int cacheType =
      mapKvCacheType(config.options.value(QStringLiteral("kvCacheCompression"), QStringLiteral("off")).toString());

  struct State {
    WarmupCapture capture;
    bool capturing = false;
    QString lastText;
    bool done = false;
    std::function<void()> wake;
  };
  // Shared ownership is needed: the engine's callbacks hold this state and may still run after a
  // timeout has ended the coroutine.
  auto state = std::make_shared<State>();
  state->capturing = shouldCaptureBackends();

  tamsel::TamselInferenceRequest r;
  r.input = QStringLiteral("Hi");
  r.maxTokens = 5;
  r.modelPath = _path;
  r.contextSize = config.contextSize;
  r.numGpuLayers = config.gpuLayers;
  r.numThreads = config.threads;
  r.temperature = 0.7;
  r.topP = 0.95;
  r.topK = 40;
  r.minP = 0.0;
  r.penaltyFreq = 0.0;
  r.penaltyRepeat = 1.1;
  r.cacheTypeK = cacheType;
  r.cacheTypeV = cacheType;
  r.flashAttn = optionBool(config.options, "flashAttn", true);
  r.ctxCheckpoints = 0;
  // Exceptions are stopped here so that a log line that cannot be read does not throw into the
  // engine.
  r.log = [state](const QString& text) {
    try {
      readWarmupLog(text, state->capturing, state->capture);
    } catch (...) {
    }
  };
  // The final answer may come before the waiter below is set up. In that case wake is still empty,
  // and the done flag alone carries the news.
  const int id = tamsel::tamselInferenceFixed(r, [state](const QString& text, const QString&, bool done) {
    state->lastText = text;
    if (done && !state->done) {
      state->done = true;
      // wake is emptied before it is called, so it runs at most once.
      if (auto wake = std::exchange(state->wake, nullptr)) wake();
    }
  });

  const qint64 sizeMiB = fileSizeMiB(_path);
  const int timeoutSeconds = warmupTimeoutFor(sizeMiB);
  auto waiter = platform::awaitCallback<bool>([state, timeoutSeconds](std::function<void(bool)> finish) {
    // Covers an answer that came before this point; nothing would call wake any more, and the wait
    // would last until the timeout.
    if (state->done) {
      finish(true);
      return;
    }
    // The timer is not cancelled when the answer comes, so finish may be called a second time
    // later; awaitCallback has to accept that.
    state->wake = [finish] { finish(true); };
    QTimer::singleShot(timeoutSeconds * 1000, QCoreApplication::instance(), [finish] { finish(false); });
  });
  const bool completed = co_await waiter;
  if (!completed) {
    // Cleared before the cancel, so that a last callback from the engine cannot wake a wait that
    // is already over.
    state->wake = nullptr;
    tamsel::tamselCancelInferenceFixed(id);
    throw InferenceError(QStringLiteral("Model warmup timed out after %1 seconds").arg(timeoutSeconds));
  }
  const qint64 ms = elapsed.elapsed();
  FirebaseAnalyticsManager::instance().logModelLoadPhases(sizeMiB, config.gpuLayers, ms);
  // Stored before the reply is judged, so that what the engine logged about its backends is kept
  // for a failed load too.
  applyWarmupCapture(state->capture);
  // The engine reports a failed load as ordinary reply text, so completing in time is not enough
  // and the text itself has to be searched.
  if (state->lastText.contains(QLatin1String("Error:")) || state->lastText.contains(QLatin1String("Failed"))) {
    throw InferenceError(QStringLiteral("Model loading failed during warmup: ") + state->lastText);
  }
}

namespace {

// Forgets a request of the runtime when its stream or completion ends, however it ends.
struct RunningRequest {
  // The defaults make the destructor do nothing until a list and a valid id have been set.
  QList<int>* running = nullptr;
  int id = -1;
  // Also runs when the consumer drops the stream halfway, since destroying the generator destroys
  // its locals.
  ~RunningRequest() {
    if (running && id >= 0) running->removeAll(id);
  }
};

}  // namespace

QCoro::AsyncGenerator<RuntimeStreamRecord> TamselRuntime::inferStream(QString prompt, InferenceParams params,
                                                                      GenerationInputs inputs) {
  if (!_loaded || _path.isEmpty() || !_config) throw InferenceError(QStringLiteral("No model loaded in TamselRuntime"));
  // The engine sends the whole text so far with each event; this marks how much of it has already
  // been passed on, so it must start at zero for a new reply.
  _emittedLength = 0;
  qint64 counter = 0;
  std::optional<qint64> promptTokens;
  auto channel = platform::StreamChannel<tamsel::TamselEngineText>::create();
  tamsel::TamselCancelOnDrop guard;
  // The callback holds only the channel and shares its ownership, so an answer that arrives after
  // the stream was dropped touches neither this runtime nor the destroyed frame.
  guard.id = tamsel::tamselInferenceFixed(generationRequest(prompt, params, inputs),
                                          [channel](const QString& text, const QString& json, bool done) {
                                            channel->add(tamsel::TamselEngineText{text, done, json});
                                          });
  _running.append(guard.id);
  RunningRequest forget{&_running, guard.id};
  QString previous;
  while (true) {
    auto next = channel->next();
    auto event = co_await next;
    if (!event) break;
    if (isEngineFailure(event->text, event->done, previous)) {
      // Tells the guard that the request is over, so that leaving by the throw does not cancel it.
      guard.finished = true;
      throw InferenceError(event->text);
    }
    if (!event->text.isEmpty()) previous = event->text;
    // The engine counts tokens; a piece that completes a character may be several of them.
    const tamsel::TamselTokenCounts counts = tamsel::tamselTokenCounts(event->json);
    // A negative count means the event carried none. The last known prompt count is kept and goes
    // with later records too.
    if (counts.evaluated >= 0) promptTokens = counts.evaluated;
    // With 5 tokens counted so far, a reported 7 gives a total of 7 and a record of 2 tokens.
    // Without a report the piece counts as one, giving 6. A report of 4 leaves the total at 5, so
    // it never goes backwards.
    const auto tokensNow = [&]() {
      return counts.predicted >= 0 ? std::max<qint64>(counts.predicted, counter) : counter + 1;
    };
    if (auto piece = tamsel::takeNewText(event->text, _emittedLength)) {
      const qint64 total = tokensNow();
      RuntimeStreamRecord record{*piece, total, total - counter, promptTokens};
      counter = total;
      co_yield record;
    } else if (event->done && counts.predicted > counter) {
      // Tokens at the end that showed no text still count.
      RuntimeStreamRecord record{QString(), counts.predicted, counts.predicted - counter, promptTokens};
      counter = counts.predicted;
      co_yield record;
    }
    if (event->done) {
      guard.finished = true;
      break;
    }
  }
}

// Collects the reply through a callback of its own instead of reading inferStream(), which also
// lets it return the final event's JSON.
QCoro::Task<Completion> TamselRuntime::complete(QString prompt, InferenceParams params, GenerationInputs inputs) {
  if (!_loaded || _path.isEmpty() || !_config) throw InferenceError(QStringLiteral("No model loaded in TamselRuntime"));
  struct Outcome {
    Completion completion;
    std::optional<QString> error;
  };
  struct State {
    QString latest;  // the latest reply text that is not empty
    int id = -1;
  };
  auto state = std::make_shared<State>();
  const tamsel::TamselInferenceRequest request = generationRequest(prompt, params, inputs);
  // The runtime lives as long as the process, so the engine's late answers may reach it.
  auto waiter = platform::awaitCallback<Outcome>([this, state, request](std::function<void(Outcome)> finish) {
    state->id = tamsel::tamselInferenceFixed(
        request, [this, state, finish](const QString& text, const QString& json, bool done) {
          if (done) _running.removeAll(state->id);
          if (isEngineFailure(text, done, state->latest)) {
            finish(Outcome{{}, text});
            return;
          }
          // The last event may arrive without text, so the latest text that was not empty becomes
          // the reply.
          if (!text.isEmpty()) state->latest = text;
          if (done) finish(Outcome{Completion{state->latest, json}, std::nullopt});
        });
    _running.append(state->id);
  });
  const Outcome outcome = co_await waiter;
  // The failure travels out of the engine's callback as a value and is thrown here, where the
  // awaiting caller receives it.
  if (outcome.error) throw InferenceError(*outcome.error);
  co_return outcome.completion;
}

// Only asks the engine to cancel. The ids stay listed until the stream ends or the completion gets
// its final answer. A warm-up is not in the list and is not stopped.
void TamselRuntime::stop() {
  for (const int id : _running) tamsel::tamselCancelInferenceFixed(id);
}

// Needs a path but not _loaded, so unlike generation it is not refused during a warm-up.
QCoro::Task<QList<int>> TamselRuntime::tokenize(QString text) {
  if (_path.isEmpty()) throw InferenceError(QStringLiteral("No model loaded in TamselRuntime"));
  auto tokenizing = tamsel::tamselTokenizeIds(tamsel::TamselTokenizeRequest{text, _path});
  const std::optional<QList<int>> ids = co_await std::move(tokenizing);
  if (!ids) throw InferenceError(QStringLiteral("The tokenizer failed for ") + _path);
  co_return *ids;
}

// The release happens without suspending; co_return is there to make the function a coroutine that
// returns a Task.
QCoro::Task<> TamselRuntime::unloadModel() {
  releaseHeldModel();
  co_return;
}

QCoro::Task<bool> TamselRuntime::saveState(QString path) {
  if (_path.isEmpty()) co_return false;
  // A copy for the thread and for the check at the end: if the model was unloaded or replaced
  // during the save, the answer is false even though a file was written.
  const QString model = _path;
  auto waiter = platform::awaitCallback<bool>([model, path](std::function<void(bool)> finish) {
    // The save blocks for as long as the engine writes; a short-lived thread keeps the
    // UI thread free.
    std::thread([model, path, finish] {
      bool saved = false;
      try {
        saved = tamsel::tamselSaveState(model, path);
      } catch (const std::exception& e) {
        qDebug().noquote() << "TamselRuntime: state save failed:" << e.what();
      }
      // The result is queued to the application object's thread, so the coroutine does not resume
      // on the worker thread.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [finish, saved] { finish(saved); }, Qt::QueuedConnection);
    }).detach();
  });
  const bool saved = co_await waiter;
  co_return saved&& _path == model;
}

// The engine call runs directly on the calling thread, unlike the one in saveState(). The result
// is 0 both when no model is held and when the engine throws a std::exception, so a caller cannot
// tell these apart.
QCoro::Task<qint64> TamselRuntime::loadState(QString path) {
  if (_path.isEmpty()) co_return 0;
  try {
    co_return tamsel::tamselLoadState(_path, path);
  } catch (const std::exception& e) {
    qDebug().noquote() << "TamselRuntime: state load failed:" << e.what();
    co_return 0;
  }
}

}  // namespace corvelle::app

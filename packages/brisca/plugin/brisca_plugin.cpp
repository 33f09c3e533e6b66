/*
 * Loads a language model and answers prompts with it, either as one whole reply or as a stream of
 * events. Method calls arrive on the plug-in's thread; loading and generating run on a thread
 * pool, and stream events are queued back to that thread. The model and its loaded flag are shared
 * under a lock, while a generation number and a task object decide whether a stream's output still
 * counts. Replies on one model take turns. A model has to be initialized before either kind of
 * reply is accepted.
 */
#include "brisca_plugin.h"

#include "stop_cutter.h"
#include "tokenizer_bridge.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <limits>
#include <mutex>

namespace corvelle::brisca {

using engine::StreamEvent;
using platform::MethodResult;

namespace {

// 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
constexpr qint64 kCacheLimitBytes = qint64(512) << 20;
constexpr int kSinkRemovalDelayMs = 50;

const QString kInvalidArgs = QStringLiteral("INVALID_ARGS");
const QString kNotInitialized = QStringLiteral("NOT_INITIALIZED");
const QString kInferenceError = QStringLiteral("INFERENCE_ERROR");

// The prompt and sampling values of "sendMessage" and "startStream", with their defaults.
struct Sampling {
  QString prompt;
  float temperature = 0.7f;
  float topP = 0.95f;
  int topK = 40;
  // Counts the items a generation gives, including those that are not text.
  qint64 itemLimit = 4096;
};

// Answers false after giving the argument error of the two reply methods.
bool readSampling(const QVariant& arguments, Sampling& out, const MethodResult& result) {
  const std::optional<QVariantMap> map = engine::argumentMap(arguments);
  if (!map) {
    result.error(kInvalidArgs, QStringLiteral("arguments map is required"));
    return false;
  }
  // "prompt" wins when both keys are there; "message" is only the fallback.
  std::optional<QString> prompt = engine::stringArgument(*map, QStringLiteral("prompt"));
  if (!prompt) prompt = engine::stringArgument(*map, QStringLiteral("message"));
  if (!prompt) {
    result.error(kInvalidArgs, QStringLiteral("prompt is required"));
    return false;
  }
  out.prompt = *prompt;
  // The defaults repeat those in Sampling, and a successful read overwrites every field, so a
  // changed default has to be changed here as well.
  out.temperature = float(engine::doubleArgument(*map, QStringLiteral("temperature"), 0.7));
  out.topP = float(engine::doubleArgument(*map, QStringLiteral("topP"), 0.95));
  // Clamped before it is narrowed: 5,000,000,000 becomes 2,147,483,647 instead of wrapping round
  // to an unrelated number.
  out.topK = int(std::clamp<qint64>(engine::intArgument(*map, QStringLiteral("topK"), 40),
                                    std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const qint64 maxTokens = engine::intArgument(*map, QStringLiteral("maxTokens"), 4096);
  // The limit is at least one: 0, -5 and 1 all give 1, and 2 stays 2. The reply loops compare
  // after counting an item, so a limit of 1 still lets one item through.
  out.itemLimit = maxTokens >= 2 ? maxTokens : 1;
  return true;
}

MlxGenerateParameters generateParameters(const Sampling& sampling) {
  MlxGenerateParameters p;
  p.temperature = sampling.temperature;
  p.topP = sampling.topP;
  p.topK = sampling.topK;
  return p;
}

}  // namespace

// Shared by the plug-in and by each reply using it, so a model that is replaced or closed lives
// until the last of those replies lets go.
struct BriscaPlugin::LoadedModel {
  std::shared_ptr<MlxModel> model;
  // Two replies at once on one handle would interleave their state inside the layer.
  engine::GenerationTurn turn;
};

// Links the plug-in's thread, which cancels, with the pool thread, which generates. The generation
// pointer is borrowed and may be used only under the lock, between attach and detach.
struct BriscaPlugin::StreamTask {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  MlxGeneration* generation = nullptr;  // while the task reads one

  void cancel() {
    // Set before the lock is taken, so that no cancel is lost: if no generation is attached yet,
    // attach sees the flag and cancels it there. When attach slips in between the flag and the
    // lock, the generation is cancelled twice.
    cancelled = true;
    std::lock_guard guard(lock);
    if (generation) generation->cancel();
  }
  // The generation must not be null, and must stay alive until detach.
  void attach(MlxGeneration* g) {
    std::lock_guard guard(lock);
    generation = g;
    if (cancelled) g->cancel();
  }
  void detach() {
    std::lock_guard guard(lock);
    generation = nullptr;
  }
};

struct BriscaPlugin::Request {
  Sampling sampling;
  std::shared_ptr<LoadedModel> model;
  qint64 genId = 0;
};

BriscaPlugin::BriscaPlugin(BriscaEngine engine, platform::BinaryMessenger* messenger, QObject* parent)
    : QObject(parent),
      _messenger(messenger ? messenger : &platform::BinaryMessenger::instance()),
      _engine(std::move(engine)),
      _stopSequences(defaultStopSequences()) {
  platform::MethodChannel(QString::fromLatin1(kMethodsChannel), _messenger)
      .setMethodCallHandler([this](const platform::MethodCall& call, MethodResult result) { handle(call, result); });
  platform::EventChannel(QString::fromLatin1(kStreamChannel), _messenger)
      .setStreamHandler(platform::StreamHandler{
          [this](const QVariant&, const platform::EventSink& sink) -> std::optional<platform::MethodResponse> {
            onListen(sink);
            return std::nullopt;
          },
          [this](const QVariant&) { onCancel(); }});
}

BriscaPlugin::~BriscaPlugin() {
  // The order matters. Removing the handlers stops new calls, then the flag and the cancel make
  // running work end early, and the wait comes last because pool tasks hold a bare pointer to this
  // object and would otherwise use it after its destruction.
  platform::MethodChannel(QString::fromLatin1(kMethodsChannel), _messenger).setMethodCallHandler({});
  platform::EventChannel(QString::fromLatin1(kStreamChannel), _messenger).setStreamHandler({});
  _gone = true;
  cancelCurrentTask();
  _pool.waitForDone();
}

void BriscaPlugin::registerWithRegistrar(platform::PluginRegistrar& registrar) {
  new BriscaPlugin(BriscaEngine::platformDefault(), &registrar.messenger(), &registrar.messenger());
}

// Asked of a cutter built from the default stop sequences, so the length follows when those
// change.
qsizetype BriscaPlugin::holdBackLength() { return StopCutter(defaultStopSequences()).holdBack(); }

// Loading and whole replies block, so they go to the pool. The stream start and close stay on the
// calling thread because they change _currentTask, which has no lock.
void BriscaPlugin::handle(const platform::MethodCall& call, MethodResult result) {
  const QString& method = call.method;
  if (method == QLatin1String("initialize")) {
    _pool.start([this, arguments = call.arguments, result] { handleInitialize(arguments, result); });
  } else if (method == QLatin1String("sendMessage")) {
    _pool.start([this, arguments = call.arguments, result] { handleSendMessage(arguments, result); });
  } else if (method == QLatin1String("startStream")) {
    handleStartStream(call.arguments, result);
  } else if (method == QLatin1String("close")) {
    handleClose(result);
  } else if (method == QLatin1String("isReady")) {
    QMutexLocker locker(&_stateLock);
    result.success(_isModelLoaded);
  } else {
    result.notImplemented();
  }
}

void BriscaPlugin::onListen(const platform::EventSink& sink) { _sink.listen(sink); }

void BriscaPlugin::onCancel() {
  // A listen right after the cancel (the caller resubscribing) keeps its new sink.
  const qint64 version = _sink.version();
  // Only the sink goes; the running reply is not cancelled by this. With this object as the
  // timer's context, the callback does not run once the plug-in is destroyed.
  QTimer::singleShot(kSinkRemovalDelayMs, this, [this, version] { _sink.detachIf(version); });
}

void BriscaPlugin::postForGeneration(qint64 genId, StreamEvent event) {
  QMetaObject::invokeMethod(
      this,
      [this, genId, event = std::move(event)] {
        // Checked on delivery, not only on posting: events of generation 4 still in the queue when
        // a new stream makes it 5 are dropped here.
        if (_generation.load() == genId) _sink.emitEvent(event);
      },
      Qt::QueuedConnection);
}

void BriscaPlugin::cancelCurrentTask() {
  // The member is emptied before the cancel, so a second call finds no task and does nothing.
  if (auto task = std::exchange(_currentTask, nullptr)) task->cancel();
}

void BriscaPlugin::handleInitialize(const QVariant& arguments, const MethodResult& result) {
  const std::optional<QVariantMap> map = engine::argumentMap(arguments);
  const std::optional<QString> modelDir = map ? engine::stringArgument(*map, QStringLiteral("modelDir")) : std::nullopt;
  if (!modelDir) return result.error(kInvalidArgs, QStringLiteral("modelDir is required"));
  // Without a hardwareName function the name is empty and the call is refused. The match is
  // case-sensitive: "arm64" passes, "x86_64" does not.
  if (!(_engine.hardwareName ? _engine.hardwareName() : QString()).contains(QLatin1String("arm"))) {
    return result.error(QStringLiteral("UNSUPPORTED_HARDWARE"),
                        QStringLiteral("MLX inference requires Apple Silicon. Intel Macs are not supported."));
  }
  // Looked for before loading, so that a wrong folder gets its own error code instead of a general
  // load failure.
  if (!QFileInfo::exists(QDir(*modelDir).filePath(QStringLiteral("config.json")))) {
    return result.error(QStringLiteral("MODEL_NOT_FOUND"),
                        QStringLiteral("config.json not found in model directory: ") + *modelDir);
  }
  try {
    _engine.layer->setCacheLimit(kCacheLimitBytes);
    std::shared_ptr<MlxModel> model = _engine.layer->load(*modelDir, LocalTokenizerLoader(_engine.loadTokenizer));
    // Thrown so that a missing model takes the same MODEL_LOAD_FAILED path as a load that throws.
    if (!model) throw MlxError(QStringLiteral("The layer gave no model"));
    auto loaded = std::make_shared<LoadedModel>();
    loaded->model = std::move(model);
    {
      // Held only for the swap, not for the load, so isReady and startStream do not wait for a
      // slow load. A failed load does not get here, and an earlier model stays in use.
      QMutexLocker locker(&_stateLock);
      _modelContainer = std::move(loaded);
      _isModelLoaded = true;
    }
    result.success(true);
  } catch (const MlxError& e) {
    result.error(QStringLiteral("MODEL_LOAD_FAILED"), QStringLiteral("Failed to load MLX model: ") + e.description(),
                 e.fullText());
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    result.error(QStringLiteral("MODEL_LOAD_FAILED"), QStringLiteral("Failed to load MLX model: ") + text, text);
  }
}

void BriscaPlugin::handleSendMessage(const QVariant& arguments, const MethodResult& result) {
  {
    QMutexLocker locker(&_stateLock);
    if (!_isModelLoaded) return result.error(kNotInitialized, QStringLiteral("Model is not loaded"));
  }
  Sampling sampling;
  if (!readSampling(arguments, sampling, result)) return;
  std::shared_ptr<LoadedModel> model;
  {
    QMutexLocker locker(&_stateLock);
    // Copied under the lock and used without it. The model may have been closed since the check
    // above, hence the second test for null.
    model = _modelContainer;
  }
  if (!model) return result.error(kNotInitialized, QStringLiteral("Model container is nil"));

  // Waits for a reply already running on this model. It gives up without an answer when the
  // plug-in is being destroyed.
  engine::GenerationTurn::Held turn = model->turn.take([this] { return gone(); });
  if (!turn) return;
  QString output;
  try {
    const MlxPreparedInput input = model->model->prepare(MlxUserInput{sampling.prompt});
    std::unique_ptr<MlxGeneration> generation = model->model->generate(input, generateParameters(sampling));
    qint64 count = 0;
    while (!gone()) {
      std::optional<MlxItem> item = generation->next();
      if (!item) break;
      // Other kinds of item add nothing to the output but still count towards the limit below.
      if (item->kind == MlxItem::Kind::Text) {
        if (appendUntilStop(output, item->text, _stopSequences)) break;
      }
      if (++count >= sampling.itemLimit) break;
    }
  } catch (const MlxError& e) {
    return result.error(kInferenceError, QStringLiteral("Inference failed: ") + e.description(), e.fullText());
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    return result.error(kInferenceError, QStringLiteral("Inference failed: ") + text, text);
  }
  // The generation ended with the try block, so the next reply can start on the model before this
  // answer is given.
  turn.release();
  result.success(output);
}

void BriscaPlugin::handleStartStream(const QVariant& arguments, const MethodResult& result) {
  {
    QMutexLocker locker(&_stateLock);
    if (!_isModelLoaded) return result.error(kNotInitialized, QStringLiteral("Model is not loaded"));
  }
  Request request;
  if (!readSampling(arguments, request.sampling, result)) return;

  // Reached only with valid arguments, so a malformed call leaves the running stream alone. The
  // new number then invalidates what the old stream has queued, and the call is answered before
  // any event of the new one is posted.
  cancelCurrentTask();
  request.genId = ++_generation;
  result.success();

  {
    QMutexLocker locker(&_stateLock);
    request.model = _modelContainer;
  }
  if (!request.model) {
    // The call has already been answered with success, so this failure can only be reported as a
    // stream event.
    QMetaObject::invokeMethod(
        this,
        [this] { _sink.emitEvent(StreamEvent::error(kNotInitialized, QStringLiteral("Model container is nil"))); },
        Qt::QueuedConnection);
    return;
  }
  auto task = std::make_shared<StreamTask>();
  _currentTask = task;
  _pool.start([this, task, request = std::move(request)]() mutable { runStream(task, std::move(request)); });
}

void BriscaPlugin::runStream(const std::shared_ptr<StreamTask>& task, Request r) {
  if (gone()) return;
  const qint64 genId = r.genId;
  // False after a cancel, after a newer stream has started, or once the plug-in is being
  // destroyed.
  const auto stillCurrent = [&] { return !task->cancelled && _generation.load() == genId && !gone(); };
  const auto cleanUp = [this, task, genId] {
    QMetaObject::invokeMethod(
        this,
        [this, task, genId] {
          // Runs on the plug-in's thread, and the comparison keeps a late clean-up from dropping
          // the task of a newer stream.
          if (_generation.load() == genId && _currentTask == task) _currentTask.reset();
        },
        Qt::QueuedConnection);
  };

  // A reply already running on this handle goes first; a stream replaced meanwhile stops waiting.
  engine::GenerationTurn::Held turn = r.model->turn.take([&] { return !stillCurrent(); });
  if (!turn) return cleanUp();

  // Cleared before the generation is released, so a cancel from the main thread never
  // reaches a generation that is gone.
  struct Attached {
    StreamTask& task;
    ~Attached() { task.detach(); }
  };
  try {
    const MlxPreparedInput input = r.model->model->prepare(MlxUserInput{r.sampling.prompt});
    if (stillCurrent()) {
      StopCutter cutter(_stopSequences);
      {
        std::unique_ptr<MlxGeneration> generation = r.model->model->generate(input, generateParameters(r.sampling));
        task->attach(generation.get());
        // Declared after the generation and so destroyed before it, also when next() throws.
        Attached attached{*task};
        qint64 count = 0;
        while (true) {
          std::optional<MlxItem> item = generation->next();
          // Checked after next() returns, since the stream may have been cancelled during that
          // call; its item is then thrown away.
          if (!item || !stillCurrent()) break;
          if (item->kind == MlxItem::Kind::Text && !item->text.isEmpty()) {
            // The result may be empty while the cutter holds text back; what it still holds after
            // the loop is fetched by takePending.
            const QString ready = cutter.add(item->text);
            if (!ready.isEmpty()) postForGeneration(genId, StreamEvent::text(ready));
            if (cutter.stopped()) break;
          }
          if (++count >= r.sampling.itemLimit) break;
        }
      }
      const QString rest = cutter.takePending();
      // Asked again so that a stream cancelled or replaced during the loop sends neither its
      // remaining text nor an end event.
      if (stillCurrent()) {
        if (!rest.isEmpty()) postForGeneration(genId, StreamEvent::text(rest));
        postForGeneration(genId, StreamEvent::end());
      }
    }
  } catch (const MlxCancelled&) {
    // a cancelled stream ends without a word
  } catch (const MlxError& e) {
    // Saves queueing an error for a replaced stream; postForGeneration checks again on delivery.
    if (_generation.load() == genId) {
      postForGeneration(
          genId, StreamEvent::error(kInferenceError, QStringLiteral("Streaming inference failed: ") + e.description(),
                                    e.fullText()));
    }
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    if (_generation.load() == genId) {
      postForGeneration(
          genId, StreamEvent::error(kInferenceError, QStringLiteral("Streaming inference failed: ") + text, text));
    }
  }
  // Reached after success, cancel and error alike, so the next reply waiting for this model can go
  // on.
  turn.release();
  cleanUp();
}

void BriscaPlugin::handleClose(const MethodResult& result) {
  cancelCurrentTask();
  _sink.dropPending();
  {
    QMutexLocker locker(&_stateLock);
    // Drops only the plug-in's share of the model. A whole reply in progress is not cancelled by
    // close and finishes on its own copy, while later requests get NOT_INITIALIZED until a model
    // is loaded again.
    _modelContainer.reset();
    _isModelLoaded = false;
  }
  result.success();
}

}  // namespace corvelle::brisca

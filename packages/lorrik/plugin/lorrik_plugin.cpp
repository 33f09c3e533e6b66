/*
 * Serves LiteRT-LM over two platform channels: handle() passes the slow calls to a thread pool,
 * and stream events return to the main thread through emitOnMain() and the sink. A reply takes the
 * turn, gets a conversation made with its sampler values, sends its prompt and, on success, swaps
 * in a fresh conversation before giving the turn up. The state lock is not held while a
 * conversation is created or generating, so ensureConversationWithSampler() and
 * resetConversation() check that the engine is still the same before storing one. Teardown
 * cancels, waits for the stream, then releases the model.
 */
#include "lorrik_plugin.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace corvelle::lorrik {

using engine::StreamEvent;
using platform::MethodResult;

namespace {

constexpr int kSinkRemovalDelayMs = 50;
// Equal to the fallbacks in readRequest(), so a first prompt that names no sampler values reuses
// the conversation made while loading instead of building another.
const SamplerValues kFirstSampler{40, 0.95, 0.7};

const QString kInvalidArgs = QStringLiteral("INVALID_ARGS");
const QString kNotInitialized = QStringLiteral("NOT_INITIALIZED");

void log(const QString& line) { qWarning().noquote() << QStringLiteral("[Lorrik] ") + line; }

// Ties a raw library handle to the call that frees it, so an early return or a throw releases it
// too. A null handle is fine: unique_ptr skips its deleter for null, which lets callers wrap first
// and test afterwards.
template <typename T, typename Delete>
std::unique_ptr<T, Delete> own(T* raw, Delete release) {
  return std::unique_ptr<T, Delete>(raw, release);
}

// A create that answered null: its reason, or the entry point's name.
[[noreturn]] void failed(const std::string& error, const char* entryPoint) {
  throw std::runtime_error(error.empty() ? std::string(entryPoint) + " failed" : error);
}

// Only a double is read where a double is wanted, only an integer where an integer is.
double doubleValue(const QVariantMap& map, const QString& key, double fallback) {
  // A missing key gives an invalid QVariant, whose type is not Double, so it takes the fallback as
  // well. A topP sent as the integer 1 becomes the 0.95 that readRequest() passes.
  const QVariant v = map.value(key);
  return v.typeId() == QMetaType::Double ? v.toDouble() : fallback;
}

qint64 intValue(const QVariantMap& map, const QString& key, qint64 fallback) {
  // Both integer widths are accepted, but 40.0 is a double and gives the fallback.
  const QVariant v = map.value(key);
  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong ? v.toLongLong() : fallback;
}

// The first image when "images" is a list of byte data; any other shape is no images.
std::optional<QByteArray> firstImage(const QVariantMap& map) {
  const QVariant v = map.value(QStringLiteral("images"));
  if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
  const QVariantList list = v.toList();
  if (list.isEmpty()) return std::nullopt;
  // Every entry is checked although only the first is used: a single entry of another type means
  // the prompt goes out without an image.
  for (const QVariant& entry : list) {
    if (entry.typeId() != QMetaType::QByteArray) return std::nullopt;
  }
  return list.first().toByteArray();
}

// Builds the user turn as compact JSON. Without an image the content is the plain prompt string;
// with one it is an array holding the image as base64 text, followed by the prompt.
QByteArray makeUserMessage(const QString& prompt, const std::optional<QByteArray>& image) {
  QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")}};
  if (image) {
    message.insert(
        QStringLiteral("content"),
        QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                               {QStringLiteral("blob"), QString::fromLatin1(image->toBase64())}},
                   QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), prompt}}});
  } else {
    message.insert(QStringLiteral("content"), prompt);
  }
  return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// The text parts of a reply message joined with one space.
QString replyText(const char* json) {
  if (!json) throw std::runtime_error("the library gave an empty reply");
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    throw std::runtime_error("the library's reply is not a message");
  const QJsonValue content = document.object().value(QStringLiteral("content"));
  if (content.isString()) return content.toString();
  // Content that is neither a string nor an array reads as an empty array and gives an empty
  // reply, not an error. Parts of other types are skipped, so text "Hi", an image and text "there"
  // give "Hi there".
  QStringList texts;
  for (const QJsonValue& part : content.toArray()) {
    const QJsonObject object = part.toObject();
    if (object.value(QStringLiteral("type")).toString() == QLatin1String("text"))
      texts.append(object.value(QStringLiteral("text")).toString());
  }
  return texts.join(QLatin1Char(' '));
}

}  // namespace

// Owns the loaded model. The destructor body runs before the members go, so the library is still
// held while the engine is deleted.
struct LorrikPlugin::Engine {
  std::shared_ptr<LiteRtLib> lib;
  LiteRtLmEngine* raw;
  ~Engine() { lib->litert_lm_engine_delete(raw); }
};

// A conversation keeps its engine alive; whoever still sends on it keeps it alive.
struct LorrikPlugin::Conversation {
  std::shared_ptr<Engine> engine;
  LiteRtLmConversation* raw;
  // The conversation is deleted before the engine member drops its reference, so an engine is not
  // freed ahead of a conversation made on it.
  ~Conversation() { engine->lib->litert_lm_conversation_delete(raw); }
};

// The shared handle on one stream: runStream() works under it while the main thread or a teardown
// cancels it or waits for its end. The lock guards done and generatingOn; cancelled is atomic so
// that the chunk callback can read it without locking.
struct LorrikPlugin::StreamTask {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::shared_ptr<Conversation> generatingOn;  // while the library streams on it

  void cancel() {
    // Set before the lock is taken. If the stream has not yet registered its conversation,
    // setGeneratingOn() sees the flag and passes the cancel on itself, so a cancel is not lost
    // between the two.
    cancelled = true;
    std::lock_guard guard(lock);
    // Called under the lock so that the stream can't clear generatingOn and let the conversation
    // go in the middle of the call.
    if (generatingOn) generatingOn->engine->lib->litert_lm_conversation_cancel_process(generatingOn->raw);
  }
  void setGeneratingOn(std::shared_ptr<Conversation> conversation) {
    std::lock_guard guard(lock);
    generatingOn = std::move(conversation);
    if (generatingOn && cancelled) generatingOn->engine->lib->litert_lm_conversation_cancel_process(generatingOn->raw);
  }
  void finish() {
    {
      // The flag changes under the lock because a waiter that had just tested it, but was not yet
      // asleep, would otherwise miss the notification.
      std::lock_guard guard(lock);
      done = true;
    }
    ended.notify_all();
  }
  void waitUntilEnded() {
    std::unique_lock guard(lock);
    // The predicate covers a task that finished before the wait began, and spurious wake-ups.
    ended.wait(guard, [this] { return done; });
  }
};

struct LorrikPlugin::Request {
  QString prompt;
  std::optional<QByteArray> image;
  SamplerValues sampler;
  qint64 genId = 0;
};

LorrikPlugin::LorrikPlugin(std::shared_ptr<LiteRtLib> lib, platform::BinaryMessenger* messenger, QObject* parent)
    : QObject(parent),
      _lib(std::move(lib)),
      _messenger(messenger ? messenger : &platform::BinaryMessenger::instance()) {
  // Teardown waits for the stream task in a task of its own: never let the pool be too small for both.
  _pool.setMaxThreadCount(std::max(8, QThread::idealThreadCount()));
  // Both handlers capture this, which is why the destructor replaces them with empty ones before
  // it does anything else.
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

LorrikPlugin::~LorrikPlugin() {
  platform::MethodChannel(QString::fromLatin1(kMethodsChannel), _messenger).setMethodCallHandler({});
  platform::EventChannel(QString::fromLatin1(kStreamChannel), _messenger).setStreamHandler({});
  // Set before the cancels, so a task waiting for its turn or reading chunks finds the plug-in
  // gone and gives up.
  _gone = true;
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<StreamTask> task;
  {
    QMutexLocker locker(&_stateLock);
    conversation = _conversation;
    task = std::exchange(_currentTask, nullptr);
  }
  // Stops a one-shot reply too: it has no StreamTask, so cancelling the conversation is the way to
  // reach it.
  if (conversation) _lib->litert_lm_conversation_cancel_process(conversation->raw);
  if (task) task->cancel();
  // Tasks use this and its members, so they have to end before the members are destroyed. The
  // engine and conversation go with the members afterwards.
  _pool.waitForDone();
}

void LorrikPlugin::registerWithRegistrar(platform::PluginRegistrar& registrar) {
  // The messenger is passed twice: once as the channel transport and once as the QObject parent,
  // which owns the plug-in and deletes it.
  new LorrikPlugin(platformLiteRtLib(), &registrar.messenger(), &registrar.messenger());
}

QString LorrikPlugin::currentCacheDir() {
  const QStringList caches = QStandardPaths::standardLocations(QStandardPaths::GenericCacheLocation);
  return caches.isEmpty() ? QDir::tempPath() : caches.first();
}

std::optional<SamplerValues> LorrikPlugin::currentSampler() const {
  QMutexLocker locker(&_stateLock);
  return _currentSampler;
}

void LorrikPlugin::handle(const platform::MethodCall& call, MethodResult result) {
  const QString& m = call.method;
  if (m == QLatin1String("getVersion")) {
    result.success(QStringLiteral("1.0.0"));
  } else if (m == QLatin1String("isReady")) {
    QMutexLocker locker(&_stateLock);
    // An engine alone is not enough: initializeTask() stores it before its conversation exists,
    // and a failed reset leaves an engine with none.
    result.success(_engine != nullptr && _conversation != nullptr);
  } else if (m == QLatin1String("isVisionSupported")) {
    result.success(true);
  } else if (m == QLatin1String("hasSpeculativeDecodingSupport")) {
    handleSpeculativeQuery(call.arguments, result);
  } else if (m == QLatin1String("initialize")) {
    handleInitialize(call.arguments, result);
  } else if (m == QLatin1String("sendMessage")) {
    handleSendMessage(call.arguments, result);
  } else if (m == QLatin1String("startStream")) {
    handleStartStream(call.arguments, result);
  } else if (m == QLatin1String("close")) {
    // Teardown blocks until the running stream has ended, which would freeze the main thread if it
    // ran here.
    _pool.start([this, result] {
      teardown();
      result.success();
    });
  } else if (m == QLatin1String("initializeWithTools") || m == QLatin1String("sendMessageWithToolsStream") ||
             m == QLatin1String("addToolResult") || m == QLatin1String("continueConversation")) {
    result.error(QStringLiteral("LITERT_NOT_AVAILABLE"),
                 QStringLiteral("The LiteRT-LM library is not linked into this build; tool use needs a build "
                                "that links it."));
  } else {
    result.notImplemented();
  }
}

void LorrikPlugin::onListen(const platform::EventSink& sink) { _sink.listen(sink); }

void LorrikPlugin::onCancel() {
  // A listen right after the cancel (the caller resubscribing) keeps its new sink.
  const qint64 version = _sink.version();
  // The plug-in is the timer's context object, so the callback is dropped if the plug-in is
  // destroyed within the delay.
  QTimer::singleShot(kSinkRemovalDelayMs, this, [this, version] { _sink.detachIf(version); });
}

// Carries a stream event from a pool thread to the main thread, where the sink may be touched.
// Being bound to this, the queued call disappears with the plug-in.
void LorrikPlugin::emitOnMain(qint64 genId, StreamEvent event) {
  QMetaObject::invokeMethod(
      this,
      [this, genId, event = std::move(event)] {
        // Compared at delivery, not when posting, so events already queued are stopped too: text
        // of generation 3 still in the queue is dropped once a new stream has made the counter 4.
        if (_generation.load() == genId) _sink.emitEvent(event);
      },
      Qt::QueuedConnection);
}

// Opens the file by itself, apart from any loaded engine, and so works before "initialize". A
// missing path and a file the library can't open both answer false instead of an error.
void LorrikPlugin::handleSpeculativeQuery(const QVariant& arguments, const MethodResult& result) {
  const std::optional<QVariantMap> map = engine::argumentMap(arguments);
  const std::optional<QString> path = map ? engine::stringArgument(*map, QStringLiteral("modelPath")) : std::nullopt;
  if (!path) return result.success(false);
  _pool.start([this, path = *path, result] {
    bool supported = false;
    if (LiteRtLmLoadedFile* file = _lib->litert_lm_loaded_file_create(QFile::encodeName(path).constData())) {
      supported = _lib->litert_lm_loaded_file_has_speculative_decoding_support(file);
      _lib->litert_lm_loaded_file_delete(file);
    }
    QMetaObject::invokeMethod(
        this, [result, supported] { result.success(supported); }, Qt::QueuedConnection);
  });
}

void LorrikPlugin::handleInitialize(const QVariant& arguments, const MethodResult& result) {
  const QVariantMap map = engine::argumentMap(arguments).value_or(QVariantMap());
  const std::optional<QString> path = engine::stringArgument(map, QStringLiteral("modelPath"));
  if (!path) return result.error(kInvalidArgs, QStringLiteral("modelPath is required"));
  const QString backend = engine::stringArgument(map, QStringLiteral("backend")).value_or(QStringLiteral("gpu"));
  const bool vision = engine::boolArgument(map, QStringLiteral("supportsVision")).value_or(false);
  const bool speculative = engine::boolArgument(map, QStringLiteral("enableSpeculativeDecoding")).value_or(false);
  // Tested before the task starts, and so before its teardown: a wrong path leaves the model that
  // is already loaded in place.
  if (!QFileInfo::exists(*path)) {
    return result.error(QStringLiteral("MODEL_NOT_FOUND"),
                        QStringLiteral("Model file not found (stale path after reinstall?): ") + *path);
  }
  _pool.start([this, path = *path, backend, vision, speculative, result] {
    initializeTask(path, backend, vision, speculative, result);
  });
}

void LorrikPlugin::initializeTask(QString modelPath, QString backend, bool supportsVision, bool speculative,
                                  const MethodResult& result) {
  // The old model goes first so that two are not held in memory together, unless a one-shot reply
  // still holds the old one.
  teardown();
  // Only the exact name "cpu" skips the GPU. Any other value, an unknown name included, tries
  // "gpu" and then falls back to "cpu".
  const QStringList backends = backend == QLatin1String("cpu")
                                   ? QStringList{QStringLiteral("cpu")}
                                   : QStringList{QStringLiteral("gpu"), QStringLiteral("cpu")};
  // Kept in named variables because the library gets bare pointers into these bytes on each pass
  // of the loop.
  const QByteArray path = QFile::encodeName(modelPath);
  const QByteArray cacheDir = QFile::encodeName(currentCacheDir());
  for (const QString& name : backends) {
    try {
      std::string error;
      // The settings belong to this attempt alone, the speculative-decoding option with them.
      auto settings = own(_lib->litert_lm_engine_settings_create(path.constData(), name.toLatin1().constData(),
                                                                 supportsVision ? "cpu" : nullptr, nullptr, &error),
                          [lib = _lib](LiteRtLmEngineSettings* s) { lib->litert_lm_engine_settings_delete(s); });
      if (!settings) failed(error, "litert_lm_engine_settings_create");
      _lib->litert_lm_engine_settings_set_cache_dir(settings.get(), cacheDir.constData());
      if (speculative) _lib->litert_lm_engine_settings_set_enable_speculative_decoding(settings.get(), true);
      LiteRtLmEngine* raw = _lib->litert_lm_engine_create(settings.get(), &error);
      if (!raw) failed(error, "litert_lm_engine_create");
      settings.reset();
      auto created = std::shared_ptr<Engine>(new Engine{_lib, raw});
      {
        QMutexLocker locker(&_stateLock);
        // Stored before the conversation is made because makeConversation() takes the engine from
        // this field.
        _engine = created;
      }
      std::shared_ptr<Conversation> conversation = makeConversation(kFirstSampler);
      {
        QMutexLocker locker(&_stateLock);
        _conversation = std::move(conversation);
        _currentSampler = kFirstSampler;
      }
      return result.success(true);
    } catch (const std::exception& e) {
      log(QStringLiteral("init failed on %1: %2").arg(name, QString::fromUtf8(e.what())));
      // Unwinding has already dropped the local reference, so clearing the field here normally
      // frees the failed engine before the next backend loads the same file.
      QMutexLocker locker(&_stateLock);
      _conversation.reset();
      _engine.reset();
      _currentSampler.reset();
    }
  }
  result.error(QStringLiteral("ALL_BACKENDS_FAILED"),
               QStringLiteral("This model couldn't be loaded on your device. The GPU may not support all operations "
                              "this model requires, and CPU fallback also failed. Try a smaller model built for "
                              "mobile."));
}

// Builds the settings chain from sampler parameters to session to conversation configuration, then
// creates the conversation on the engine current at the start. It doesn't store the result; the
// callers do, under the lock, as creation runs without it.
std::shared_ptr<LorrikPlugin::Conversation> LorrikPlugin::makeConversation(const SamplerValues& sampler) {
  std::shared_ptr<Engine> engine;
  {
    QMutexLocker locker(&_stateLock);
    // This copy keeps the engine alive through the creation even if a teardown clears the field
    // meanwhile.
    engine = _engine;
  }
  if (!engine) throw std::runtime_error("the engine is not initialized");
  // The comparisons are negated so that NaN is refused as well: NaN >= 0 is false, and its
  // negation is true. topK is held to the range of int because it is narrowed from 64 bits below.
  if (sampler.topK < 1 || sampler.topK > std::numeric_limits<int>::max() || !(sampler.topP >= 0) ||
      !(sampler.topP <= 1) || !(sampler.temperature >= 0)) {
    throw std::runtime_error(QStringLiteral("sampler values out of range (topK %1, topP %2, temperature %3)")
                                 .arg(sampler.topK)
                                 .arg(sampler.topP)
                                 .arg(sampler.temperature)
                                 .toStdString());
  }
  LiteRtLib& lib = *_lib;
  std::string error;
  auto params = own(lib.litert_lm_sampler_params_create(&error),
                    [&lib](LiteRtLmSamplerParams* p) { lib.litert_lm_sampler_params_delete(p); });
  if (!params) failed(error, "litert_lm_sampler_params_create");
  if (!lib.litert_lm_sampler_params_set_top_k(params.get(), int(sampler.topK)) ||
      !lib.litert_lm_sampler_params_set_top_p(params.get(), float(sampler.topP)) ||
      !lib.litert_lm_sampler_params_set_temperature(params.get(), float(sampler.temperature)) ||
      !lib.litert_lm_sampler_params_set_seed(params.get(), 0)) {
    throw std::runtime_error("the library refused the sampler values");
  }
  auto session = own(lib.litert_lm_session_config_create(&error),
                     [&lib](LiteRtLmSessionConfig* c) { lib.litert_lm_session_config_delete(c); });
  if (!session) failed(error, "litert_lm_session_config_create");
  lib.litert_lm_session_config_set_sampler_params(session.get(), params.get());
  // The three wrappers are destroyed in reverse order on return: this configuration first, then
  // the session settings, then the sampler parameters. Each thing goes before what it was set
  // from.
  auto config = own(lib.litert_lm_conversation_config_create(&error),
                    [&lib](LiteRtLmConversationConfig* c) { lib.litert_lm_conversation_config_delete(c); });
  if (!config) failed(error, "litert_lm_conversation_config_create");
  lib.litert_lm_conversation_config_set_session_config(config.get(), session.get());
  LiteRtLmConversation* raw = lib.litert_lm_conversation_create(engine->raw, config.get(), &error);
  if (!raw) failed(error, "litert_lm_conversation_create");
  // The conversation takes over the local engine reference, which ties the engine's life to its
  // own.
  return std::shared_ptr<Conversation>(new Conversation{std::move(engine), raw});
}

// Answers the conversation to send on, reusing the present one when its sampler values are exactly
// equal. Null means no engine, a teardown under way or a failed creation. Call it while holding
// the turn, since it may drop the conversation that another reply is using.
std::shared_ptr<LorrikPlugin::Conversation> LorrikPlugin::ensureConversationWithSampler(const SamplerValues& sampler) {
  {
    QMutexLocker locker(&_stateLock);
    if (!_engine || _tearingDown > 0) return nullptr;
    // A failed creation leaves no conversation: the next request tries again rather than
    // answering "not initialized" for as long as its values match the last ones made.
    if (_currentSampler == sampler && _conversation) return _conversation;
    _conversation.reset();
  }
  try {
    std::shared_ptr<Conversation> made = makeConversation(sampler);
    QMutexLocker locker(&_stateLock);
    // The lock was free during the creation, so the engine may have been replaced or a teardown
    // begun. The new conversation is then not stored, but the caller still gets it, and it holds
    // its own engine.
    if (_engine == made->engine && _tearingDown == 0) {
      _conversation = made;
      _currentSampler = sampler;
    }
    return made;
  } catch (const std::exception& e) {
    log(QStringLiteral("createConversation failed: ") + QString::fromUtf8(e.what()));
    return nullptr;
  }
}

// Replaces the used conversation by one with the same sampler values and no history. Called with
// the turn held. If creation fails the field stays empty, and ensureConversationWithSampler()
// tries again for the next prompt.
void LorrikPlugin::resetConversation() {
  SamplerValues sampler;
  {
    QMutexLocker locker(&_stateLock);
    if (!_currentSampler || _tearingDown > 0) return;
    sampler = *_currentSampler;
    _conversation.reset();
  }
  try {
    std::shared_ptr<Conversation> made = makeConversation(sampler);
    QMutexLocker locker(&_stateLock);
    if (_engine == made->engine && _tearingDown == 0) _conversation = std::move(made);
  } catch (const std::exception& e) {
    log(QStringLiteral("resetConversation failed: ") + QString::fromUtf8(e.what()));
  }
}

namespace {

// Answers false after giving the argument error of the two reply methods.
template <typename Request>
bool readRequest(const QVariant& arguments, Request& out, const MethodResult& result) {
  const QVariantMap map = engine::argumentMap(arguments).value_or(QVariantMap());
  const std::optional<QString> prompt = engine::stringArgument(map, QStringLiteral("prompt"));
  if (!prompt) {
    result.error(kInvalidArgs, QStringLiteral("prompt is required"));
    return false;
  }
  out.prompt = *prompt;
  out.image = firstImage(map);
  out.sampler.temperature = doubleValue(map, QStringLiteral("temperature"), 0.7);
  out.sampler.topP = doubleValue(map, QStringLiteral("topP"), 0.95);
  out.sampler.topK = intValue(map, QStringLiteral("topK"), 40);
  return true;
}

}  // namespace

void LorrikPlugin::handleSendMessage(const QVariant& arguments, const MethodResult& result) {
  Request request;
  if (!readRequest(arguments, request, result)) return;
  _pool.start([this, request, result] { sendMessageTask(request, result); });
}

void LorrikPlugin::sendMessageTask(const Request& request, const MethodResult& result) {
  // Two replies at once on one conversation would mix their turns in its history.
  engine::GenerationTurn::Held turn = _turn.take([this] { return gone(); });
  if (!turn) return;
  // Only after the turn is held, as this may replace the conversation. The local reference keeps
  // it alive through the send, whatever a teardown clears.
  std::shared_ptr<Conversation> conversation = ensureConversationWithSampler(request.sampler);
  if (!conversation) return result.error(kNotInitialized, QStringLiteral("Engine not initialized"));
  const QByteArray message = makeUserMessage(request.prompt, request.image);
  QString text;
  try {
    std::string error;
    auto response =
        own(_lib->litert_lm_conversation_send_message(conversation->raw, message.constData(), nullptr, &error),
            [lib = _lib](LiteRtLmJsonResponse* r) { lib->litert_lm_json_response_delete(r); });
    if (!response) failed(error, "litert_lm_conversation_send_message");
    // Copied into a QString here, because the response and its characters are freed when the try
    // block ends.
    text = replyText(_lib->litert_lm_json_response_get_string(response.get()));
  } catch (const std::exception& e) {
    return result.error(QStringLiteral("INFERENCE_ERROR"), QString::fromUtf8(e.what()));
  }
  resetConversation();
  result.success(text);
}

void LorrikPlugin::handleStartStream(const QVariant& arguments, const MethodResult& result) {
  Request request;
  // A request without a prompt returns here, before the running stream is touched.
  if (!readRequest(arguments, request, result)) return;
  std::shared_ptr<StreamTask> previous;
  {
    QMutexLocker locker(&_stateLock);
    previous = std::exchange(_currentTask, nullptr);
  }
  // Stops the library's generation of the stream being replaced (a one-shot reply on the
  // same conversation runs on), and the task at its next step, without waiting for it.
  if (previous) previous->cancel();
  // From here on, events of the older stream fail the comparison in emitOnMain(), even those it
  // posts before noticing its cancellation.
  request.genId = ++_generation;
  result.success();
  auto task = std::make_shared<StreamTask>();
  {
    QMutexLocker locker(&_stateLock);
    // Published before the task starts, so a teardown or a newer stream can find it and cancel it
    // even while it is still queued.
    _currentTask = task;
  }
  _pool.start([this, task, request] { runStream(task, request); });
}

void LorrikPlugin::runStream(const std::shared_ptr<StreamTask>& task, const Request& request) {
  // Declared first and so destroyed last: the task is marked as ended on every way out, and only
  // after the turn and the conversation have been let go. Without it teardown() would wait
  // forever.
  struct Ends {
    StreamTask& task;
    ~Ends() { task.finish(); }
  } ends{*task};
  if (gone()) return;
  const qint64 genId = request.genId;
  // The wait also ends on cancellation; otherwise a stream queued behind a long reply would hold
  // up the teardown that waits for it.
  engine::GenerationTurn::Held turn = _turn.take([&] { return task->cancelled || gone(); });
  if (!turn) return;
  std::shared_ptr<Conversation> conversation = ensureConversationWithSampler(request.sampler);
  if (!conversation) {
    emitOnMain(genId, StreamEvent::error(kNotInitialized, QStringLiteral("Engine not initialized")));
    return;
  }
  const QByteArray message = makeUserMessage(request.prompt, request.image);

  // What the chunk callback needs, passed as its user pointer because a lambda used as a C
  // function pointer can't capture. It lives on this stack frame, so the code relies on the send
  // call returning only after its last callback.
  struct Reader {
    LorrikPlugin* plugin;
    StreamTask* task;
    qint64 genId;
    QString previous;
    std::optional<QString> error;
  } reader{this, task.get(), genId, {}, std::nullopt};
  const LiteRtLmStreamCallback onChunk = [](void* userData, const LiteRtLmStreamChunk* chunk) -> bool {
    auto& r = *static_cast<Reader*>(userData);
    LorrikPlugin& p = *r.plugin;
    // Returning false asks the library to stop. A cancel, a newer generation and the plug-in's
    // destruction are each tested at every chunk.
    if (r.task->cancelled || p._generation.load() != r.genId || p.gone()) return false;
    if (const char* error = p._lib->litert_lm_stream_chunk_get_error(chunk)) {
      r.error = QString::fromUtf8(error);
      return false;
    }
    const char* raw = p._lib->litert_lm_stream_chunk_get_text(chunk);
    const QString text = raw ? QString::fromUtf8(raw) : QString();
    // A chunk may repeat the text so far or hold only what is new.
    const QString piece = text.startsWith(r.previous) ? text.mid(r.previous.size()) : text;
    if (!piece.isEmpty()) p.emitOnMain(r.genId, StreamEvent::text(piece));
    r.previous = text;
    return !p._lib->litert_lm_stream_chunk_is_final(chunk);
  };

  std::string error;
  task->setGeneratingOn(conversation);
  const bool started = _lib->litert_lm_conversation_send_message_stream(conversation->raw, message.constData(), nullptr,
                                                                        onChunk, &reader, &error);
  // Cleared once the call is over, so a late cancel can't stop a later reply on the same
  // conversation.
  task->setGeneratingOn(nullptr);
  // An error read from a chunk is kept in preference to the general failure of the call.
  if (!started && !reader.error) reader.error = QString::fromStdString(error.empty() ? "the stream failed" : error);
  if (reader.error) {
    // The failure of a cancelled task is its cancellation.
    if (!task->cancelled) emitOnMain(genId, StreamEvent::error(QStringLiteral("STREAM_ERROR"), *reader.error));
    return;
  }
  // The fresh conversation is made before the next reply may take the turn.
  resetConversation();
  emitOnMain(genId, StreamEvent::end());
}

void LorrikPlugin::teardown() {
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<StreamTask> task;
  {
    QMutexLocker locker(&_stateLock);
    // Keeps the two conversation makers from storing a new one while the state is being cleared.
    // It is a count, not a flag, because "close" and "initialize" can tear down at the same time
    // on different pool threads.
    ++_tearingDown;
    conversation = _conversation;
    task = std::exchange(_currentTask, nullptr);
  }
  if (conversation) _lib->litert_lm_conversation_cancel_process(conversation->raw);
  conversation.reset();
  if (task) {
    task->cancel();
    // The stream's own references would keep the old engine in memory past this point. A one-shot
    // reply is told to stop but not waited for; the engine then goes when that reply releases it.
    task->waitUntilEnded();
  }
  // The sink belongs to the main thread. Posted after the stream has ended, this runs behind the
  // events that stream had already queued.
  QMetaObject::invokeMethod(
      this, [this] { _sink.dropPending(); }, Qt::QueuedConnection);
  // The fields are cleared and the count lowered under one lock, so another thread sees either a
  // teardown under way or no engine, never the old engine as usable.
  QMutexLocker locker(&_stateLock);
  _conversation.reset();
  _engine.reset();
  _currentSampler.reset();
  --_tearingDown;
}

}  // namespace corvelle::lorrik

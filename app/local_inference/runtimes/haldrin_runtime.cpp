/*
 * Runs mixture-of-experts models through an engine session identified by an integer handle.
 * Loading opens the session, generation streams tokens from it, and unloading closes it; a handle
 * below 1 means no model, and the methods that need one check that first. The model path is kept
 * beside the handle, both to recognise a repeated load and to give the tokenizer its file.
 * One-shot completion is built on the stream, so both share the same error handling.
 */
#include "local_inference/runtimes/haldrin_runtime.h"
#include "local_inference/model_file_check.h"

#include "tamsel/binding/io/tamsel_io_haldrin.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"

#include <QDebug>

namespace corvelle::app {

namespace {

template <typename T>
T option(const QVariantMap& options, const char* key, T fallback) {
  const QVariant v = options.value(QString::fromLatin1(key));
  // Only an absent or null option takes the fallback: a stored ioThreads of 0 stays 0 and does not
  // become 4.
  if (!v.isValid() || v.isNull()) return fallback;
  return v.value<T>();
}

}  // namespace

HaldrinRuntime::Probe HaldrinRuntime::probe(const QString& modelPath) {
  const auto result = tamsel::haldrinProbeModel(modelPath);
  return Probe{result.architecture, result.expertCount};
}

RuntimeCapabilities HaldrinRuntime::capabilities() const {
  RuntimeCapabilities caps;
  caps.visionInput = false;
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::None;
  caps.extras.insert(QStringLiteral("expertStreaming"), true);
  return caps;
}

QCoro::Task<bool> HaldrinRuntime::loadModel(QString path, RuntimeConfig config) {
  // The open session keeps the options it was opened with.
  if (_handle > 0 && _path == path) co_return true;
  // The file is checked before the old session is closed, so a refused file leaves the current
  // model loaded.
  refuseDamagedModelFile(path);
  // The old session closes before the new one opens, so the two are never held together; if the
  // open then fails, no model is loaded.
  auto unload = unloadModel();
  co_await std::move(unload);

  tamsel::HaldrinOpenParams params;
  params.modelPath = path;
  params.contextSize = config.contextSize;
  params.threads = config.threads;
  params.cacheMb = option<qint64>(config.options, "cacheMb", -1);
  params.cacheCeilMb = option<qint64>(config.options, "cacheCeilMb", 4000);
  params.ioThreads = option<qint64>(config.options, "ioThreads", 4);
  params.denseWeights = option<QString>(config.options, "denseWeights", QStringLiteral("anon"));
  params.overlap = option<bool>(config.options, "overlap", true);
  params.oDirect = option<bool>(config.options, "oDirect", true);
  params.nExpertUsed = option<qint64>(config.options, "nExpertUsed", 0);
  auto open = tamsel::haldrinSessionOpen(params);
  // A positive handle is success; any other value is kept as it is, since every check in this
  // class reads it as unloaded.
  _handle = co_await std::move(open);
  if (_handle > 0) {
    _path = path;
    _counter = 0;
    co_return true;
  }
  qDebug().noquote() << "HaldrinRuntime: session open failed for" << path;
  _path.clear();
  co_return false;
}

namespace {

// Stops the session's generation when its stream is dropped before the end.
struct CancelOnDrop {
  int handle = -1;
  bool finished = false;
  ~CancelOnDrop() {
    // A finished generation must not be cancelled, because the session stays open and may serve
    // the next one.
    if (finished || handle < 1) return;
    // A destructor is noexcept by default, so an exception leaving it would end the process; it is
    // logged instead.
    try {
      tamsel::haldrinSessionCancel(handle);
    } catch (const std::exception& e) {
      qDebug().noquote() << "HaldrinRuntime: cancel failed:" << e.what();
    }
  }
};

}  // namespace

QCoro::AsyncGenerator<RuntimeStreamRecord> HaldrinRuntime::inferStream(QString prompt, InferenceParams params,
                                                                       GenerationInputs) {
  if (_handle < 1) throw InferenceError(QStringLiteral("HaldrinRuntime.inferStream called with no model loaded"));
  _counter = 0;
  // The guard holds its own copy of the handle, so it cancels the session this stream began on
  // even if _handle changes meanwhile.
  CancelOnDrop guard{_handle};
  auto tokens =
      tamsel::haldrinSessionGenerate(_handle, params.maxTokens, prompt, params.topK, params.temperature, params.topP);
  try {
    auto it = co_await tokens.begin();
    for (; it != tokens.end(); co_await ++it) {
      const tamsel::HaldrinToken& token = *it;
      if (token.done) {
        // Set before the error test, so a failed generation that is already done is not cancelled
        // as well.
        guard.finished = true;
        // The engine says on its done message when the generation failed.
        if (token.extra.startsWith(QLatin1String("Error:"))) throw InferenceError(token.extra);
        break;
      }
      // Empty pieces are neither passed on nor counted: "a", "", "b" yields two records, counted 1
      // and 2.
      if (token.piece.isEmpty()) continue;
      RuntimeStreamRecord record{token.piece, ++_counter};
      co_yield record;
    }
  } catch (const InferenceError&) {
    // Without this clause the next one would wrap the error again and lose its code.
    throw;
  } catch (const std::exception& e) {
    guard.finished = true;
    // Other engine exceptions become InferenceError, so callers handle a single error type.
    throw InferenceError(QString::fromUtf8(e.what()));
  }
  // Reached after the done message, and also when the token stream simply ends without one.
  guard.finished = true;
}

void HaldrinRuntime::stop() {
  if (_handle < 1) return;
  try {
    // Only the generation is cancelled; the session and its handle stay valid for the next prompt.
    tamsel::haldrinSessionCancel(_handle);
  } catch (const std::exception& e) {
    qDebug().noquote() << "HaldrinRuntime: cancel failed:" << e.what();
  }
}

QCoro::Task<Completion> HaldrinRuntime::complete(QString prompt, InferenceParams params, GenerationInputs inputs) {
  QString text;
  auto stream = inferStream(prompt, params, inputs);
  auto it = co_await stream.begin();
  // An error during iteration leaves this loop, so text gathered up to then is discarded and never
  // returned as a complete answer.
  for (; it != stream.end(); co_await ++it) text += (*it).content;
  co_return Completion{text, QString()};
}

QCoro::Task<QList<int>> HaldrinRuntime::tokenize(QString text) {
  if (_handle < 1 || _path.isEmpty()) throw InferenceError(QStringLiteral("No model loaded in HaldrinRuntime"));
  // The session's model file is an ordinary GGUF file: the engine library's tokenizer reads it.
  auto tokenizing = tamsel::tamselTokenizeIds(tamsel::TamselTokenizeRequest{text, _path});
  const std::optional<QList<int>> ids = co_await std::move(tokenizing);
  // An empty optional is a tokenizer failure, while an empty list is a valid result and is
  // returned.
  if (!ids) throw InferenceError(QStringLiteral("The tokenizer failed for ") + _path);
  co_return *ids;
}

QCoro::Task<> HaldrinRuntime::unloadModel() {
  if (_handle > 0) {
    try {
      tamsel::haldrinSessionClose(_handle);
    } catch (const std::exception& e) {
      qDebug().noquote() << "HaldrinRuntime: close failed:" << e.what();
    }
    // Reset even when closing threw, so a handle is never closed twice.
    _handle = -1;
  }
  _path.clear();
  _counter = 0;
  // Nothing in this body is awaited, so this statement is what makes it a coroutine.
  co_return;
}

}  // namespace corvelle::app

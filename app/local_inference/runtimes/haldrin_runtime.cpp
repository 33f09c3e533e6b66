#include "local_inference/runtimes/haldrin_runtime.h"

#include "tamsel/binding/io/tamsel_io_haldrin.h"

#include <QDebug>

namespace corvelle::app {

namespace {

template <typename T>
T option(const QVariantMap& options, const char* key, T fallback) {
  const QVariant v = options.value(QString::fromLatin1(key));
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

QCoro::AsyncGenerator<RuntimeStreamRecord> HaldrinRuntime::inferStream(QString prompt, InferenceParams params) {
  if (_handle < 1) throw InferenceError(QStringLiteral("HaldrinRuntime.inferStream called with no model loaded"));
  _counter = 0;
  auto tokens =
      tamsel::haldrinSessionGenerate(_handle, params.maxTokens, prompt, params.topK, params.temperature, params.topP);
  auto it = co_await tokens.begin();
  for (; it != tokens.end(); co_await ++it) {
    const tamsel::HaldrinToken& token = *it;
    if (token.done) break;
    if (token.piece.isEmpty()) continue;
    RuntimeStreamRecord record{token.piece, ++_counter};
    co_yield record;
  }
}

QCoro::Task<QString> HaldrinRuntime::complete(QString prompt, InferenceParams params) {
  QString text;
  auto stream = inferStream(prompt, params);
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) text += (*it).content;
  co_return text;
}

QCoro::Task<> HaldrinRuntime::unloadModel() {
  if (_handle > 0) {
    try {
      tamsel::haldrinSessionClose(_handle);
    } catch (const std::exception& e) {
      qDebug().noquote() << "HaldrinRuntime: close failed:" << e.what();
    }
    _handle = -1;
  }
  _path.clear();
  _counter = 0;
  co_return;
}

}  // namespace corvelle::app

#include "local_inference/runtimes/litert_runtime.h"

#include "local_inference/runtimes/channel_stream.h"
#include "local_inference/runtimes/lorrik_lm.h"

#include "platform/binary_messenger.h"

namespace corvelle::app {

bool LiteRTRuntime::isAvailableOnCurrentPlatform() {
  return !_pluginMissing && platform::BinaryMessenger::instance().hasHandler(QString::fromLatin1(LorrikLm::kMethods));
}

RuntimeCapabilities LiteRTRuntime::capabilities() const {
  RuntimeCapabilities caps;
  caps.visionInput = true;
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::None;
  caps.extras.insert(QStringLiteral("delegates"),
                     QStringList{QStringLiteral("gpu"), QStringLiteral("cpu"), QStringLiteral("npu")});
  caps.extras.insert(QStringLiteral("nativeToolUse"), true);
  caps.extras.insert(QStringLiteral("supportsAudio"), true);
  return caps;
}

QCoro::Task<bool> LiteRTRuntime::loadModel(QString path, RuntimeConfig config) {
  const auto flag = [&config](const char* key) {
    const QVariant v = config.options.value(QString::fromLatin1(key));
    return v.isValid() && !v.isNull() && v.toBool();
  };
  const QVariant backendValue = config.options.value(QStringLiteral("backend"));
  const QString backend =
      backendValue.isValid() && !backendValue.isNull() ? backendValue.toString() : QStringLiteral("gpu");
  try {
    auto init = LorrikLm::initialize(path, backend, flag("enableSpeculativeDecoding"), flag("supportsAudio"),
                                     flag("supportsVision"));
    _loaded = co_await std::move(init);
    co_return _loaded;
  } catch (const PlatformError& e) {
    _loaded = false;
    if (e.code() != QLatin1String("ALL_BACKENDS_FAILED")) co_return false;
    throw InferenceError(
        e.message().isEmpty() ? QStringLiteral("LiteRT model failed to load on all backends") : e.message(), e.code());
  } catch (const MissingPluginError&) {
    _loaded = false;
    _pluginMissing = true;
    throw;
  }
}

QCoro::AsyncGenerator<RuntimeStreamRecord> LiteRTRuntime::stream(QString prompt, InferenceParams params,
                                                                 QList<QByteArray> images, QByteArray audio) {
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in LiteRTRuntime"));
  auto chunks = LorrikLm::sendMessageStream(prompt, params.maxTokens, params.topK, params.temperature, params.topP,
                                            images, audio);
  qint64 count = 0;
  try {
    auto it = co_await chunks.begin();
    for (; it != chunks.end(); co_await ++it) {
      RuntimeStreamRecord record{*it, ++count};
      co_yield record;
    }
  } catch (const PlatformError& e) {
    if (e.code() == QLatin1String("NOT_INITIALIZED")) _loaded = false;
    throw;
  }
}

QCoro::AsyncGenerator<RuntimeStreamRecord> LiteRTRuntime::inferStream(QString prompt, InferenceParams params) {
  return stream(prompt, params, {}, {});
}

QCoro::AsyncGenerator<RuntimeStreamRecord> LiteRTRuntime::inferStreamWithImages(QString prompt,
                                                                                QList<QByteArray> images,
                                                                                InferenceParams params) {
  return stream(prompt, params, images, {});
}

QCoro::AsyncGenerator<RuntimeStreamRecord> LiteRTRuntime::inferStreamWithAudio(QString prompt, QByteArray audio,
                                                                               InferenceParams params) {
  return stream(prompt, params, {}, audio);
}

QCoro::Task<QString> LiteRTRuntime::complete(QString prompt, InferenceParams params) {
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in LiteRTRuntime"));
  try {
    auto call = LorrikLm::sendMessage(prompt, params.maxTokens, params.topK, params.temperature, params.topP);
    co_return co_await std::move(call);
  } catch (const PlatformError& e) {
    if (e.code() == QLatin1String("NOT_INITIALIZED")) _loaded = false;
    throw;
  }
}

QCoro::Task<> LiteRTRuntime::unloadModel() {
  try {
    auto call = LorrikLm::close();
    co_await std::move(call);
  } catch (const std::exception&) {
  }
  _loaded = false;
}

}  // namespace corvelle::app

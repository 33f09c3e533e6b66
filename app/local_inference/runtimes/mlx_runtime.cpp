#include "local_inference/runtimes/mlx_runtime.h"

#include "local_inference/runtimes/brisca_lm.h"
#include "local_inference/runtimes/channel_stream.h"

#include "platform/binary_messenger.h"

#include <QProcess>

namespace corvelle::app {

namespace {

bool passesOn(const QString& code) {
  static const QStringList codes = {QStringLiteral("UNSUPPORTED_HARDWARE"), QStringLiteral("INSUFFICIENT_MEMORY"),
                                    QStringLiteral("MODEL_LOAD_FAILED"),    QStringLiteral("MODEL_NOT_FOUND"),
                                    QStringLiteral("MLX_NOT_AVAILABLE"),    QStringLiteral("INVALID_ARGS")};
  return codes.contains(code);
}

}  // namespace

bool MlxRuntime::isAppleSilicon() {
  static const bool arm64 = [] {
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
    if (!uname.waitForFinished(5000) || uname.exitStatus() != QProcess::NormalExit) return false;
    return QString::fromLocal8Bit(uname.readAllStandardOutput()).trimmed() == QLatin1String("arm64");
  }();
  return arm64;
}

bool MlxRuntime::isAvailableOnCurrentPlatform() {
  return isAppleSilicon() && !_pluginMissing &&
         platform::BinaryMessenger::instance().hasHandler(QString::fromLatin1(BriscaLm::kMethods));
}

RuntimeCapabilities MlxRuntime::capabilities() const {
  RuntimeCapabilities caps;
  caps.visionInput = false;
  caps.backgroundWork = true;
  caps.constraintMode = ConstraintMode::None;
  caps.extras.insert(QStringLiteral("unified_memory"), true);
  caps.extras.insert(QStringLiteral("lazy_evaluation"), true);
  return caps;
}

QCoro::Task<bool> MlxRuntime::loadModel(QString path, RuntimeConfig) {
  try {
    auto init = BriscaLm::initialize(path);
    _loaded = co_await std::move(init);
    co_return _loaded;
  } catch (const PlatformError& e) {
    _loaded = false;
    if (!passesOn(e.code())) co_return false;
    throw InferenceError(e.message().isEmpty() ? QStringLiteral("MLX model failed to load") : e.message(), e.code());
  } catch (const MissingPluginError&) {
    _loaded = false;
    _pluginMissing = true;
    throw;
  }
}

QCoro::AsyncGenerator<RuntimeStreamRecord> MlxRuntime::inferStream(QString prompt, InferenceParams params) {
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in MlxRuntime"));
  auto chunks = BriscaLm::sendMessageStream(prompt, params.maxTokens, params.topK, params.temperature, params.topP);
  qint64 count = 0;
  auto it = co_await chunks.begin();
  for (; it != chunks.end(); co_await ++it) {
    RuntimeStreamRecord record{*it, ++count};
    co_yield record;
  }
}

QCoro::Task<QString> MlxRuntime::complete(QString prompt, InferenceParams params) {
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in MlxRuntime"));
  auto call = BriscaLm::sendMessage(prompt, params.maxTokens, params.topK, params.temperature, params.topP);
  co_return co_await std::move(call);
}

QCoro::Task<> MlxRuntime::unloadModel() {
  try {
    auto call = BriscaLm::close();
    co_await std::move(call);
  } catch (const std::exception&) {
  }
  _loaded = false;
}

}  // namespace corvelle::app

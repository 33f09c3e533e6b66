/*
 * Supplies the text forms of load states and errors, and the answers of a runtime whose engine
 * lacks tokenizing, projector or saved-state support.
 */
#include "local_inference/runtimes/inference_runtime.h"

namespace corvelle::app {

QString modelLoadingStateText(ModelLoadingState state) {
  // Indexed by the enum's value without a range check, so order and length must match
  // ModelLoadingState.
  static const char* const names[] = {"unloaded", "validating", "loading", "warmingUp", "ready", "error"};
  return QStringLiteral("ModelLoadingState.") + QString::fromLatin1(names[static_cast<int>(state)]);
}

QString errorMessageOf(const std::exception& e) {
  if (const auto* inference = dynamic_cast<const InferenceError*>(&e)) return inference->message();
  return QString::fromUtf8(e.what());
}

QCoro::Task<bool> InferenceRuntime::saveState(QString) { co_return false; }

QCoro::Task<QList<int>> InferenceRuntime::tokenize(QString) {
  throw InferenceError(QStringLiteral("The %1 runtime cannot tokenize text").arg(displayName()));
  // Never reached, but it makes the function a coroutine, so the error surfaces when the task is
  // awaited.
  co_return QList<int>();
}

void InferenceRuntime::attachProjector(const QString&) {}

QCoro::Task<qint64> InferenceRuntime::loadState(QString) { co_return 0; }

}  // namespace corvelle::app

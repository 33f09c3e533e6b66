/*
 * Holds the id of the open session and forwards the work on it to the worker. Loading starts the
 * worker, closes the old session and only then opens the next one. Ids above 0 are sessions, and
 * -1 marks that none is open.
 */
#include "local_inference/engines/prism_engine.h"

#include "quarrow/binding/prism_bindings.h"

namespace corvelle::app {

namespace {

QCoro::AsyncGenerator<PrismDelta> failedStream(PrismException error) {
  // The co_return after it makes this a coroutine, so the error is raised when the consumer first
  // reads the stream and not at the call.
  throw error;
  co_return;
}

}  // namespace

bool PrismEngine::isAvailable() { return quarrow::PrismBindings::resolve() != nullptr; }

QString PrismEngine::engineVersion() {
  const quarrow::PrismBindings* b = quarrow::PrismBindings::resolve();
  return b ? QString::fromUtf8(b->engineVersion()) : QString();
}

std::optional<QString> PrismEngine::unavailableReason() {
  // Resolving first means an attempt on this thread stands behind the reason read next.
  quarrow::PrismBindings::resolve();
  return quarrow::PrismBindings::unavailableReason();
}

QCoro::Task<bool> PrismEngine::load(QString path, qint64 contextSize, qint64 threads, qint64 gpuLayers, bool flashAttn,
                                    std::optional<QString> mmprojPath) {
  if (!_worker.start()) co_return false;
  auto unloading = unload();
  co_await std::move(unloading);
  qint64 id = -1;
  try {
    auto opening = _worker.open(path, mmprojPath ? QVariant(*mmprojPath) : QVariant(), contextSize, threads, gpuLayers,
                                flashAttn, true);
    id = co_await std::move(opening);
  } catch (const PrismException&) {
    _handle = -1;
    co_return false;
  }
  _handle = id;
  if (id <= 0) {
    _handle = -1;
    co_return false;
  }
  auto contextSizeQuery = _worker.nCtx(id);
  co_await std::move(contextSizeQuery);
  co_return true;
}

QCoro::Task<PrismProbe> PrismEngine::probe(QString path) {
  if (!_worker.start()) throw PrismException(QStringLiteral("the prism worker failed to start"), -1);
  auto probing = _worker.probe(path);
  // The worker gives the name first and the flag second, the reverse of PrismProbe's fields.
  const auto [arch, isPrism] = co_await std::move(probing);
  co_return PrismProbe{isPrism, arch};
}

QCoro::AsyncGenerator<PrismDelta> PrismEngine::generate(QString prompt, qint64 maxTokens, double temperature,
                                                        double topP, qint64 topK, double minP, double repeatPenalty,
                                                        double frequencyPenalty) {
  // This is a plain function, so the worker queues the run during the call, before anyone reads
  // the stream.
  if (_handle <= 0) return failedStream(PrismException(QStringLiteral("generate with no model loaded"), -4));
  return _worker.generate(_handle, prompt, maxTokens, temperature, topP, topK, minP, repeatPenalty, frequencyPenalty);
}

void PrismEngine::cancel() {
  if (_handle > 0) _worker.cancel(_handle);
}

QCoro::Task<> PrismEngine::unload() {
  if (_handle <= 0) co_return;
  const qint64 old = _handle;
  // Cleared before the wait, so that a generate, cancel or second unload issued while the close is
  // pending finds no session.
  _handle = -1;
  auto closing = _worker.close(old);
  co_await std::move(closing);
}

}  // namespace corvelle::app

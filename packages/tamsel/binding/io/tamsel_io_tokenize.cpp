#include "tamsel_io_tokenize.h"

#include "tamsel_bindings_generated.h"
#include "tamsel_io_helpers.h"

#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdlib>

namespace corvelle::tamsel {

namespace {

platform::WorkerThread& worker() {
  static auto* thread = new platform::WorkerThread(QStringLiteral("tamsel-tokenize"));
  return *thread;
}

qint64 countOnWorker(const TamselTokenizeRequest& request) {
  auto* native = static_cast<TamselNativeTokenizeRequest*>(std::calloc(1, sizeof(TamselNativeTokenizeRequest)));
  if (!native) return -1;
  native->input = stringToPointerChar(request.prompt);
  native->model_path = stringToPointerChar(request.modelPath);
  qint64 count = -1;
  try {
    count = static_cast<qint64>(static_cast<int64_t>(TamselBindings::forThisThread().tamsel_tokenize(*native)));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[tamsel] tamsel_io_tokenize ERROR:" << e.what();
  }
  freePointerChar(native->input);
  freePointerChar(native->model_path);
  std::free(native);
  return count;
}

}  // namespace

QCoro::Task<qint64> tamselTokenize(TamselTokenizeRequest request) {
  auto task = worker().run<qint64>([request]() { return countOnWorker(request); }, QCoreApplication::instance());
  const auto result = co_await std::move(task);
  co_return result.ok() ? *result.value : -1;
}

}  // namespace corvelle::tamsel

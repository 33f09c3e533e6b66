/*
 * Counts tokens and lists token ids on a single worker thread, so long prompts do not hold up the
 * caller. A request is copied into the job, turned into a zeroed C record, passed to the library
 * and freed again, and the awaiting coroutine gets the number or the ids. Two atomics let other
 * threads see how many counts run and how many were stopped part-way.
 */
#include "tamsel_io_tokenize.h"

#include "tamsel_bindings_generated.h"
#include "tamsel_io_helpers.h"

#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDebug>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace corvelle::tamsel {

namespace {

platform::WorkerThread& worker() {
  static auto* thread = new platform::WorkerThread(QStringLiteral("tamsel-tokenize"));
  return *thread;
}

std::atomic<int> g_running{0};
std::atomic<qint64> g_stopped{0};

// userData is the address of countOnWorker's dropped argument, which outlives the synchronous
// native call.
int32_t askDropped(void* userData) { return (*static_cast<const std::function<bool()>*>(userData))() ? 1 : 0; }

// `dropped` (when set) is asked between the chunks of a long count as well.
qint64 countOnWorker(const TamselTokenizeRequest& request, const std::function<bool()>& dropped) {
  auto* native = static_cast<TamselNativeTokenizeRequest*>(std::calloc(1, sizeof(TamselNativeTokenizeRequest)));
  if (!native) return -1;
  native->input = stringToPointerChar(request.prompt);
  native->model_path = stringToPointerChar(request.modelPath);
  qint64 count = -1;
  ++g_running;
  try {
    auto& bindings = TamselBindings::forThisThread();
    const size_t n =
        dropped ? bindings.tamsel_tokenize_stoppable(*native, askDropped, const_cast<std::function<bool()>*>(&dropped))
                : bindings.tamsel_tokenize(*native);
    // size_t(-2) is the library's answer for a stopped count. The casts below turn it into -2,
    // while a failed allocation or an exception gives -1.
    if (n == size_t(-2)) ++g_stopped;
    count = static_cast<qint64>(static_cast<int64_t>(n));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[tamsel] tamsel_io_tokenize ERROR:" << e.what();
  }
  --g_running;
  freePointerChar(native->input);
  freePointerChar(native->model_path);
  std::free(native);
  return count;
}

std::optional<QList<int>> idsOnWorker(const TamselTokenizeRequest& request) {
  auto* native = static_cast<TamselNativeTokenizeRequest*>(std::calloc(1, sizeof(TamselNativeTokenizeRequest)));
  if (!native) return std::nullopt;
  native->input = stringToPointerChar(request.prompt);
  native->model_path = stringToPointerChar(request.modelPath);
  std::optional<QList<int>> ids;
  try {
    auto& bindings = TamselBindings::forThisThread();
    // First guess at the room: a prompt of 100 UTF-16 units gets 116 slots. If the library answers
    // 150, the buffer grows to 150 and the call is repeated; a negative answer, or one that still
    // does not fit, leaves ids empty.
    std::vector<int32_t> buffer(static_cast<size_t>(request.prompt.size()) + 16);
    int32_t n = bindings.tamsel_tokenize_ids(*native, buffer.data(), int32_t(buffer.size()));
    if (n > int32_t(buffer.size())) {
      buffer.resize(size_t(n));
      n = bindings.tamsel_tokenize_ids(*native, buffer.data(), int32_t(buffer.size()));
    }
    if (n >= 0 && n <= int32_t(buffer.size())) ids = QList<int>(buffer.begin(), buffer.begin() + n);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[tamsel] tamsel_io_tokenize ERROR:" << e.what();
  }
  freePointerChar(native->input);
  freePointerChar(native->model_path);
  std::free(native);
  return ids;
}

}  // namespace

// The two values are loaded one after the other, so they need not belong to the same instant.
TamselTokenizeActivity tamselTokenizeActivity() { return {g_running.load(), g_stopped.load()}; }

QCoro::Task<std::optional<QList<int>>> tamselTokenizeIds(TamselTokenizeRequest request) {
  auto task = worker().run<std::optional<QList<int>>>([request]() { return idsOnWorker(request); },
                                                      QCoreApplication::instance());
  const auto result = co_await std::move(task);
  co_return result.ok() ? *result.value : std::nullopt;
}

QCoro::Task<qint64> tamselTokenize(TamselTokenizeRequest request, std::function<bool()> dropped) {
  // A request dropped while still queued returns -1 without a native call and is not added to
  // g_stopped.
  auto task = worker().run<qint64>(
      [request, dropped]() -> qint64 { return dropped && dropped() ? -1 : countOnWorker(request, dropped); },
      QCoreApplication::instance());
  const auto result = co_await std::move(task);
  co_return result.ok() ? *result.value : -1;
}

}  // namespace corvelle::tamsel

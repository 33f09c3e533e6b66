#include "agents/tools/fs_worker.h"

#include "platform/worker_thread.h"
#include "tools/tool_error.h"
#include "tools/tool_http.h"

#include <QCoreApplication>
#include <QObject>
#include <QScopeGuard>

namespace corvelle::app {

void FsWorkStop::check() const {
  if (requested()) throw AgentToolError(QStringLiteral("Cancelled"));
}

QCoro::Task<QString> runFsWork(std::function<QString(const FsWorkStop& stop)> work) {
  const FsWorkStop stop;
  QMetaObject::Connection onCancel;
  if (const auto token = ToolCancelToken::current()) {
    if (token->isCancelled()) stop.request();
    onCancel = QObject::connect(token.get(), &ToolCancelToken::cancelled, token.get(), [stop] { stop.request(); });
  }
  auto failure = std::make_shared<std::exception_ptr>();
  auto worker = std::make_unique<platform::WorkerThread>(QStringLiteral("agent-files"));
  // Declared after the worker, so it goes first: a call dropped mid-way stops the work before
  // the worker is joined, and the join is short.
  const auto stopFirst = qScopeGuard([&stop, &onCancel] {
    stop.request();
    QObject::disconnect(onCancel);
  });
  auto running = worker->run<QString>(
      [work = std::move(work), stop, failure]() -> QString {
        try {
          return work(stop);
        } catch (...) {
          *failure = std::current_exception();
          return QString();
        }
      },
      QCoreApplication::instance());
  auto result = co_await std::move(running);
  worker.reset();
  if (*failure) std::rethrow_exception(*failure);
  if (!result.ok()) throw AgentToolError(result.error);
  co_return *result.value;
}

}  // namespace corvelle::app

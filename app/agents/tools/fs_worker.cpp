#include "agents/tools/fs_worker.h"

#include "platform/callback_awaiter.h"
#include "tools/tool_error.h"
#include "tools/tool_http.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QScopeGuard>

#include <exception>
#include <optional>
#include <thread>

#include <pthread.h>

namespace corvelle::app {

void FsWorkStop::check() const {
  if (requested()) throw AgentToolError(QStringLiteral("Cancelled"));
}

namespace {

struct FsWorkOutcome {
  std::optional<QString> text;
  std::exception_ptr failure;
};

}  // namespace

QCoro::Task<QString> runFsWork(std::function<QString(const FsWorkStop& stop)> work, FsWorkKind kind) {
  // The flag is owned jointly by the call, its cancel token's connections and the worker, so
  // whichever goes first, the others still read it.
  const FsWorkStop stop;
  // Not kept alive here: the token going away is one of the signs that the call has.
  const std::weak_ptr<ToolCancelToken> weakToken = ToolCancelToken::current();
  QList<QMetaObject::Connection> connections;
  // However this frame ends (answered, or destroyed mid-way with the call), the work stops.
  const auto stopOnExit = qScopeGuard([stop, &connections] {
    stop.request();
    for (const auto& c : connections) QObject::disconnect(c);
  });
  auto awaiter = platform::awaitCallback<FsWorkOutcome>([&](std::function<void(FsWorkOutcome)> done) {
    const std::shared_ptr<ToolCancelToken> token = weakToken.lock();
    const auto failed = [] { return std::make_exception_ptr(AgentToolError(QStringLiteral("Cancelled"))); };
    if (token) {
      if (token->isCancelled()) {
        stop.request();
        if (kind == FsWorkKind::reads) return done({std::nullopt, failed()});
      }
      // Cancel answers at once, even while the worker is still inside one read or match: its
      // result is dropped. The answer is posted, so the caller never resumes inside the
      // token's own signal.
      connections << QObject::connect(token.get(), &ToolCancelToken::cancelled, token.get(),
                                      [stop, done, failed, kind] {
                                        stop.request();
                                        if (kind == FsWorkKind::changes) return;
                                        QMetaObject::invokeMethod(
                                            QCoreApplication::instance(),
                                            [done, failed] {
                                              done({std::nullopt, failed()});
                                            },
                                            Qt::QueuedConnection);
                                      });
      // The call going away takes its token with it: the work stops too.
      connections << QObject::connect(token.get(), &QObject::destroyed, QCoreApplication::instance(),
                                      [stop] { stop.request(); });
    }
    // Detached: it owns everything it touches (the work and its captures, the flag) and hands
    // its outcome to the main thread, where `done` is a no-op once the call has moved on.
    QPointer<QCoreApplication> app(QCoreApplication::instance());
    std::thread([work = std::move(work), stop, done, app]() mutable {
      ::pthread_setname_np(::pthread_self(), "agent-files");
      FsWorkOutcome outcome;
      try {
        outcome.text = work(stop);
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      work = nullptr;
      if (app)
        QMetaObject::invokeMethod(
            app.data(), [done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); },
            Qt::QueuedConnection);
    }).detach();
  });
  FsWorkOutcome outcome = co_await awaiter;
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return *outcome.text;
}

}  // namespace corvelle::app

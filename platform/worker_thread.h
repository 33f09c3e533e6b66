#pragma once

#include "callback_awaiter.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <exception>
#include <functional>
#include <optional>

namespace corvelle::platform {

// The outcome of work done on a worker: a value, or the text of what went wrong.
template <typename R>
struct WorkerResult {
  std::optional<R> value;
  QString error;
  bool ok() const { return value.has_value(); }
};

template <>
struct WorkerResult<void> {
  bool done = false;
  QString error;
  bool ok() const { return done; }
};

// A thread that owns state of its own (an engine, a file being parsed). Others never
// touch that state: they post work to the thread and receive results as queued calls on
// their own thread. Work runs in the order it was posted.
class WorkerThread {
 public:
  explicit WorkerThread(const QString& name);
  ~WorkerThread();  // finishes the work already posted, then joins

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `fn` on the worker. An exception is caught and logged so the worker lives on.
  void post(std::function<void()> fn);

  // Runs `fn` on the worker and hands its result (or the failure text) to `done` on the
  // thread of `receiver`; nothing is delivered when the receiver is gone by then.
  template <typename R>
  void call(std::function<R()> fn, QObject* receiver, std::function<void(WorkerResult<R>)> done) {
    QPointer<QObject> guard(receiver);
    post([fn = std::move(fn), guard, done = std::move(done)]() mutable {
      WorkerResult<R> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.done = true;
        } else {
          result.value.emplace(fn());
        }
      } catch (const std::exception& e) {
        result.error = QString::fromUtf8(e.what());
      } catch (...) {
        result.error = QStringLiteral("unknown failure");
      }
      if (!guard) return;
      QMetaObject::invokeMethod(
          guard.data(), [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
          Qt::QueuedConnection);
    });
  }

  // Coroutine form of call(): resumes on the caller's (UI) thread.
  template <typename R>
  QCoro::Task<WorkerResult<R>> run(std::function<R()> fn, QObject* receiver) {
    // g++ 12 destroys a closure that is a temporary inside co_await twice: keep it named.
    auto awaiter = awaitCallback<WorkerResult<R>>(
        [this, fn = std::move(fn), receiver](std::function<void(WorkerResult<R>)> cb) mutable {
          call<R>(std::move(fn), receiver, std::move(cb));
        });
    co_return co_await awaiter;
  }

  QThread* thread() { return &_thread; }

 private:
  QThread _thread;
  QObject* _context;
};

}  // namespace corvelle::platform

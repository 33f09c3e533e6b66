/*
 * Runs posted functions one after another on an event loop in a thread of its own, by queueing
 * them to a context object that lives there. Destruction queues the quit behind them and waits.
 */
#include "worker_thread.h"

#include <QDebug>

namespace corvelle::platform {

WorkerThread::WorkerThread(const QString& name) : _context(new QObject()) {
  _thread.setObjectName(name);
  _context->moveToThread(&_thread);
  QObject::connect(&_thread, &QThread::finished, _context, &QObject::deleteLater);
  _thread.start();
}

WorkerThread::~WorkerThread() {
  // Quitting from inside the queue lets the work posted before it finish first.
  QThread* thread = &_thread;
  QMetaObject::invokeMethod(
      _context, [thread]() { thread->quit(); }, Qt::QueuedConnection);
  _thread.wait();
}

void WorkerThread::post(std::function<void()> fn) {
  // Copied on the posting thread, so the worker does not read the thread object's name while
  // logging.
  const QString name = _thread.objectName();
  QMetaObject::invokeMethod(
      _context,
      [fn = std::move(fn), name]() {
        // An exception must not leave a function run by Qt's event loop.
        try {
          fn();
        } catch (const std::exception& e) {
          qWarning().noquote() << "WorkerThread:" << name << "work failed:" << e.what();
        } catch (...) {
          qWarning().noquote() << "WorkerThread:" << name << "work failed";
        }
      },
      Qt::QueuedConnection);
}

}  // namespace corvelle::platform

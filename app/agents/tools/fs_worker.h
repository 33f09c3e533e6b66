#pragma once

// File and search tools read on a worker thread of their own, so a large folder, file or a
// costly pattern never holds the window. The work gets a stop flag: it is raised when the
// call's cancel token fires or the awaiting call goes away, and long loops test it.

#include <QCoroTask>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace corvelle::app {

class FsWorkStop {
 public:
  FsWorkStop() : _flag(std::make_shared<std::atomic<bool>>(false)) {}
  bool requested() const { return _flag->load(std::memory_order_relaxed); }
  void request() const { _flag->store(true, std::memory_order_relaxed); }
  // Throws AgentToolError("Cancelled") once a stop was asked for.
  void check() const;

 private:
  std::shared_ptr<std::atomic<bool>> _flag;
};

// Runs `work` on a worker and answers its text; an exception it throws is rethrown here, on
// the caller's thread. The cancel token current when this is called stops the work, and its
// cancel answers "Cancelled" at once: a worker still inside one step finishes on its own.
// Work that changes files (`FsWorkKind::changes`) is waited for even after a cancel, so the
// answer says what was done; the stop flag is raised all the same.
enum class FsWorkKind { reads, changes };
QCoro::Task<QString> runFsWork(std::function<QString(const FsWorkStop& stop)> work,
                               FsWorkKind kind = FsWorkKind::reads);

}  // namespace corvelle::app

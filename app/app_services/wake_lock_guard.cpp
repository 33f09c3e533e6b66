/*
 * Turns a set of holder names into one platform wake lock. enable and disable change the set and
 * then run reconcile, which acquires or releases until the lock matches whether the set is empty.
 */
#include "app_services/wake_lock_guard.h"

#include "platform/callback_awaiter.h"
#include "platform/wake_lock.h"

#include <exception>

namespace corvelle::app {

WakeLockGuard& WakeLockGuard::instance() {
  static WakeLockGuard guard;
  return guard;
}

void WakeLockGuard::resetForTesting() {
  _holders.clear();
  _held = false;
}

QCoro::Task<bool> WakeLockGuard::enable(const QString& holder) {
  _holders.insert(holder);
  auto task = reconcile();
  co_return co_await std::move(task);
}

QCoro::Task<bool> WakeLockGuard::disable(const QString& holder) {
  _holders.remove(holder);
  auto task = reconcile();
  co_return co_await std::move(task);
}

QCoro::Task<bool> WakeLockGuard::reconcile() {
  // One platform call at a time; whoever runs picks up every change made meanwhile.
  while (_busy) {
    auto turn =
        platform::awaitCallback<bool>([this](std::function<void(bool)> done) { _waiters.append(std::move(done)); });
    co_await turn;
  }
  _busy = true;
  bool ok = true;
  while (true) {
    // Read anew on each pass: if the last holder leaves while acquire is pending, the next pass
    // releases.
    const bool want = !_holders.isEmpty();
    if (want == _held) break;
    bool done = false;
    try {
      auto& lock = platform::WakeLock::instance();
      auto call = want ? lock.acquire(QStringLiteral("Long-running work in progress")) : lock.release();
      done = co_await std::move(call);
    } catch (const std::exception&) {
      done = false;
    }
    if (!done) {
      // _held keeps its last confirmed value, so a later enable or disable tries again.
      ok = false;
      break;
    }
    _held = want;
  }
  _busy = false;
  // The list is moved out first, since a resumed waiter may queue itself again while the loop
  // runs.
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto& resume : waiters) resume(true);
  co_return ok;
}

QCoro::Task<bool> safeWakelockEnable(const QString& holder) {
  auto task = WakeLockGuard::instance().enable(holder);
  co_return co_await std::move(task);
}

QCoro::Task<bool> safeWakelockDisable(const QString& holder) {
  auto task = WakeLockGuard::instance().disable(holder);
  co_return co_await std::move(task);
}

QCoro::Task<bool> BatteryOptimization::isExempt() { co_return true; }

void BatteryOptimization::requestExemption() {}

}  // namespace corvelle::app

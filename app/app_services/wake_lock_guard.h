#pragma once

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

namespace corvelle::app {

// Keeps the machine awake while any holder needs it. Each holder (a chat turn, a model
// load, downloads, a benchmark…) counts once however often it enables, so one holder's
// release never drops another's lock, and repeated calls by one holder are harmless.
// Failures of the platform lock only show as a false result. UI thread only.
class WakeLockGuard {
 public:
  static WakeLockGuard& instance();

  // True when the lock is held afterwards.
  QCoro::Task<bool> enable(const QString& holder);
  // True when the holder's claim is gone and the lock state matches the remaining holders.
  QCoro::Task<bool> disable(const QString& holder);

  bool isHeld() const { return _held; }
  int holderCount() const { return int(_holders.size()); }

  // Tests only: forget every holder (the platform lock is not touched).
  void resetForTesting();

 private:
  WakeLockGuard() = default;
  QCoro::Task<bool> reconcile();

  QSet<QString> _holders;
  bool _held = false;
  bool _busy = false;
  QList<std::function<void(bool)>> _waiters;
};

// The callers' entry points; callers start them without waiting. An empty holder name is
// one shared holder for callers that do not name themselves.
QCoro::Task<bool> safeWakelockEnable(const QString& holder = QString());
QCoro::Task<bool> safeWakelockDisable(const QString& holder = QString());

// Battery optimisation does not apply on the desktop: the app is always exempt.
class BatteryOptimization {
 public:
  static QCoro::Task<bool> isExempt();
  // Opens the platform's battery settings; nothing to open on this platform.
  static void requestExemption();
};

}  // namespace corvelle::app

#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

namespace corvelle::platform {

// The desktop's keep-awake facility: one lock, taken and given back.
class WakeLock {
 public:
  virtual ~WakeLock() = default;
  // True when the lock is held after the call.
  virtual QCoro::Task<bool> acquire(const QString& reason) = 0;
  // True when the lock is no longer held after the call.
  virtual QCoro::Task<bool> release() = 0;

  // The process's lock: the session bus's inhibit interface unless replaced.
  static WakeLock& instance();
  static void setInstance(std::unique_ptr<WakeLock> lock);
};

// Inhibits idle sleep through org.freedesktop.ScreenSaver on a D-Bus connection (the
// session bus by default). Without a bus, or when the call fails, acquire answers false.
class DBusWakeLock : public WakeLock {
 public:
  explicit DBusWakeLock(QDBusConnection bus = QDBusConnection::sessionBus(),
                        QString applicationName = QStringLiteral("Corvelle"));
  QCoro::Task<bool> acquire(const QString& reason) override;
  QCoro::Task<bool> release() override;

 private:
  QDBusConnection _bus;
  QString _applicationName;
  std::optional<quint32> _cookie;
};

}  // namespace corvelle::platform

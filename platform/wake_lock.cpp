/*
 * Keeps the desktop from idling by asking the screen saver service over D-Bus, and treats the
 * cookie it answers with as the record that the lock is held. Taking and giving back the lock are
 * coroutines that send one call, suspend until the reply and change the cookie only after a good
 * one. A held lock is therefore not asked for again, and a release with no cookie succeeds without
 * a call.
 */
#include "wake_lock.h"

#include "callback_awaiter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>

namespace corvelle::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");

// Returning a reference to the static pointer lets instance() fill it on first use and
// setInstance() replace it.
std::unique_ptr<WakeLock>& lockStorage() {
  static std::unique_ptr<WakeLock> lock;
  return lock;
}

// Sends one call and resumes with its reply message on this thread; never blocks.
CallbackAwaiter<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage message) {
  return awaitCallback<QDBusMessage>([bus, message](std::function<void(QDBusMessage)> done) mutable {
    // The watcher must outlive this function, so it is on the heap and deletes itself once
    // finished. After 10000 ms without an answer the call finishes with an error reply, so the
    // coroutine still resumes.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 10000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher* w) {
      const QDBusMessage reply = w->reply();
      w->deleteLater();
      done(reply);
    });
  });
}

}  // namespace

WakeLock& WakeLock::instance() {
  auto& lock = lockStorage();
  if (!lock) lock = std::make_unique<DBusWakeLock>();
  return *lock;
}

// The previous lock is destroyed here, so references taken from instance() before must not be used
// afterwards. Storing null makes the next instance() build a DBusWakeLock.
void WakeLock::setInstance(std::unique_ptr<WakeLock> lock) { lockStorage() = std::move(lock); }

DBusWakeLock::DBusWakeLock(QDBusConnection bus, QString applicationName)
    : _bus(std::move(bus)), _applicationName(std::move(applicationName)) {}

QCoro::Task<bool> DBusWakeLock::acquire(const QString& reason) {
  if (_cookie) co_return true;
  if (!_bus.isConnected()) co_return false;
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
  message << _applicationName << reason;
  auto call = callAsync(_bus, message);
  const QDBusMessage reply = co_await call;
  // The argument check protects constFirst() below, which needs a non-empty list.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qWarning().noquote() << "WakeLock: inhibit failed:" << reply.errorMessage();
    co_return false;
  }
  if (_cookie) co_return true;  // another acquire won the race; keep its cookie
  _cookie = reply.arguments().constFirst().toUInt();
  co_return true;
}

QCoro::Task<bool> DBusWakeLock::release() {
  if (!_cookie) co_return true;
  if (!_bus.isConnected()) co_return false;
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
  message << *_cookie;
  auto call = callAsync(_bus, message);
  const QDBusMessage reply = co_await call;
  if (reply.type() != QDBusMessage::ReplyMessage) {
    qWarning().noquote() << "WakeLock: uninhibit failed:" << reply.errorMessage();
    co_return false;
  }
  // A failed call leaves the cookie in place, so release can be tried again with it.
  _cookie.reset();
  co_return true;
}

}  // namespace corvelle::platform

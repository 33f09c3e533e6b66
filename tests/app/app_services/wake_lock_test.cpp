#include "platform/wake_lock.h"
#include "app_services/wake_lock_guard.h"
#include "common/temp_home.h"

#include <QCoroTimer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::DBusWakeLock;
using corvelle::platform::WakeLock;
using corvelle::test::runTask;

namespace {

// Counts the platform calls; `works` false plays a missing keep-awake service.
struct CountingLock : WakeLock {
  int acquires = 0, releases = 0;
  bool held = false, works = true;
  // The desktop service answers after this long, so that calls can overlap.
  int answerAfterMs = 0;
  QCoro::Task<bool> acquire(const QString&) override {
    ++acquires;
    if (answerAfterMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(answerAfterMs));
    if (works) held = true;
    co_return works;
  }
  QCoro::Task<bool> release() override {
    ++releases;
    if (answerAfterMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(answerAfterMs));
    if (works) held = false;
    co_return works;
  }
};

bool run(QCoro::Task<bool> task) {
  bool result = false;
  auto wrapper = [](QCoro::Task<bool> t, bool* out) -> QCoro::Task<> { *out = co_await std::move(t); };
  EXPECT_TRUE(runTask(wrapper(std::move(task), &result)));
  return result;
}

struct WakeLockTest : ::testing::Test {
  CountingLock* lock = nullptr;
  void SetUp() override {
    auto owned = std::make_unique<CountingLock>();
    lock = owned.get();
    WakeLock::setInstance(std::move(owned));
    WakeLockGuard::instance().resetForTesting();
  }
  void TearDown() override {
    WakeLockGuard::instance().resetForTesting();
    WakeLock::setInstance(nullptr);
  }
};

}  // namespace

TEST_F(WakeLockTest, HoldersAreCountedOnceEach) {
  EXPECT_TRUE(run(safeWakelockEnable(QStringLiteral("download"))));
  EXPECT_TRUE(run(safeWakelockEnable(QStringLiteral("chat_turn"))));
  EXPECT_TRUE(run(safeWakelockEnable(QStringLiteral("chat_turn"))));
  EXPECT_EQ(lock->acquires, 1);

  // The turn ends: the download still holds the lock.
  EXPECT_TRUE(run(safeWakelockDisable(QStringLiteral("chat_turn"))));
  EXPECT_TRUE(lock->held);
  EXPECT_EQ(lock->releases, 0);

  // One holder enabling twice and disabling once lets go.
  EXPECT_TRUE(run(safeWakelockDisable(QStringLiteral("download"))));
  EXPECT_FALSE(lock->held);
  EXPECT_EQ(lock->releases, 1);
  EXPECT_TRUE(run(safeWakelockDisable(QStringLiteral("download"))));
  EXPECT_EQ(lock->releases, 1);
}

TEST_F(WakeLockTest, OverlappingCallsSettleOnTheLastState) {
  // Started without waiting, as the callers do; each platform call is still running
  // when the next one starts.
  lock->answerAfterMs = 30;
  auto a = safeWakelockEnable(QStringLiteral("a"));
  auto b = safeWakelockDisable(QStringLiteral("a"));
  auto c = safeWakelockEnable(QStringLiteral("b"));
  ASSERT_TRUE(run(std::move(a)));
  ASSERT_TRUE(run(std::move(b)));
  ASSERT_TRUE(run(std::move(c)));
  // "b" holds the lock: the service must have it, whatever order the answers came in.
  EXPECT_TRUE(WakeLockGuard::instance().isHeld());
  EXPECT_EQ(WakeLockGuard::instance().holderCount(), 1);
  EXPECT_TRUE(lock->held);
  EXPECT_EQ(lock->acquires - lock->releases, 1);
}

TEST_F(WakeLockTest, AFailingServiceAnswersFalse) {
  lock->works = false;
  EXPECT_FALSE(run(safeWakelockEnable(QStringLiteral("turn"))));
  EXPECT_FALSE(WakeLockGuard::instance().isHeld());
  lock->works = true;
  EXPECT_TRUE(run(safeWakelockEnable(QStringLiteral("turn"))));
  EXPECT_TRUE(run(BatteryOptimization::isExempt()));
}

namespace {

// The desktop's inhibit interface, served on a private bus by the test.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  int active = 0;
  quint32 next = 41;
 public Q_SLOTS:
  quint32 Inhibit(const QString&, const QString&) {
    ++active;
    return ++next;
  }
  void UnInhibit(quint32) { --active; }
};

}  // namespace

TEST(DBusWakeLock, InhibitsThroughTheSessionInterface) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
  QProcess bus;
  bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  ASSERT_TRUE(bus.waitForReadyRead(5000));
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();

  auto service = QDBusConnection::connectToBus(address, QStringLiteral("wake-lock-service"));
  ASSERT_TRUE(service.isConnected());
  FakeScreenSaver saver;
  ASSERT_TRUE(
      service.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));

  {
    DBusWakeLock lock(QDBusConnection::connectToBus(address, QStringLiteral("wake-lock-client")));
    EXPECT_TRUE(run(lock.acquire(QStringLiteral("test"))));
    EXPECT_EQ(saver.active, 1);
    EXPECT_TRUE(run(lock.release()));
    EXPECT_EQ(saver.active, 0);
  }
  // No bus at all: the lock answers false instead of pretending.
  DBusWakeLock none(QDBusConnection(QStringLiteral("not-connected")));
  EXPECT_FALSE(run(none.acquire(QStringLiteral("test"))));

  QDBusConnection::disconnectFromBus(QStringLiteral("wake-lock-client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("wake-lock-service"));
  bus.terminate();
  bus.waitForFinished(5000);
}

#include "wake_lock_test.moc"

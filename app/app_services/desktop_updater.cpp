/*
 * Wraps an optional update back end and keeps one process-wide updater with the state that views
 * read. initUpdater() starts the set-up once and holds callers until it ends; initUpdaterOnce()
 * records the outcome, forwards the updater's signal into the shared module and wakes those
 * callers. checkUpdate() does nothing until a set-up has succeeded, which production() cannot
 * reach because it passes no back end.
 */
#include "app_services/desktop_updater.h"

#include "app_services/desktop_mode.h"
#include "platform/callback_awaiter.h"

#include <QDebug>
#include <QList>
#include <QPointer>

#include <exception>

namespace corvelle::app {

DesktopUpdater::DesktopUpdater(std::unique_ptr<AppcastUpdaterBackend> backend, bool isDesktopRun, QUrl feedUrl)
    : _backend(std::move(backend)), _isDesktopRun(isDesktopRun), _feedUrl(std::move(feedUrl)) {}

DesktopUpdater::~DesktopUpdater() = default;

bool DesktopUpdater::_detectDesktopRun() { return !qEnvironmentVariableIsSet(kWidgetTestEnvVar); }

std::unique_ptr<DesktopUpdater> DesktopUpdater::production() {
  return std::make_unique<DesktopUpdater>(nullptr, _detectDesktopRun(), QUrl());
}

QCoro::Task<bool> DesktopUpdater::initialize() {
  if (_initialized) co_return true;
  if (!_isDesktopRun || !_backend) co_return false;
  try {
    // The weak pointer reads null once the updater is destroyed, so a late callback is dropped.
    // The flag is never lowered again, so only the first report emits the signal.
    QPointer<DesktopUpdater> self(this);
    _backend->setUpdateAvailableCallback([self]() {
      if (!self || self->_updateAvailable) return;
      self->_updateAvailable = true;
      Q_EMIT self->updateAvailableChanged(true);
    });
    auto feed = _backend->setFeedURL(_feedUrl);
    co_await std::move(feed);
    auto interval = _backend->setScheduledCheckInterval(kUpdateCheckIntervalSeconds);
    co_await std::move(interval);
    // Set only after both awaits succeed; after an exception it stays false and a later call runs
    // the whole set-up again.
    _initialized = true;
    co_return true;
  } catch (const std::exception& e) {
    qDebug().noquote() << "DesktopUpdater: initialize failed: " << e.what();
    co_return false;
  }
}

QCoro::Task<bool> DesktopUpdater::checkNow() {
  if (!_isDesktopRun || !_backend || !_initialized) co_return false;
  try {
    auto check = _backend->checkForUpdates(false);
    co_await std::move(check);
    // True means the check ran without an exception, not that an update was found; that news comes
    // through the callback.
    co_return true;
  } catch (const std::exception& e) {
    qDebug().noquote() << "DesktopUpdater: checkNow failed: " << e.what();
    co_return false;
  }
}

namespace update {

namespace {

struct Module {
  std::unique_ptr<DesktopUpdater> updater;
  enum class Phase { NotStarted, Running, Ended } phase = Phase::NotStarted;
  QList<std::function<void(bool)>> waiters;
  bool ready = false;
  bool checking = false;
  bool available = false;
  // Raised by each reset, so that a set-up suspended across one can tell that the module is no
  // longer its own.
  quint64 generation = 0;
};

Module& module() {
  static Module m;
  return m;
}

QCoro::Task<> initUpdaterOnce() {
  auto& m = module();
  const quint64 generation = m.generation;
  if (!m.updater) m.updater = DesktopUpdater::production();
  DesktopUpdater* updater = m.updater.get();
  auto init = updater->initialize();
  const bool ready = co_await std::move(init);
  auto& after = module();
  // If a reset came during the await, say from generation 0 to 1, the result belongs to the old
  // updater and must not reach the new state.
  if (after.generation != generation) co_return;
  after.ready = ready;
  if (ready) {
    QObject::connect(updater, &DesktopUpdater::updateAvailableChanged, notifier(), [](bool available) {
      module().available = available;
      Q_EMIT notifier()->changed();
    });
  }
  after.phase = Module::Phase::Ended;
  Q_EMIT notifier()->changed();
  // The list is emptied before the calls, since a woken caller may run code that uses the module
  // again.
  auto waiters = std::move(after.waiters);
  after.waiters.clear();
  for (auto& done : waiters) done(true);
}

}  // namespace

Notifier* notifier() {
  static Notifier n;
  return &n;
}

bool updaterReady() { return module().ready; }
bool updateChecking() { return module().checking; }
bool hasUpdate() { return module().available; }

QCoro::Task<> initUpdater() {
  auto& m = module();
  if (m.phase == Module::Phase::NotStarted) {
    m.phase = Module::Phase::Running;
    // Not awaited: the task runs at once up to its first real suspension. It may therefore have
    // ended already, which is why the phase is read again below; a waiter added after the end
    // would never be woken.
    initUpdaterOnce();
  }
  if (module().phase == Module::Phase::Ended) co_return;
  auto waiter =
      platform::awaitCallback<bool>([](std::function<void(bool)> done) { module().waiters.append(std::move(done)); });
  co_await waiter;
}

QCoro::Task<> checkUpdate(std::function<void(std::function<void()>)> setState) {
  auto& m = module();
  if (!m.ready || !m.updater) co_return;
  auto apply = [setState](bool checking) {
    auto change = [checking]() {
      module().checking = checking;
      Q_EMIT notifier()->changed();
    };
    if (setState)
      setState(change);
    else
      change();
  };
  apply(true);
  try {
    auto check = m.updater->checkNow();
    co_await std::move(check);
  } catch (...) {
    // checkNow() turns standard exceptions into false, so this path is for anything else; it keeps
    // the checking flag from staying raised.
    apply(false);
    throw;
  }
  apply(false);
}

void resetForTesting(std::unique_ptr<DesktopUpdater> updater) {
  auto& m = module();
  auto waiters = std::move(m.waiters);
  const quint64 generation = m.generation + 1;
  m.updater = std::move(updater);
  m.phase = Module::Phase::NotStarted;
  m.waiters.clear();
  m.ready = m.checking = m.available = false;
  m.generation = generation;
  // Called last, so the old waiters resume against the fresh module. initUpdater() ignores the
  // value, so false wakes them just as true does.
  for (auto& done : waiters) done(false);
}

}  // namespace update
}  // namespace corvelle::app

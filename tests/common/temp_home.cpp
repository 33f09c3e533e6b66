/*
 * Gives a test its own profile folder through the process environment, and drives the event loop
 * from plain test code. The task runner wraps its coroutine to raise a flag, then polls that flag
 * with the general wait.
 */
#include "temp_home.h"

#include "platform/keychain.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <memory>

namespace corvelle::test {

// qgetenv returns an empty array for both an unset and an empty variable, so a separate flag tells
// them apart for the destructor.
TempHome::TempHome() : _previous(qgetenv("CORVELLE_HOME")), _hadPrevious(qEnvironmentVariableIsSet("CORVELLE_HOME")) {
  qputenv("CORVELLE_HOME", _dir.path().toUtf8());
  platform::Preferences::resetForTesting();
  platform::Keychain::setInstance(nullptr);
}

TempHome::~TempHome() {
  platform::Preferences::resetForTesting();
  platform::Keychain::setInstance(nullptr);
  if (_hadPrevious)
    qputenv("CORVELLE_HOME", _previous);
  else
    qunsetenv("CORVELLE_HOME");
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // The 10 ms cap brings control back to both checks under a steady stream of events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

bool runTask(QCoro::Task<> task, int timeoutMs) {
  auto finished = std::make_shared<bool>(false);
  // Task and flag are parameters, not captures, so the coroutine frame owns them across
  // suspension.
  auto wrapper = [](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
    co_await std::move(t);
    *flag = true;
  };
  auto running = wrapper(std::move(task), finished);
  return waitUntil([finished]() { return *finished; }, timeoutMs);
}

}  // namespace corvelle::test

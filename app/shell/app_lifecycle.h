#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <optional>

namespace corvelle::app {

// A reply cut off by leaving the foreground is resumed only within this window.
inline constexpr std::chrono::minutes kResumeWindow{5};

// Whether a pending interrupted reply is due for resuming: less than 5 whole minutes old.
bool shouldAutoResume(bool pending, const std::optional<QDateTime>& interruptedAt, const QDateTime& now);

// What the lifecycle handling calls; each may be empty.
struct LifecycleHooks {
  std::function<bool()> desktop;          // the desktop feature: the leave path does nothing
  std::function<bool()> mounted;          // the main screen still exists
  std::function<void()> keepAwake;        // wake lock on
  std::function<void()> releaseWakeLock;  // wake lock off
  std::function<void()> startLocalApi;    // the local API when switched on
  std::function<void()> rebuild;          // the main screen
  std::function<bool()> resumeDue;        // an interrupted reply waits within its window
  std::function<void()> resumeStream;     // resume it (after the frame)
  std::function<void()> clearResume;      // drop a pending interrupted reply
  std::function<bool()> resumePending;
  std::function<void()> saveEngineState;  // the open chat's local engine state
  std::function<void(int delayMs)> scheduleRefresh;
};

// The main screen's handling of the app entering and leaving the foreground.
class AppLifecycle {
 public:
  explicit AppLifecycle(LifecycleHooks hooks) : _hooks(std::move(hooks)) {}
  void resumed();
  // Any state other than the foreground. On the desktop nothing happens: a reply keeps
  // running while the window is in the background.
  void left();

 private:
  LifecycleHooks _hooks;
};

}  // namespace corvelle::app

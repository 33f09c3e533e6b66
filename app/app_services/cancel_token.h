#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvelle::app {

// Set from any thread; the callbacks registered on the UI thread run there, once.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  static std::shared_ptr<CancelToken> create() { return std::shared_ptr<CancelToken>(new CancelToken()); }

  bool isCancelled() const { return _cancelled.load(); }
  // Any thread. The callbacks run on a later turn of the UI thread's event loop.
  void cancel();
  // UI thread. Runs `callback` when the token is cancelled (on a later turn when it already is).
  // The returned id removes it again.
  int onCancel(std::function<void()> callback);
  void removeCallback(int id);

 private:
  CancelToken() = default;
  void runCallbacks();

  void postRun();

  std::atomic<bool> _cancelled{false};
  // UI thread only.
  std::vector<std::pair<int, std::function<void()>>> _callbacks;
  int _nextId = 1;
};

}  // namespace corvelle::app

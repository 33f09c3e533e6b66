#pragma once

// How many compute threads a decode should use on a machine shared with other work.
//
// The compute threads of one decode meet at a barrier after every operation, so a decode
// is as slow as its most delayed thread. When other programs keep the cores busy, each
// barrier waits for a thread the scheduler has set aside, and more threads make every token
// slower, not faster (measured: 8 threads three times slower than 4 at load 22 on 8 cores).
//
// The governor watches how long the decoding thread waited to run (the kernel's run-queue
// wait, which is near zero on an idle machine) and, only when that shows contention, tries
// fewer threads for a window of tokens and keeps the count that decodes faster; below the
// configured count it now and then tries more again. On a quiet machine at the configured
// count it never tries anything, so it costs nothing there.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvelle::engine {

class ThreadGovernor {
 public:
  static constexpr int kWindow = 8;            // decodes per measurement
  static constexpr double kContended = 0.10;   // wait share that calls for fewer threads
  static constexpr double kBetter = 0.97;      // a try of fewer threads is kept when this much faster
  static constexpr int kCooldownWindows = 12;  // windows after a failed try before the next
  static constexpr int kMaxHoldDoublings = 5;  // failed tries of fewer threads in a row wait up to 32 times as long

  explicit ThreadGovernor(int maxThreads, int startThreads = 0)
      : _max(std::max(1, maxThreads)), _current(startThreads > 0 ? std::clamp(startThreads, 1, _max) : _max) {}

  int threads() const { return _current; }
  int maxThreads() const { return _max; }
  // The count to hand on to a later request: a try still running has proven nothing yet.
  int kept() const { return _trying == Direction::None ? _current : _previous; }
  // The governor to hand on to a later request: at the proven count, with what it learnt
  // (the failed tries, the wait before the next one) kept. Short requests would otherwise
  // each start afresh and repeat the same failed try.
  ThreadGovernor handedOn() const {
    ThreadGovernor next = *this;
    if (_trying != Direction::None) {
      next._current = _previous;
      next._trying = Direction::None;
    }
    return next;
  }

  // One window's figures: the mean wall time of a decode and the share of that time the
  // decoding thread spent runnable but not running. Returns the count for the next window.
  int onWindow(double msPerDecode, double waitShare) {
    if (_trying != Direction::None) {
      const Direction tried = _trying;
      _trying = Direction::None;
      // Fewer threads must earn their place; more threads need only not be slower, since
      // that is where the count the person chose belongs.
      if (msPerDecode < _baselineMs * (tried == Direction::Down ? kBetter : 1.0 / kBetter)) {
        _lastFailed = Direction::None;
        _failedDrop = 0;
        _failedDowns = 0;
        _downHold = 0;
        return _current;
      }
      // Tries of fewer threads that keep failing come ever more rarely: the far ones cost
      // many times a token's time on a busy machine where every thread still helps.
      if (tried == Direction::Down) {
        _failedDowns = std::min(_failedDowns + 1, kMaxHoldDoublings + 1);
        _downHold = kCooldownWindows << (_failedDowns - 1);
      }
      // (After the farthest try, one thread, the tries start near again.)
      if (tried == Direction::Down) _failedDrop = _current > 1 ? _previous - _current : 0;
      _current = _previous;
      _lastFailed = tried;
      _cooldown = kCooldownWindows;
      return _current;
    }
    // A quiet window: what failed under the earlier load proves nothing now.
    if (waitShare <= kContended) {
      _failedDowns = 0;
      _downHold = 0;
    }
    if (_downHold > 0) --_downHold;
    if (_cooldown > 0) {
      --_cooldown;
      return _current;
    }
    const bool canGoUp = _current < _max;
    const bool wantDown = waitShare > kContended && _current > 1 && _downHold == 0;
    // Under contention, a failed try of fewer threads is followed by a try of more, so a
    // machine that quietened down partly still gets its threads back.
    if (wantDown && !(_lastFailed == Direction::Down && canGoUp)) {
      // The more the thread waited to run, the fewer threads to try, at most half as many.
      int drop = std::clamp(int(_current * waitShare + 0.5), 1, std::max(1, _current / 2));
      // Threads that meet at barriers on cores others keep busy can be slowest at a count
      // just below this one and fastest far below it: after a failed try, the next goes
      // twice as far down.
      if (_failedDrop > 0) drop = std::clamp(2 * _failedDrop, drop, _current - 1);
      startTry(msPerDecode, _current - drop, Direction::Down);
    } else if (canGoUp) {
      startTry(msPerDecode, std::min(_max, _current + std::max(1, _current / 4)), Direction::Up);
    }
    return _current;
  }

 private:
  enum class Direction { None, Down, Up };

  void startTry(double baselineMs, int count, Direction direction) {
    _previous = _current;
    _baselineMs = baselineMs;
    _current = std::clamp(count, 1, _max);
    _trying = direction;
  }

  int _max;
  int _current;
  int _previous = 0;
  double _baselineMs = 0.0;
  Direction _trying = Direction::None;
  Direction _lastFailed = Direction::None;
  int _failedDrop = 0;  // the last try of fewer threads from this count that was slower, as a drop
  int _cooldown = 0;
  int _failedDowns = 0;  // failed tries of fewer threads since the last kept try
  int _downHold = 0;     // windows before the next try of fewer threads
};

// The calling thread's run-queue wait so far, in nanoseconds (-1 where the kernel does not
// say). Reads /proc/thread-self/schedstat: "<run ns> <wait ns> <time slices>". The file
// names the thread that opened it, so a call from another thread opens it anew (and that
// call answers -1: its figure cannot be set against the other thread's).
class RunQueueWait {
 public:
  RunQueueWait() { open(); }
  ~RunQueueWait() { close(); }
  RunQueueWait(const RunQueueWait&) = delete;
  RunQueueWait& operator=(const RunQueueWait&) = delete;

  int64_t nanoseconds() {
#if defined(__linux__)
    if (std::this_thread::get_id() != _owner) {
      close();
      open();
      return -1;
    }
    if (_fd < 0) return -1;
    char text[96];
    const ssize_t n = ::pread(_fd, text, sizeof text - 1, 0);
    if (n <= 0) {
      // The thread that opened it has ended, and this one may have been given its id.
      close();
      open();
      return -1;
    }
    text[n] = '\0';
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(text, "%llu %llu", &run, &wait) != 2) return -1;
    return int64_t(wait);
#else
    return -1;
#endif
  }

 private:
  void open() {
    _owner = std::this_thread::get_id();
#if defined(__linux__)
    _fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
#endif
  }
  void close() {
#if defined(__linux__)
    if (_fd >= 0) ::close(_fd);
#endif
    _fd = -1;
  }

  int _fd = -1;
  std::thread::id _owner;
};

// Feeds the governor from single-token decodes of one thread: call before() and after()
// around each; the count to use comes back from after().
class DecodeWatch {
 public:
  explicit DecodeWatch(ThreadGovernor& governor) : _governor(governor) {}

  void before() {
    _start = std::chrono::steady_clock::now();
    _waitStart = _wait.nanoseconds();
  }

  int after() {
    const auto end = std::chrono::steady_clock::now();
    const int64_t waitEnd = _wait.nanoseconds();
    _wallNs += std::chrono::duration_cast<std::chrono::nanoseconds>(end - _start).count();
    if (_waitStart >= 0 && waitEnd >= _waitStart) _waitNs += waitEnd - _waitStart;
    if (++_decodes < ThreadGovernor::kWindow) return _governor.threads();
    const double ms = double(_wallNs) / 1e6 / _decodes;
    const double share = _wallNs > 0 ? double(_waitNs) / double(_wallNs) : 0.0;
    _decodes = 0;
    _wallNs = 0;
    _waitNs = 0;
    return _governor.onWindow(ms, share);
  }

 private:
  ThreadGovernor& _governor;
  RunQueueWait _wait;
  std::chrono::steady_clock::time_point _start;
  int64_t _waitStart = -1;
  int64_t _wallNs = 0;
  int64_t _waitNs = 0;
  int _decodes = 0;
};

}  // namespace corvelle::engine

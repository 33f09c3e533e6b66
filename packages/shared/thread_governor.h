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
// count it never tries anything, so it costs nothing there, unless a window decodes many
// times slower than the fastest seen at that count or fewer (a collapse: threads set aside
// by the scheduler, or asleep, at every barrier), which tries spinning or fewer threads.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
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
      : _max(std::max(1, maxThreads)),
        _current(startThreads > 0 ? std::clamp(startThreads, 1, _max) : _max),
        _start(_current),
        _fastestAt(size_t(_max) + 1, 0.0) {}

  int threads() const { return _current; }
  // Whether the compute threads share their cores with other work. Only then do they sleep
  // while they wait for each other (barrier_wait.h). A pool counts as shared until a
  // calibration has run and kQuietWindows windows in a row neither waited to run nor found
  // more threads wanted than the CPUs hold: a short-lived engine, or one beside other
  // busy programs, never spins. A window that waited makes it shared again.
  static constexpr int kQuietWindows = 4;
  bool machineShared() const { return _shared; }
  int maxThreads() const { return _max; }

  // A short calibration over the first windows: one window at each of a few counts from a
  // quarter of the full one up, then at the counts halfway to the fastest one's neighbours. Past as
  // many threads as the memory can feed, or as the machine has cores that are not shared
  // with its other guests, more threads only wait at the barriers: the fewest that decode
  // within kTie of the fastest become the count, and the most a quiet machine climbs back
  // to afterwards.
  static constexpr double kTie = 1.03;
  static constexpr double kPastBest = 1.25;
  // One window a count is easily slowed by chance on a shared machine: the calibration runs
  // again after this many quiet windows, then after twice as many, and so on, and each
  // count keeps the fastest of its windows.
  static constexpr int kRecalibrateWindows = 32;
  static constexpr int kMaxRecalibrateDoublings = 6;
  // A round that would settle below a count it timed once at most this much slower times
  // that count once more: a single window slowed by chance would otherwise leave threads
  // that help unused until the next round (measured: 3 of 4 threads kept at 0.88 of 4's
  // speed on a quiet machine). When that one window is all the round saw above the chosen
  // count, it is timed again however slow it was: on a host that takes CPU time from this
  // guest one window of 4 threads ran 27.7 ms a token (its slowest decode 40.8) where 4
  // decode at 11, and 3 were kept at 12.5 to 16.8 for the rest of the run.
  static constexpr double kConfirm = 1.10;
  // A window of spinning threads in which the host took more than this share of the CPUs'
  // busy time (steal) says little of its count: one vCPU kept off stalls every barrier of the
  // pool. A calibration times the count again (at most kStolenRetimes times, then takes the
  // window as it is); such a window never sets a count's fastest window nor, collapsed, lowers
  // the ceiling. Measured over 71 windows of 2 to 5 spinning threads on 5 CPUs: at a steal of
  // 0.05 or less a window ran a median 1.09 to 1.14 times its count's fastest, above 0.05
  // never under 1.23 times (median 1.45 to 2.9). Threads that sleep at the barriers are left
  // out: each wake of a halted vCPU waits for the host and reads as steal (alternating rounds
  // of 4 threads on 5 CPUs: 0.73 to 0.77 asleep at 6.9 tok/s, 0.04 to 0.19 spinning at 44),
  // so their figure is mostly their own.
  static constexpr double kStolen = 0.05;
  static constexpr int kStolenRetimes = 2;
  // A round that settled below the full count did so on one window or two a count, and each
  // count keeps the fastest of its windows, so a lucky one at the chosen count would hold for
  // the rest of the run (measured on a quiet machine: 7 of 8 kept at 5.3 to 5.8 ms a token
  // after one window of 4.54 against 8's 4.41). After kProbeWindows quiet windows spinning
  // there, one window times the count a try of more would take; faster by more than kTie
  // than the window before it, that count becomes the ceiling. A probe that fails waits
  // twice as long for the next, up to kMaxProbeDoublings times. The first comes at once: the
  // round timed its counts in windows seconds apart, where the machine's speed drifts (a
  // round on 4 CPUs timed 4 threads at 14.1 ms a token and kept 3 at 13.7; the probe two
  // requests later found 4 at 10.3 against 3's 14.5 in the window before), and a probe is
  // the one comparison of two counts in windows side by side.
  static constexpr int kProbeWindows = 1;
  static constexpr int kMaxProbeDoublings = 8;
  // A governor that starts below the full count (other programs kept CPUs busy) calibrates
  // only after quiet windows.
  void calibrate() {
    _calibration.clear();
    _putOff.reset();
    _fewest = 1;
    _fromFloor = false;
    _rounds = 0;
    _recalibrateIn = 0;
    _ceiling = _max;
    _trying = Direction::None;
    _probing = false;
    _probeIn = 0;
    _probeFails = 0;
    _probeCut = false;
    if (_start < _max) {
      suspendCalibration();
      return;
    }
    planRound();
    _current = _calibration.front().count;
  }
  bool calibrating() const { return _step < _calibration.size(); }
  // The count the decodes start at fits the CPUs that stood idle when they began
  // (sampleIdleCpus, read before the pool existed; startingThreads): the threads spin from
  // the first window, and a calibration times them as they will run. Timed while they slept
  // at every barrier, the counts near all the cores decode far slower than spinning (a
  // collapse of the barrier, not of the memory): a start at 14 of 15 cores, one CPU busy
  // elsewhere, ran 60 to 137 ms a token sleeping against 9 spinning, and a first round chose
  // too few. A window that waits makes the pool shared as before; a start below the full
  // count still calibrates only after quiet windows. Made shared by windows that waited,
  // the pool spins again after kQuietWindows quiet ones without waiting for a calibration
  // (measured: 5 of 8 threads left sleeping at 190 to 226 ms a token where spinning 8 gave 14).
  void startQuiet() {
    _shared = false;
    _spinTimed = true;
    _quietRun = kQuietWindows;
  }
  // The count a finished calibration chose, 0 before (or without) one.
  int calibrated() const { return !_calibration.empty() && !calibrating() ? _ceiling : 0; }
  // Takes a count an earlier calibration of the same model on this machine chose, and the
  // fastest windows it saw at each count (fastestWindows()), so that a collapse is known as
  // one from the first window.
  void useCalibrated(int count, const std::vector<double>& fastest = {}) {
    _calibration.clear();
    _putOff.reset();
    _step = 0;
    _rounds = 1;
    _ceiling = std::clamp(count, 1, _max);
    _current = std::min(_current, _ceiling);
    _calibration.push_back({_ceiling, 0.0});
    _step = 1;
    for (size_t n = 1; n < std::min(fastest.size(), _fastestAt.size()); ++n)
      if (fastest[n] > 0 && fastest[n] < 1e9) _fastestAt[n] = fastest[n];
    // Checked again as a count this governor chose would be: kept in the file, it would
    // otherwise be the ceiling of every later load for good.
    _recalibrateIn = kRecalibrateWindows << std::min(_rounds, kMaxRecalibrateDoublings);
    armProbe();
  }
  // The fastest window so far at each count, in ms a decode (index: the count; 0: none).
  const std::vector<double>& fastestWindows() const { return _fastestAt; }
  // The count to hand on to a later request: a try still running has proven nothing yet.
  int kept() const { return _trying == Direction::None ? _current : _previous; }
  // A window of a try that averages above this after kEarlyDecodes decodes is judged at
  // once (0: none): the try has failed already, and its other decodes would only cost more.
  // Measured on 2 busy cores: a try of 2 threads against 1 at three times a token's time,
  // every thirteenth window, cost the reply about a seventh of its speed.
  static constexpr int kEarlyDecodes = 2;
  static constexpr double kGiveUp = 1.5;
  // A window this many times slower than the fastest one seen at its count, or at fewer
  // threads, has collapsed: the threads wait at barriers for one the scheduler set aside, or
  // sleep at each of them (measured at 15 of 15 threads with a few other tasks runnable: 100
  // to 160 ms a token against 7 to 10 at 8 threads, for as long as the decode ran, with
  // neither a wait to run nor an overload in the CPU figures). Such a window is judged after
  // kEarlyDecodes decodes.
  static constexpr double kCollapse = 2.5;
  static constexpr double kDeepCollapse = 5.0;  // measured 10 to 15 times for as long as a decode ran
  double windowLimitMs() const {
    if (_trying != Direction::None) return _baselineMs > 0 ? _baselineMs * kGiveUp : 0.0;
    const double fastest = fastestUpTo(_current);
    return !calibrating() && fastest > 0 ? fastest * kCollapse : 0.0;
  }
  // The governor to hand on to a later request: at the proven count, with what it learnt
  // (the failed tries, the wait before the next one) kept. Short requests would otherwise
  // each start afresh and repeat the same failed try.
  ThreadGovernor handedOn() const {
    ThreadGovernor next = *this;
    if (_trying != Direction::None) {
      next._current = _previous;
      next._trying = Direction::None;
      if (next._collapseTry == CollapseTry::Spin) next._shared = true;
      next._collapseTry = CollapseTry::None;
      // A probe the request cut short is owed: the next quiet window runs it. Cut short
      // again, it counts as failed: requests too short to finish one would each run it.
      if (next._probing && !next._probeCut) {
        next._probeCut = true;
        next._probeIn = 1;
      } else if (next._probing) {
        next._probeCut = false;
        next.failProbe();
      }
      next._probing = false;
    }
    return next;
  }

  // One window's figures: the mean wall time of a decode and the share of that time the
  // decoding thread spent runnable but not running. Returns the count for the next window.
  // `overloaded`: the other programs and this pool's threads wanted more CPUs than the
  // process may use (loadAboveCpus).
  // `fits`: how many threads the CPUs the other programs left would hold (0: not known): no
  // try of more threads, nor a probe, goes past it, and with `overloaded` the tries of fewer
  // threads go at least that far down.
  // `steal`: the share of the CPUs' busy time the host took over the window (stealShare; 0
  // or below: none, or not known).
  int onWindow(double msPerDecode, double waitShare, bool overloaded = false, int fits = 0, double steal = 0.0) {
    // The most threads the CPUs the others leave hold without overloading them, 0: not known.
    const int room = fits > 0 ? fits : 0;
    const bool roundFits = room == 0 || room >= _max;
    _roomRun = roundFits ? std::min(_roomRun + 1, kQuietWindows) : 0;
    _rooms[_roomAt] = room;
    _roomAt = (_roomAt + 1) % kQuietWindows;
    if (!overloaded) fits = 0;
    const bool stolen = steal > kStolen && !_shared;
    const bool spun = !_shared;  // the threads spun through this window
    const double reference = fastestUpTo(_current);
    const bool collapsed = reference > 0 && msPerDecode > reference * kCollapse;
    double& fastestHere = _fastestAt[size_t(_current)];
    if (!stolen && msPerDecode > 0 && (fastestHere <= 0 || msPerDecode < fastestHere)) fastestHere = msPerDecode;
    const bool waited = waitShare > kContended || overloaded;
    if (waited) {
      if (!_spinsAlways) _shared = true;
      _quietRun = 0;
    } else if (++_quietRun >= kQuietWindows && _shared && (_rounds > 0 || _spinTimed) && !calibrating()) {
      _shared = false;
      // The windows so far timed threads that sleep at every barrier, which favours fewer
      // of them than spinning does: the first time they spin, the counts are timed afresh,
      // from the one in use up. Spinning makes no count below it faster, and each window
      // there costs a few windows' time of the count in use.
      if (!_spinTimed) {
        _spinTimed = true;
        _trying = Direction::None;
        _calibration.clear();
        _putOff.reset();
        _fewest = _current;
        _fromFloor = false;
        _resumeAt = _current;
        planRound();
        return _current;
      }
    }
    if (calibrating()) return waited ? suspendCalibration(fits) : calibrationWindow(msPerDecode, stolen);
    // Once rounds time spinning threads, the countdown to the next one waits while they sleep:
    // after quiet windows that were not in a row they still slept, and a round begun or gone on
    // with then timed its counts near all the cores asleep, against ones timed spinning, and
    // kept too few.
    // Nor does a round begin while the other programs leave room for fewer threads than the
    // pool: every round times all of them, and would be put off there. Its countdown stops at
    // its last window, and a probe stands in for it: a ceiling a deep collapse lowered (or one
    // a round left no probe above) waits for the next round, and beside one CPU kept busy
    // elsewhere waited for good (7 of 15 held where 14 fit).
    // There it begins once the room held the pool kQuietWindows windows in a row: begun in a
    // lone window of room amid busy ones, a round reached the pool's count in a busy one, was
    // put off there with its windows lost, and began again a few hundred windows later.
    if (_recalibrateIn == 1 && _trying == Direction::None && !waited && !(_spinTimed && _shared) &&
        _roomRun < kQuietWindows) {
      if (_probeIn == 0 && _ceiling < room) _probeIn = kProbeWindows;
    } else if (_recalibrateIn > 0 && _trying == Direction::None && !waited && !(_spinTimed && _shared) &&
               --_recalibrateIn == 0) {
      _resumeAt = _current;
      if (_putOff) return resumeRound();
      // After a round of this governor's own (or a count read back), the counts well below
      // the ceiling were slower then and a quiet machine makes them no faster: a window of
      // each would cost the reply more than the round can win (measured at 4 threads: the
      // windows at 1 to 3 took the reply to 0.89 of the bare loop's speed). Such a round
      // times the ceiling's neighbour below and the counts above.
      if (_rounds > 0) {
        _fewest = recalibrationFloor();
        _fromFloor = true;
      }
      planRound();
      return _current;
    }
    // A try is measured against the better of the last two windows at the count it left
    // (when both waited alike): one window slowed by chance would otherwise make any other
    // count look faster.
    // Threads that want more CPUs than there are count as waiting too: they sleep at the
    // barriers then, so the decoding thread seldom waits to run, and only fewer of them
    // let the pool spin again.
    const bool contended = waitShare > kContended || overloaded;
    const bool wasContended = _lastContended && _lastCount == _current;
    const double baselineMs = _lastCount == _current && _lastContended == contended && _lastMs > 0
                                  ? std::min(msPerDecode, _lastMs)
                                  : msPerDecode;
    _lastMs = msPerDecode;
    _lastCount = _current;
    _lastContended = contended;
    if (_trying != Direction::None && _probing) {
      _trying = Direction::None;
      _probing = false;
      _probeCut = false;
      if (!contended && !stolen && msPerDecode > 0 && msPerDecode * kTie < _baselineMs) {
        _ceiling = _current;
        _probeFails = 0;
        armProbe();
        return _current;
      }
      _current = _previous;
      failProbe();
      return _current;
    }
    if (_trying != Direction::None) {
      const Direction tried = _trying;
      _trying = Direction::None;
      if (const CollapseTry how = _collapseTry; how != CollapseTry::None) {
        _collapseTry = CollapseTry::None;
        if (msPerDecode < _baselineMs * kBetter) {
          // Spinning out of a collapse while sleeping, faster: the threads spin from now on,
          // and fewer of them take the place of sleeping when the machine is busy. Fewer
          // threads out of a deep one while spinning: the count that collapsed is no longer
          // one to climb back to; the next calibration times it again. A shallower one (a
          // burst of other work, measured at 2.8 times on 5 CPUs) climbs back as usual.
          if (how == CollapseTry::Spin) {
            _spinsAlways = true;
            _shared = false;
          } else if (_collapseDeep) {
            _ceiling = std::min(_ceiling, _current);
            _probeIn = 0;  // nor one to probe
          }
          return _current;
        }
        _current = _previous;
        if (how == CollapseTry::Spin) _shared = true;
        _collapseHold = kCooldownWindows;
        return _current;
      }
      // Fewer threads must earn their place. On a quiet machine more threads need only not
      // be slower, since that is where the count the person chose belongs; on a busy one
      // they must earn it too, or windows that vary by chance walk the count up to where
      // every barrier waits for a thread the scheduler set aside.
      const bool mustBeFaster = tried == Direction::Down || _tryContended;
      if (msPerDecode < _baselineMs * (mustBeFaster ? kBetter : 1.0 / kBetter)) {
        _lastFailed = Direction::None;
        _failedDrop = 0;
        _failedDowns = 0;
        _downHold = 0;
        _failedUps = 0;
        _upHold = 0;
        return _current;
      }
      // Tries of fewer threads that keep failing come ever more rarely: the far ones cost
      // many times a token's time on a busy machine where every thread still helps.
      if (tried == Direction::Down) {
        _failedDowns = std::min(_failedDowns + 1, kMaxHoldDoublings + 1);
        _downHold = kCooldownWindows << (_failedDowns - 1);
      } else if (_tryContended) {
        // The same for tries of more threads on a machine that stays busy.
        _failedUps = std::min(_failedUps + 1, kMaxHoldDoublings + 1);
        _upHold = kCooldownWindows << (_failedUps - 1);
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
      _failedUps = 0;
      _upHold = 0;
    }
    if (_downHold > 0) --_downHold;
    if (_upHold > 0) --_upHold;
    // A collapsed window goes down at once, cooldown or not: every further window there
    // costs many windows' time of a count that does not collapse. After fewer threads failed
    // to be faster, the count stays a while (its windows are slow for another reason, such
    // as a long context).
    if (_collapseHold > 0) --_collapseHold;
    // Threads that sleep at every barrier collapse too (measured on 5 of 15 CPUs, the pool
    // made shared by one overloaded window: 4 threads at 140 to 220 ms a token asleep, 11 to
    // 17 spinning, the windows asleep neither waiting to run nor overloaded): those spin for
    // the try. (Where the decoding thread waits to run, the machine is busy and sleeping is
    // what leaves the others their CPUs: the ways below take fewer threads then.)
    if (collapsed && !contended && _current > 1 && _collapseHold == 0 && _shared) {
      startTry(msPerDecode, _current, Direction::Down, true);
      _collapseTry = CollapseTry::Spin;
      _shared = false;
      return _current;
    }
    // (Threads that waited to run, or that want more CPUs than there are, take the ways
    // below, which climb back as the machine quietens.)
    if (collapsed && !contended && _current > 1 && _collapseHold == 0) {
      // To the fastest count known that leaves a quarter of the threads' CPUs to the others:
      // one fewer spins on nearly every CPU too and collapses as far (measured: 14 and 15 of
      // 15 both at 150 ms a token).
      const int farthest = std::max(1, 3 * _current / 4);
      int target = 0;
      for (int n = 1; n <= farthest; ++n)
        if (_fastestAt[size_t(n)] > 0 && (target == 0 || _fastestAt[size_t(n)] < _fastestAt[size_t(target)]))
          target = n;
      if (target == 0) target = (_current + 1) / 2;
      if (fits > 0) target = std::min(target, fits);
      startTry(msPerDecode, target, Direction::Down, true);
      _collapseTry = CollapseTry::Fewer;
      // Only a window the threads spun through says so: one timed asleep (in which the pool
      // turns spinning again) is slower by sleeping, and beside a spinning count's fastest
      // read as deep, held a ceiling of 8 of 15 until the next round where 15 were fastest.
      _collapseDeep = spun && !stolen && msPerDecode > reference * kDeepCollapse;
      return _current;
    }
    // A probe above a ceiling below the pool (kProbeWindows): only from the ceiling, on a
    // quiet machine whose threads spin (threads that sleep at the barriers favour fewer of
    // them, and a window the host took says little), set against a window that spun
    // throughout and has a figure (the one that makes the threads spin again was timed
    // asleep, and a probe against none can only fail).
    // A count past the room the other programs leave would read overloaded and fail: a CPU
    // kept busy elsewhere would otherwise cost such a try every cooldown. A probe goes as far
    // as the room, and waits only while there is none above the ceiling: waiting for room for
    // its full step held a ceiling of 12 of 15 for good beside one busy CPU, where 14 fit.
    // A try of more threads (no probe: failed ones wait ever longer) goes only as far as the
    // least room of the last kQuietWindows windows: begun in a lone window of room amid busy
    // ones, such a try read overloaded, failed, and came again after its cooldown (room in
    // one window of ten: a tenfold window every 20 or so).
    const int steady = room > 0 ? steadyRoom() : 0;
    const bool roomAbove = steady == 0 || steady > _current;
    const int probeTo = room > 0 ? std::min(probeCount(), room) : probeCount();
    if (_probeIn > 0 && !contended && !stolen && spun && !_shared && msPerDecode > 0 && _current == _ceiling &&
        _ceiling < _max && probeTo > _ceiling && --_probeIn == 0) {
      startTry(msPerDecode, probeTo, Direction::Up, false);
      _probing = true;
      return _current;
    }
    if (_cooldown > 0) {
      --_cooldown;
      return _current;
    }
    // Threads that already want more CPUs than there are gain nothing from more of them:
    // a busy start at 14 of 15 went up to 15 on its first window, at 200 ms a token.
    const bool canGoUp = _current < _ceiling && _upHold == 0 && !overloaded && roomAbove;
    // Two windows in a row that waited to run, or one burst would take threads away.
    const bool wantDown = contended && wasContended && _current > 1 && _downHold == 0;
    // Under contention, a failed try of fewer threads is followed by a try of more, so a
    // machine that quietened down partly still gets its threads back.
    if (wantDown && !(_lastFailed == Direction::Down && canGoUp)) {
      // The more the thread waited to run, the fewer threads to try, at most half as many.
      int drop = std::clamp(int(_current * waitShare + 0.5), 1, std::max(1, _current / 2));
      // Threads that meet at barriers on cores others keep busy can be slowest at a count
      // just below this one and fastest far below it: after a failed try, the next goes
      // twice as far down.
      if (_failedDrop > 0) drop = std::clamp(2 * _failedDrop, drop, _current - 1);
      // Threads past what the idle CPUs hold sleep at the barriers whichever count of them
      // runs: one fewer is as slow (measured: 14 and 15 of 15 both at 150 ms a token, with
      // one CPU busy elsewhere), and only a count that fits gets its speed back.
      if (fits > 0 && fits < _current) drop = std::max(drop, _current - fits);
      drop = std::min(drop, _current - 1);
      startTry(baselineMs, _current - drop, Direction::Down, waitShare > kContended);
    } else if (canGoUp) {
      // On a quiet machine more threads need only not be slower than the last window: a
      // baseline of the luckier of two would turn the chance of each window against the
      // count the person chose, and the way back up after a busy spell would take longer.
      int up = std::min(_ceiling, _current + std::max(1, _current / 4));
      if (steady > 0) up = std::min(up, steady);
      startTry(contended ? baselineMs : msPerDecode, up, Direction::Up, contended);
    }
    return _current;
  }

 private:
  enum class Direction { None, Down, Up };

  struct Trial {
    int count;
    double ms;           // 0 until measured
    int windows = 0;     // timed this round (more than one where the host took time)
    double roundMs = 0;  // the fastest of this round's windows, 0 until measured
  };

  // Every coarse count again (a round that stopped early left the higher ones out), with
  // what the counts measured so far keep, upwards from the fewest.
  void planRound() {
    for (int count : {_fewest > 1 ? _fewest : 0, (_max + 3) / 4, (_max + 1) / 2, (3 * _max + 3) / 4, _max})
      if (count >= std::max(1, _fewest) && count <= _max && !planned(count)) _calibration.push_back({count, 0.0});
    std::sort(_calibration.begin(), _calibration.end(),
              [](const Trial& a, const Trial& b) { return a.count < b.count; });
    // A count timed twice (a confirmation) is timed once in the next round, with the
    // faster of its windows kept.
    for (size_t i = 1; i < _calibration.size();) {
      if (_calibration[i].count != _calibration[i - 1].count) {
        ++i;
        continue;
      }
      const double a = _calibration[i - 1].ms, b = _calibration[i].ms;
      _calibration[i - 1].ms = a > 0 && b > 0 ? std::min(a, b) : std::max(a, b);
      _calibration.erase(_calibration.begin() + std::ptrdiff_t(i));
    }
    for (Trial& t : _calibration) {
      t.windows = 0;
      t.roundMs = 0;
    }
    _refined = false;
    _confirmed = false;
    _retimes = 0;
    // Counts below the fewest keep what earlier rounds measured and are not timed again
    // (one read back from the calibration file has no figure: it is left out).
    std::erase_if(_calibration, [this](const Trial& t) { return t.count < _fewest && t.ms <= 0; });
    _step = size_t(
        std::count_if(_calibration.begin(), _calibration.end(), [this](const Trial& t) { return t.count < _fewest; }));
    _current = _calibration[_step].count;
  }

  // The fewest threads a later round times: one step below the ceiling, the step a probe
  // takes above it.
  int recalibrationFloor() const { return std::max(1, _ceiling - std::max(1, _ceiling / 4)); }

  // The fastest window known at `count` threads or fewer, 0 for none.
  double fastestUpTo(int count) const {
    double best = 0;
    for (int n = 1; n <= count && n < int(_fastestAt.size()); ++n)
      if (_fastestAt[size_t(n)] > 0 && (best == 0 || _fastestAt[size_t(n)] < best)) best = _fastestAt[size_t(n)];
    return best;
  }

  bool planned(int count) const {
    return std::any_of(_calibration.begin(), _calibration.end(), [count](const Trial& t) { return t.count == count; });
  }
  bool measured(int count) const {
    return std::any_of(_calibration.begin(),
                       _calibration.begin() + std::ptrdiff_t(std::min(_step, _calibration.size())),
                       [count](const Trial& t) { return t.count == count; });
  }

  // A window that waited to run says little of how fast its count is, and climbing through
  // the counts on cores other programs keep busy costs up to seconds a token: the
  // calibration starts again after quiet windows (ever more of them), meanwhile at the
  // count the decodes started at or fewer, as the governor keeps it under load.
  int suspendCalibration(int fits = 0) {
    // a round begun while decoding goes back to the count that was in use
    const int back = _resumeAt > 0 ? _resumeAt : _current;
    _resumeAt = 0;
    // A first round of spinning threads goes on later from the count it was put off at, with
    // the windows it timed: begun again from a quarter of the pool, a round of 15 threads on a
    // machine whose other programs came and went was put off at 15 each time, no request
    // ended with it finished, and every load of the model calibrated afresh from 4.
    if (_rounds == 0 && _spinTimed && calibrating())
      _putOff = PutOff{_calibration, _step, _refined, _confirmed, _fewest, _fromFloor};
    _calibration.clear();
    _fewest = 1;
    _fromFloor = false;
    _step = 0;
    _refined = false;
    _trying = Direction::None;
    _current = std::min(back, _start);
    if (fits > 0) _current = std::min(_current, fits);
    _recalibrateIn = kQuietWindows << std::min(_suspensions, kMaxRecalibrateDoublings);
    ++_suspensions;
    return _current;
  }

  int resumeRound() {
    _calibration = std::move(_putOff->trials);
    _step = _putOff->step;
    _refined = _putOff->refined;
    _confirmed = _putOff->confirmed;
    _fewest = _putOff->fewest;
    _fromFloor = _putOff->fromFloor;
    _putOff.reset();
    _retimes = 0;
    _current = _calibration[_step].count;
    return _current;
  }

  int calibrationWindow(double msPerDecode, bool stolen) {
    const double ms = msPerDecode > 0 ? msPerDecode : 1e300;
    // Steal only ever slows a window, so each one bounds its count from above: the fastest
    // of them stands.
    _calibration[_step].ms = _calibration[_step].ms > 0 ? std::min(_calibration[_step].ms, ms) : ms;
    _calibration[_step].roundMs = _calibration[_step].roundMs > 0 ? std::min(_calibration[_step].roundMs, ms) : ms;
    ++_calibration[_step].windows;
    if (stolen && _retimes < kStolenRetimes) {
      ++_retimes;
      return _current;
    }
    _retimes = 0;
    ++_step;
    // Upwards from the fewest: a count clearly slower than one below it has passed where
    // more threads help, and the counts above it would cost a long window each on a
    // machine where every barrier waits for a thread set aside. Only counts below it, and
    // only their windows of this round: the count's own faster window of an earlier round
    // ended a round at its first count (a recalibration of 4 threads whose 1-thread window
    // ran slower than last time kept 1), and the counts below's, a round in which every
    // count ran slower than the round before at its second (2 of 4 kept, faster there than 1).
    if (!_refined && calibrating() && ms > kPastBest * fastestBelow(_calibration[_step - 1].count)) {
      // The count that ends the round stands at what it decodes at now: its faster window of
      // an earlier round would make it the count chosen, past where threads help.
      _calibration[_step - 1].ms = _calibration[_step - 1].roundMs;
      _calibration.resize(_step);
    }
    if (!calibrating() && !_refined) {
      // Halfway from the fastest count to the measured ones next to it, above and below.
      _refined = true;
      const Trial best = fastest();
      int below = 0, above = _max + 1;
      for (const Trial& t : _calibration) {
        if (t.count < best.count) below = std::max(below, t.count);
        if (t.count > best.count) above = std::min(above, t.count);
      }
      // A round from the floor whose floor is its fastest count goes one count further down,
      // as a first round would (timing again a count an earlier round timed): where fewer
      // threads have become faster, it would otherwise come down one step a round. Halfway
      // to a count just below rounds up to the floor itself: that count is timed again.
      const bool down = _fromFloor && best.count == _fewest;
      const int halfwayBelow = (best.count + below + 1) / 2;
      for (int count :
           {down ? std::min(halfwayBelow, best.count - 1) : halfwayBelow, above <= _max ? (best.count + above) / 2 : 0})
        if (count >= (down ? 1 : std::max(1, _fewest)) && count != best.count &&
            (!planned(count) || (down && count < _fewest)))
          _calibration.push_back({count, 0.0});
    }
    if (calibrating()) {
      _current = _calibration[_step].count;
      return _current;
    }
    const double bestMs = fastest().ms;
    int chosen = _max;
    for (const Trial& t : _calibration)
      if (t.ms <= bestMs * kTie) chosen = std::min(chosen, t.count);
    if (!_confirmed) {
      _confirmed = true;
      int above = 0, windowsAbove = 0;
      for (const Trial& t : _calibration)
        if (t.count > chosen) {
          windowsAbove += std::max(1, t.windows);
          if (above == 0 || t.count < above) above = t.count;
        }
      // Two counts above that were both slower agree (memory-bound past the chosen one);
      // a single window is chance as often as not.
      if (above > 0 && windowsAt(above) == 1 &&
          (windowsAbove == 1 || fastestAt(above) <= fastestAt(chosen) * kConfirm)) {
        _calibration.push_back({above, 0.0});
        _current = above;
        return _current;
      }
    }
    _ceiling = chosen;
    _current = chosen;
    _putOff.reset();
    _fewest = 1;
    _fromFloor = false;
    _resumeAt = 0;
    _recalibrateIn = kRecalibrateWindows << std::min(_rounds, kMaxRecalibrateDoublings);
    ++_rounds;
    _probeFails = 0;
    _probeCut = false;
    armProbe();
    // A count above that the round showed kPastBest slower is left to the next round (its
    // figures and the ones after it would come from different minutes).
    if (const double above = fastestAt(probeCount()); above < 1e300 && above > bestMs * kPastBest) _probeIn = 0;
    return _current;
  }

  // The least room the other programs left over the last kQuietWindows windows (the ones
  // with a figure), 0: none known.
  int steadyRoom() const {
    int least = 0;
    for (const int r : _rooms)
      if (r > 0 && (least == 0 || r < least)) least = r;
    return least;
  }

  int probeCount() const { return std::min(_max, _ceiling + std::max(1, _ceiling / 4)); }
  void armProbe() { _probeIn = _ceiling < _max ? kProbeWindows : 0; }
  // The next probe waits twice as long as the last.
  void failProbe() {
    _probeFails = std::min(_probeFails + 1, kMaxProbeDoublings);
    _probeIn = kProbeWindows << _probeFails;
  }

  int windowsAt(int count) const {
    int windows = 0;
    for (size_t i = 0; i < std::min(_step, _calibration.size()); ++i)
      if (_calibration[i].count == count) windows += std::max(1, _calibration[i].windows);
    return windows;
  }
  double fastestAt(int count) const {
    double best = 1e300;
    for (size_t i = 0; i < std::min(_step, _calibration.size()); ++i)
      if (_calibration[i].count == count) best = std::min(best, _calibration[i].ms);
    return best;
  }

  // The fastest window of this round at the counts below `count`, 1e300 for none.
  double fastestBelow(int count) const {
    double best = 1e300;
    for (size_t i = 0; i < std::min(_step, _calibration.size()); ++i)
      if (_calibration[i].count < count && _calibration[i].roundMs > 0) best = std::min(best, _calibration[i].roundMs);
    return best;
  }

  Trial fastest() const {
    Trial best{_max, 1e300};
    for (size_t i = 0; i < std::min(_step, _calibration.size()); ++i)
      if (_calibration[i].ms < best.ms) best = _calibration[i];
    return best;
  }

  void startTry(double baselineMs, int count, Direction direction, bool contended) {
    _previous = _current;
    _baselineMs = baselineMs;
    _current = std::clamp(count, 1, _max);
    _trying = direction;
    _tryContended = contended;
    _probing = false;
  }

  int _max;
  int _current;
  int _start;                       // the count the decodes started at
  int _suspensions = 0;             // calibrations put off by a window that waited, or a busy start
  int _ceiling = _max;              // the most threads a quiet machine climbs back to
  std::vector<Trial> _calibration;  // the counts a calibration runs, in order
  size_t _step = 0;                 // the next of them to measure
  bool _refined = false;
  bool _confirmed = false;  // the round timed (or had no need to time) a count a second time
  int _retimes = 0;         // stolen windows in a row at the count the calibration times
  bool _shared = true;
  bool _spinTimed = false;  // a calibration round began once the threads spun
  int _fewest = 1;          // the fewest threads the calibration under way times
  bool _fromFloor = false;  // the round under way began at recalibrationFloor()
  int _resumeAt = 0;        // the count a round begun while decoding left, 0 for none
  struct PutOff {
    std::vector<Trial> trials;
    size_t step;
    bool refined, confirmed;
    int fewest;
    bool fromFloor;
  };
  std::optional<PutOff> _putOff;   // a first round put off, to go on with
  int _quietRun = 0;               // quiet windows in a row
  int _roomRun = kQuietWindows;    // windows in a row whose room held the pool, up to kQuietWindows
  int _rooms[kQuietWindows] = {};  // the room of the last windows (0: not known)
  int _roomAt = 0;                 // where the next window's goes
  int _rounds = 0;                 // calibrations finished
  int _recalibrateIn = 0;          // quiet windows before the next, 0 for none
  int _previous = 0;
  double _baselineMs = 0.0;
  Direction _trying = Direction::None;
  Direction _lastFailed = Direction::None;
  int _failedDrop = 0;  // the last try of fewer threads from this count that was slower, as a drop
  int _cooldown = 0;
  int _failedDowns = 0;        // failed tries of fewer threads since the last kept try
  int _downHold = 0;           // windows before the next try of fewer threads
  bool _tryContended = false;  // the running try began in a window that waited to run
  int _failedUps = 0;          // failed tries of more threads on a busy machine since the last kept try
  int _upHold = 0;             // windows before the next try of more threads
  double _lastMs = 0.0;        // the last window's time a decode, at _lastCount threads
  int _lastCount = 0;
  bool _lastContended = false;
  std::vector<double> _fastestAt;  // the fastest window at each count, ms a decode (0: none)
  enum class CollapseTry { None, Spin, Fewer };
  CollapseTry _collapseTry = CollapseTry::None;  // the running try left a collapsed window
  bool _spinsAlways = false;                     // sleeping collapsed where spinning did not
  bool _collapseDeep = false;                    // the running try left a window kDeepCollapse slower
  int _collapseHold = 0;                         // windows before the next such try, after one that failed
  int _probeIn = 0;                              // quiet windows at the ceiling before a probe above it, 0: none
  int _probeFails = 0;                           // probes in a row that were not faster
  bool _probing = false;                         // the running try of more threads is a probe
  bool _probeCut = false;                        // the last probe ended with its request, unjudged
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
    // By the kernel's id: a later thread often gets an ended one's library id (and so this
    // would read the ended thread's figures), hardly ever its kernel id.
    if (std::this_thread::get_id() != _owner || ::gettid() != _tid) {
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
    _tid = ::gettid();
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
#if defined(__linux__)
  pid_t _tid = 0;
#endif
};

// Time so far of a set of CPUs, in the kernel's ticks, as /proc/stat gives it.
struct CpuTicks {
  uint64_t busy = 0;
  uint64_t idle = 0;  // idle or waiting for a disk
  int cpus = 0;
  // Time the hypervisor ran something else while these CPUs had work (inside busy too): in a
  // guest whose host is shared, a vCPU can be kept off for milliseconds at a time.
  uint64_t steal = 0;
};

// Sums the "cpuN ..." lines of /proc/stat's text for the CPUs `allowed(N)` admits. Fields:
// user nice system idle iowait irq softirq steal (guest time is inside user already).
template <typename Allowed>
CpuTicks parseCpuTicks(std::string_view text, Allowed allowed) {
  CpuTicks out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    int cpu = -1;
    unsigned long long f[8] = {};
    // Only "cpuN": %d would skip the blanks of the all-CPU line "cpu  <user> ..." and
    // read its user time as a CPU number.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9' ||
        std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7]) < 5 ||
        cpu < 0 || !allowed(cpu))
      continue;
    out.busy += f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    out.idle += f[3] + f[4];
    out.steal += f[7];
    ++out.cpus;
  }
  return out;
}

// How many of the CPUs stood idle between two readings, on average (-1: no figures).
inline double idleCpus(const CpuTicks& before, const CpuTicks& after) {
  if (after.cpus <= 0 || after.cpus != before.cpus || after.busy < before.busy || after.idle < before.idle) return -1;
  const double idle = double(after.idle - before.idle);
  const double total = idle + double(after.busy - before.busy);
  return total > 0 ? after.cpus * idle / total : -1;
}

// The share of the CPUs' busy time between two readings that the host took (steal), -1 with
// no figures or no busy time.
inline double stealShare(const CpuTicks& before, const CpuTicks& after) {
  if (after.cpus <= 0 || after.cpus != before.cpus || after.busy <= before.busy || after.steal < before.steal)
    return -1;
  return std::min(1.0, double(after.steal - before.steal) / double(after.busy - before.busy));
}

// The steal share of a governor's window (stealShare), 0 when the host took fewer than
// kStealTicks ticks: the kernel counts it in ticks of 10 ms of one CPU, and over a window of
// 8 decodes of 4 ms on 5 CPUs one tick alone reads as 0.06 (measured: windows at 2 ticks ran
// within 1.1 times their count's fastest as often as not, at 3 or more 1.3 to 1.6 times).
constexpr uint64_t kStealTicks = 3;
inline double windowSteal(const CpuTicks& before, const CpuTicks& after) {
  if (after.steal < before.steal + kStealTicks) return 0.0;
  return std::max(0.0, stealShare(before, after));
}

// Whether the other programs' busy CPUs and `threads` compute threads want more than the
// `cpus` the process may use, by more than half a CPU (a tick's rounding).
inline bool loadAboveCpus(double othersBusy, int threads, int cpus) {
  return cpus > 0 && othersBusy >= 0 && othersBusy + threads > cpus + 0.5;
}

// The count token decodes start at: every thread while the CPUs left idle (by the other
// programs) hold them all but half a core, otherwise one per idle CPU and at least one.
// Threads that meet at barriers on CPUs others keep busy wait for each other, so on a
// busy machine the first requests would otherwise run slowest until the governor learns.
inline int startingThreads(int maxThreads, double idle) {
  maxThreads = std::max(1, maxThreads);
  if (idle < 0 || idle >= maxThreads - 0.5) return maxThreads;
  return std::clamp(int(idle + 0.5), 1, maxThreads);
}

// The times so far of the CPUs this process may use (none where the kernel does not say).
// The kernel's CPU figures as they stand (/proc/stat, at most 1 MiB), empty where there are none.
inline std::string readProcStat() {
  std::string text;
#if defined(__linux__)
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20);)
    text.append(buffer, size_t(n));
  ::close(fd);
#endif
  return text;
}

inline CpuTicks readCpuTicks() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return CpuTicks{};
  const std::string text = readProcStat();
  if (text.empty()) return CpuTicks{};
  return parseCpuTicks(text, [&set](int cpu) { return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set); });
#else
  return CpuTicks{};
#endif
}

// The CPUs this process may use that stood idle over `span`; the calling thread sleeps
// meanwhile. Call it while this process's own compute threads are idle. -1 where the
// kernel does not say.
inline double sampleIdleCpus(std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
  const CpuTicks before = readCpuTicks();
  if (before.cpus <= 0) return -1;
  std::this_thread::sleep_for(span);
  return idleCpus(before, readCpuTicks());
}

// The CPUs other programs kept busy between two readings, given the CPUs this process
// itself used meanwhile (-1: no figures). What the host took (steal) is no program of this
// guest: counted as one, a pool on a busy host read as overloaded and slept at its barriers,
// and each wake of a halted vCPU read as more steal (measured: 14 of 15 threads held asleep
// at 150 to 300 ms a token, where 8 spinning had taken 6).
inline double othersBusyCpus(const CpuTicks& before, const CpuTicks& after, double ownCpus) {
  const double idle = idleCpus(before, after);
  if (idle < 0) return -1;
  const double total = double(after.busy - before.busy) + double(after.idle - before.idle);
  const double stolen =
      after.steal >= before.steal && total > 0 ? after.cpus * double(after.steal - before.steal) / total : 0.0;
  return std::max(0.0, after.cpus - idle - stolen - std::max(0.0, ownCpus));
}

// Whether the other programs and the compute threads want more CPUs than the process may
// use, over spans of at least kSpan (the kernel counts CPU time in ticks of 10 ms or so).
class LoadWatch {
 public:
  static constexpr std::chrono::milliseconds kSpan{100};

  // The threads the CPUs the other programs left would hold, at the last reading (0: none).
  int fits() const { return _fits; }

  bool overloaded(int threads) {
    const auto now = std::chrono::steady_clock::now();
    if (_have && now - _at < kSpan) return _verdict;
    const CpuTicks ticks = readCpuTicks();
    const int64_t own = processCpuNs();
    if (_have && own >= _own && ticks.cpus > 0) {
      const double wallNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - _at).count());
      const double others = othersBusyCpus(_ticks, ticks, double(own - _own) / wallNs);
      _verdict = loadAboveCpus(others, threads, ticks.cpus);
      _fits = others >= 0 ? std::max(1, int(ticks.cpus - others + 0.5)) : 0;
    }
    _ticks = ticks;
    _own = own;
    _at = now;
    _have = ticks.cpus > 0 && own >= 0;
    return _verdict;
  }

 private:
  static int64_t processCpuNs() {
#if defined(__linux__)
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#else
    return -1;
#endif
  }

  CpuTicks _ticks;
  int64_t _own = -1;
  std::chrono::steady_clock::time_point _at;
  bool _have = false;
  bool _verdict = false;
  int _fits = 0;
};

// One window's figures from single-token decodes. The first decode of a request, and the
// first at a new count, is left out: the threads that slept meanwhile are woken by it, and
// one such decode in a window of eight moved a window's mean by up to a tenth.
class DecodeWindow {
 public:
  // Whether the next decode is timed.
  bool timesNext() const { return !_skip; }
  // The next decode is not timed.
  void skipNext() { _skip = true; }
  // A new request: the window so far is dropped (the time between requests is in no
  // decode's figure, but would be in the wait read at the window's ends).
  void restart() {
    _skip = true;
    _decodes = 0;
    _wallNs = 0;
    _slowestNs = 0;
  }
  // One decode's wall time, in nanoseconds; true once a window is full (its mean: ms()).
  // `limitMs` (ThreadGovernor::windowLimitMs): a window that averages above it after
  // kEarlyDecodes decodes is full at once.
  bool add(int64_t wallNs, double limitMs = 0.0) {
    if (_skip) {
      _skip = false;
      return false;
    }
    _wallNs += std::max<int64_t>(0, wallNs);
    _slowestNs = std::max(_slowestNs, wallNs);
    ++_decodes;
    static_assert(ThreadGovernor::kEarlyDecodes >= 2);
    // Judged on the decodes without the slowest too: a collapse or a failed try slows every
    // decode, while one decode slowed by chance early in a window read as a deep collapse
    // and lowered the ceiling for the rest of the run.
    const bool givenUp = limitMs > 0 && _decodes >= ThreadGovernor::kEarlyDecodes && withoutSlowestMs() > limitMs;
    if (_decodes < ThreadGovernor::kWindow && !givenUp) return false;
    _ms = double(_wallNs) / 1e6 / _decodes;
    _slowestMs = double(_slowestNs) / 1e6;
    _typicalMs = _decodes >= ThreadGovernor::kWindow ? withoutSlowestMs() : _ms;
    _timed = _decodes;
    _decodes = 0;
    _wallNs = 0;
    _slowestNs = 0;
    return true;
  }
  // The first decode of the window (the next one timed): where its run-queue wait is read.
  bool startsWindow() const { return !_skip && _decodes == 0; }
  double ms() const { return _ms; }
  double slowestMs() const { return _slowestMs; }
  // The window's figure for the governor: a full window's mean without its slowest decode
  // (one decode of twice the others' time, by chance, moved whole windows by a tenth and
  // decided calibrations; a collapse slows every decode), a window judged early its mean.
  double typicalMs() const { return _typicalMs; }
  int decodes() const { return _timed; }  // the last full window's

 private:
  // The mean of the decodes so far without the slowest (two or more of them).
  double withoutSlowestMs() const { return double(_wallNs - std::max<int64_t>(0, _slowestNs)) / 1e6 / (_decodes - 1); }

  bool _skip = true;
  int _decodes = 0;
  int64_t _wallNs = 0;
  int64_t _slowestNs = 0;
  double _ms = 0.0;
  double _slowestMs = 0.0;
  double _typicalMs = 0.0;
  int _timed = 0;
};

// Feeds the governor from single-token decodes of one thread: call before() and after()
// around each; the count to use comes back from after(). The run-queue wait is read at the
// ends of a window only, not around every token.
class DecodeWatch {
 public:
  // Each window's figures and decision on stderr, for the decode bench.
  static bool trace() {
    static const bool on = std::getenv("CORVELLE_GOVERNOR_TRACE") != nullptr;
    return on;
  }

  explicit DecodeWatch(ThreadGovernor& governor) : _governor(governor) { _load.overloaded(governor.threads()); }

  // A new request: its first decode is not timed.
  void restart() { _window.restart(); }

  void before() {
    // The CPUs' figures before the clock starts: reading /proc/stat is no part of a decode.
    if (_window.startsWindow()) _ticksStart = readCpuTicks();
    _start = std::chrono::steady_clock::now();
    if (_window.startsWindow()) {
      _windowStart = _start;
      _waitStart = _wait.nanoseconds();
    }
  }

  int after() {
    const auto end = std::chrono::steady_clock::now();
    // The decodes no window holds, in the trace too: where the host took a vCPU one of them
    // took twenty times a token's time.
    if (trace() && !_window.timesNext())
      std::fprintf(stderr, "governor: untimed decode at %d threads %.3f ms\n", _governor.threads(),
                   double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - _start).count()) / 1e6);
    if (!_window.add(std::chrono::duration_cast<std::chrono::nanoseconds>(end - _start).count(),
                     _governor.windowLimitMs()))
      return _governor.threads();
    const int64_t waitEnd = _wait.nanoseconds();
    const double spanNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - _windowStart).count());
    const double share = _waitStart >= 0 && waitEnd >= _waitStart && spanNs > 0
                             ? std::min(1.0, double(waitEnd - _waitStart) / spanNs)
                             : 0.0;
    const CpuTicks ticksEnd = readCpuTicks();
    const double steal = stealShare(_ticksStart, ticksEnd);
    const int before = _governor.threads();
    const bool overloaded = _load.overloaded(before);
    const int next =
        _governor.onWindow(_window.typicalMs(), share, overloaded, _load.fits(), windowSteal(_ticksStart, ticksEnd));
    if (next != before) _window.skipNext();
    if (trace()) {
      // what the caller did between two decodes of the window (sampling, the piece, the stream)
      const int n = _window.decodes();
      const double gapMs = n > 1 ? (spanNs / 1e6 - n * _window.ms()) / (n - 1) : 0.0;
      std::fprintf(stderr,
                   "governor: %d threads %.3f ms (%d decodes, slowest %.3f, without it %.3f, between %.3f) wait %.2f "
                   "steal %.2f%s -> %d%s\n",
                   before, _window.ms(), n, _window.slowestMs(), _window.typicalMs(), gapMs, share, steal,
                   overloaded ? " overloaded" : "", next, _governor.machineShared() ? "" : " spinning");
    }
    return next;
  }

 private:
  ThreadGovernor& _governor;
  RunQueueWait _wait;
  LoadWatch _load;
  DecodeWindow _window;
  std::chrono::steady_clock::time_point _start;
  std::chrono::steady_clock::time_point _windowStart;
  int64_t _waitStart = -1;
  CpuTicks _ticksStart;
};

}  // namespace corvelle::engine

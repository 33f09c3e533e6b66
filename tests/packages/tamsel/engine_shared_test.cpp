// What the engine libraries share: the piece stream (token pieces that split or break
// characters come out as whole UTF-8, in order, nothing dropped), the thread count, and
// the thread count of token decodes on a machine shared with other work.

#include "cpu_topology.h"
#include "thread_calibration_file.h"
#include "thread_governor.h"
#include "utf8_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvelle::engine::Utf8Stream;

#define FFFD "\xEF\xBF\xBD"

struct Case {
  const char* what;
  std::vector<std::string> pieces;
  std::vector<std::string> out;  // what each piece releases
  std::string rest;              // what finish() adds
};

TEST(Utf8Stream, SplitAndBrokenSequences) {
  const Case cases[] = {
      {"ascii passes", {"ab", "c"}, {"ab", "c"}, ""},
      {"two-byte split", {"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z"}, ""},
      {"three-byte over three pieces", {"\xE6", "\x97", "\xA5"}, {"", "", "\xE6\x97\xA5"}, ""},
      {"four-byte over four pieces", {"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!"}, ""},
      {"lone continuation",
       {"a\x80"
        "b"},
       {"a" FFFD "b"},
       ""},
      {"invalid byte", {"\xFF", "x"}, {FFFD, "x"}, ""},
      {"cut sequence then ascii", {"\xE2\x82", "x"}, {"", FFFD "x"}, ""},
      {"cut sequence then a new lead", {"\xE2\x82", "\xC3\xA9"}, {"", FFFD "\xC3\xA9"}, ""},
      {"overlong lead", {"\xC0\xAF"}, {FFFD FFFD}, ""},
      {"overlong three-byte", {"\xE0\x80\x80"}, {FFFD FFFD FFFD}, ""},
      {"surrogate", {"\xED\xA0\x80"}, {FFFD FFFD FFFD}, ""},
      {"beyond U+10FFFF", {"\xF4\x90\x80\x80"}, {FFFD FFFD FFFD FFFD}, ""},
      {"largest code point", {"\xF4\x8F", "\xBF\xBF"}, {"", "\xF4\x8F\xBF\xBF"}, ""},
      {"ends inside a character", {"ok\xF0\x9F"}, {"ok"}, FFFD},
      {"empty pieces", {"", "\xC3", "", "\xA9"}, {"", "", "", "\xC3\xA9"}, ""},
      // The text leaves as C strings, where a NUL would end it.
      {"NUL byte", {std::string("a\0b", 3), std::string(1, '\0')}, {"a" FFFD "b", FFFD}, ""},
  };
  for (const Case& c : cases) {
    Utf8Stream stream;
    ASSERT_EQ(c.pieces.size(), c.out.size()) << c.what;
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(stream.push(c.pieces[i]), c.out[i]) << c.what << " #" << i;
    EXPECT_EQ(stream.finish(), c.rest) << c.what;
    EXPECT_FALSE(stream.holding()) << c.what;
  }
}

using corvelle::engine::computeThreads;
using corvelle::engine::countCpus;
using corvelle::engine::CpuCounts;
using corvelle::engine::LogicalCpu;

TEST(ComputeThreads, OnePerPhysicalCoreNeverMoreThanUsable) {
  // {id, package, core, performance}
  const std::vector<LogicalCpu> fourCoresEightThreads = {{0, 0, 0, true}, {1, 0, 1, true}, {2, 0, 2, true},
                                                         {3, 0, 3, true}, {4, 0, 0, true}, {5, 0, 1, true},
                                                         {6, 0, 2, true}, {7, 0, 3, true}};
  const std::vector<LogicalCpu> twoSockets = {{0, 0, 0, true}, {1, 1, 0, true}, {2, 0, 1, true}, {3, 1, 1, true}};
  // Two performance cores with two threads each, four efficiency cores.
  const std::vector<LogicalCpu> hybrid = {{0, 0, 0, true},  {1, 0, 0, true},  {2, 0, 4, true},   {3, 0, 4, true},
                                          {4, 0, 8, false}, {5, 0, 9, false}, {6, 0, 10, false}, {7, 0, 11, false}};
  // Only the efficiency cores allowed: they are what there is.
  const std::vector<LogicalCpu> efficiencyOnly(hybrid.begin() + 4, hybrid.end());
  // Affinity to one thread of each of two cores.
  const std::vector<LogicalCpu> pinned = {{1, 0, 1, true}, {2, 0, 2, true}};
  struct Case {
    const char* what;
    std::vector<LogicalCpu> cpus;
    int usable, physical;
  };
  const Case cases[] = {
      {"hyper-threads", fourCoresEightThreads, 8, 4},
      {"two sockets, same core ids", twoSockets, 4, 4},
      {"hybrid", hybrid, 8, 2},
      {"efficiency cores only", efficiencyOnly, 4, 4},
      {"pinned", pinned, 2, 2},
      {"nothing known", {}, 1, 1},
  };
  for (const Case& c : cases) {
    const CpuCounts counts = countCpus(c.cpus);
    EXPECT_EQ(counts.usable, c.usable) << c.what;
    EXPECT_EQ(counts.physical, c.physical) << c.what;
  }
  const CpuCounts twoUsable{2, 2};
  EXPECT_EQ(computeThreads(0, twoUsable), 2);  // the default: physical cores
  EXPECT_EQ(computeThreads(8, twoUsable), 2);  // never more than usable
  EXPECT_EQ(computeThreads(1, twoUsable), 1);  // fewer when asked
  EXPECT_EQ(computeThreads(-3, CpuCounts{8, 4}), 4);
  // This machine: within what the process may use.
  const CpuCounts here = corvelle::engine::machineCpus();
  EXPECT_GE(here.physical, 1);
  EXPECT_LE(here.physical, here.usable);
}

using corvelle::engine::ThreadGovernor;

// A machine as the governor sees it: a decode's time and the run-queue wait share at each
// thread count.
struct Machine {
  std::map<int, double> ms;
  double waitShare;
};

// Runs `windows` windows and returns the thread count of each.
std::vector<int> govern(ThreadGovernor& g, const Machine& m, int windows) {
  std::vector<int> counts;
  for (int i = 0; i < windows; ++i) {
    counts.push_back(g.threads());
    g.onWindow(m.ms.at(g.threads()), m.waitShare);
  }
  return counts;
}

TEST(ThreadGovernor, FewerThreadsOnlyWhenTheMachineIsSharedAndOnlyWhileFaster) {
  // Idle: more threads are faster and nothing waits to run.
  const Machine idle{{{1, 10.0}, {2, 5.2}, {3, 3.6}, {4, 2.8}, {5, 2.4}, {6, 2.2}, {7, 2.1}, {8, 2.0}}, 0.0};
  // Shared: every thread count waits, and past four threads each token gets slower.
  const Machine shared{{{1, 30.0}, {2, 18.0}, {3, 14.0}, {4, 12.0}, {5, 16.0}, {6, 30.0}, {7, 60.0}, {8, 80.0}}, 0.3};

  ThreadGovernor quiet(8);
  for (int n : govern(quiet, idle, 50)) ASSERT_EQ(n, 8) << "an idle machine keeps every thread";

  ThreadGovernor g(8);
  const std::vector<int> busy = govern(g, shared, 60);
  // It settles on four and leaves four only for the odd single window that tries another.
  const std::vector<int> settled(busy.begin() + 10, busy.end());
  const auto atFour = std::count(settled.begin(), settled.end(), 4);
  EXPECT_GE(atFour, long(settled.size()) * 8 / 10);
  for (size_t i = 1; i < settled.size(); ++i) EXPECT_TRUE(settled[i] == 4 || settled[i - 1] == 4) << i;
  EXPECT_EQ(g.threads(), 4);

  // The other programs end: back to every thread.
  govern(g, idle, 30);
  EXPECT_EQ(g.threads(), 8);

  // A start count from an earlier request is kept within range.
  EXPECT_EQ(ThreadGovernor(8, 3).threads(), 3);
  EXPECT_EQ(ThreadGovernor(8, 20).threads(), 8);
  EXPECT_EQ(ThreadGovernor(0).threads(), 1);
}

// Other programs keep 8 of 15 CPUs busy: 8 threads want more CPUs than there are, sleep
// at every barrier and decode far slower than 7, though the decoding thread hardly waits
// to run. The governor goes down to where they fit and lets them spin there; a later try
// of more, or a calibration round, comes back to that count.
TEST(ThreadGovernor, FewerThreadsWhenTheyWantMoreCpusThanThereAre) {
  const std::map<int, double> ms = {{1, 20.0}, {2, 10.0}, {3, 8.0}, {4, 6.0}, {5, 5.0}, {6, 4.4}, {7, 4.0}, {8, 12.0}};
  ThreadGovernor g(8);
  g.useCalibrated(8);
  int atSeven = 0;
  for (int window = 0; window < 40; ++window) {
    const int n = g.threads();
    atSeven += n == 7;
    g.onWindow(ms.at(n), 0.01, corvelle::engine::loadAboveCpus(8.0, n, 15));
  }
  EXPECT_GE(atSeven, 20);
  EXPECT_EQ(g.threads(), 7);
  // (A try of 8 now and then leaves the pool shared until four quiet windows in a row.)
  for (int window = 0; window < ThreadGovernor::kQuietWindows && g.machineShared(); ++window)
    g.onWindow(ms.at(g.threads()), 0.01, corvelle::engine::loadAboveCpus(8.0, g.threads(), 15));
  EXPECT_EQ(g.kept(), 7);
  EXPECT_FALSE(g.machineShared());
}

// 15 CPUs where every thread helps, `others` of them kept busy elsewhere: a count that wants
// more CPUs than there are runs ten times slower.
double besideMs(int n, double others) {
  return (60.0 / n + 2.0) * (corvelle::engine::loadAboveCpus(others, n, 15) ? 10.0 : 1.0);
}
// What the load watch reports there: the threads the CPUs the others left would hold.
int besideFits(double others) { return std::max(1, int(15 - others + 0.5)); }
// One window there, with what the load watch reads for it.
void besideWindow(ThreadGovernor& g, double others) {
  const int n = g.threads();
  g.onWindow(besideMs(n, others), 0.0, corvelle::engine::loadAboveCpus(others, n, 15), besideFits(others));
}
// The CPUs another program keeps busy but for a lone window in ten.
double busyButOneInTen(int window) { return window % 10 == 9 ? 0.0 : 1.0; }

TEST(ThreadGovernor, NoTryOfMoreThreadsThanTheCpusOtherProgramsLeave) {
  // 15 CPUs, every thread helps; another program keeps one CPU busy for a while, and 15
  // threads then want more CPUs than there are and run ten times slower.
  ThreadGovernor g(15);
  g.useCalibrated(15);
  g.startQuiet();
  int atFifteen = 0;  // windows at 15 once the count came down
  bool down = false;
  for (int window = 0; window < 300; ++window) {
    const int n = g.threads();
    down = down || n < 15;
    if (down && n == 15) ++atFifteen;
    g.onWindow(besideMs(n, 1.0), 0.0, corvelle::engine::loadAboveCpus(1.0, n, 15), besideFits(1.0));
  }
  EXPECT_EQ(g.threads(), 14);
  // A try of 15 every cooldown cost about a window of tenfold decodes in each thirteen.
  EXPECT_EQ(atFifteen, 0);
  // The program ends: all 15 again soon.
  int windows = 0;
  for (; windows < 3 * ThreadGovernor::kCooldownWindows && g.kept() != 15; ++windows)
    g.onWindow(besideMs(g.threads(), 0.0), 0.0, false, besideFits(0.0));
  EXPECT_EQ(g.kept(), 15) << "after " << windows << " windows";
}

TEST(ThreadGovernor, AProbeAboveTheCeilingGoesAsFarAsTheCpusOtherProgramsLeave) {
  // A ceiling of 12 of 15 where every thread helps, and another program keeps one CPU busy:
  // the probe's count (15) would overload the CPUs, but 14 fit and decode faster. Waiting
  // for room for 15 (and no round runs while there is none) held 12 for good.
  ThreadGovernor g(15);
  g.useCalibrated(12);
  g.startQuiet();
  int above = 0;  // windows past the room
  for (int window = 0; window < 300; ++window) {
    const int n = g.threads();
    if (n > 14) ++above;
    g.onWindow(besideMs(n, 1.0), 0.0, corvelle::engine::loadAboveCpus(1.0, n, 15), besideFits(1.0));
  }
  EXPECT_EQ(g.kept(), 14);
  EXPECT_EQ(above, 0);
  // The program ends: the probe goes on to all 15.
  for (int window = 0; window < 600 && g.kept() != 15; ++window) g.onWindow(besideMs(g.threads(), 0.0), 0.0, false, 15);
  EXPECT_EQ(g.kept(), 15);
}

TEST(ThreadGovernor, AProbeStandsInForARoundThereIsNoRoomFor) {
  // One CPU of 15 kept busy elsewhere, so no round can time all 15. A burst the load watch
  // missed collapses a window deeply, and the count it went down to becomes the ceiling
  // until the next round: without one, that ceiling held for good where 14 fit.
  ThreadGovernor g(15);
  g.useCalibrated(15);
  g.startQuiet();
  const auto window = [&](double slower = 1.0) {
    const int n = g.threads();
    g.onWindow(besideMs(n, 1.0) * slower, 0.0, corvelle::engine::loadAboveCpus(1.0, n, 15), 14);
  };
  for (int i = 0; i < 100; ++i) window();
  ASSERT_EQ(g.kept(), 14);
  window(6.0);  // the burst
  ASSERT_LT(g.threads(), 14) << "a try of fewer threads";
  window(1.5);
  ASSERT_LT(g.kept(), 14) << "kept, faster than the collapse";
  int windows = 0;
  for (; windows < 2000 && g.kept() != 14; ++windows) window();
  EXPECT_EQ(g.kept(), 14) << "after " << windows << " windows";
  EXPECT_LT(windows, 200);
}

TEST(ThreadGovernor, ARoundWaitsForRoomForThePoolSeveralWindowsInARow) {
  // Another program keeps one CPU of 15 busy but for a lone window in ten. A round begun in
  // such a window reached 15 threads in a busy one, was put off there with its windows lost,
  // and began again a few hundred windows later.
  ThreadGovernor g(15);
  g.useCalibrated(14);
  g.startQuiet();
  int roundWindows = 0;
  for (int window = 0; window < 2000; ++window) {
    if (g.calibrating()) ++roundWindows;
    besideWindow(g, busyButOneInTen(window));
  }
  EXPECT_EQ(roundWindows, 0);
  // The program ends: a round runs soon and keeps all 15.
  bool began = false;
  int windows = 0;
  for (; windows < 200 && !(began && !g.calibrating()); ++windows) {
    began = began || g.calibrating();
    besideWindow(g, 0.0);
  }
  EXPECT_TRUE(began);
  EXPECT_LT(windows, 40);
  EXPECT_EQ(g.calibrated(), 15);
}

TEST(ThreadGovernor, ATryOfMoreThreadsWaitsForRoomSeveralWindowsInARow) {
  // Another program keeps one CPU of 15 busy but for a lone window in ten. A try of 15 begun
  // in such a window ran in a busy one, tenfold, failed, and came again after its cooldown.
  ThreadGovernor g(15, 14);
  g.useCalibrated(15);
  g.startQuiet();
  int overloaded = 0;
  for (int window = 0; window < 2000; ++window) {
    if (corvelle::engine::loadAboveCpus(busyButOneInTen(window), g.threads(), 15)) ++overloaded;
    besideWindow(g, busyButOneInTen(window));
  }
  EXPECT_EQ(overloaded, 0);
  // The program ends: all 15 again within a few windows.
  int windows = 0;
  for (; windows < 100 && g.kept() != 15; ++windows) besideWindow(g, 0.0);
  EXPECT_EQ(g.kept(), 15);
  EXPECT_LT(windows, 10);
}

TEST(ThreadGovernor, FindsAFarLowerCountWhenTheOneJustBelowIsSlower) {
  // Every core kept busy by other programs (measured with four spinning threads on four
  // cores): three threads are slower than four, yet one is four times faster.
  const Machine crowded{{{1, 12.0}, {2, 25.0}, {3, 57.0}, {4, 45.0}}, 0.3};
  ThreadGovernor g(4);
  const std::vector<int> counts = govern(g, crowded, 60);
  const std::vector<int> late(counts.begin() + 30, counts.end());
  EXPECT_GE(std::count(late.begin(), late.end(), 1), long(late.size()) * 8 / 10);
  EXPECT_EQ(g.threads(), 1);

  // The same in short requests (five windows each), each going on from the governor the
  // one before handed on: what the failed tries taught is not lost between requests.
  ThreadGovernor carried(4);
  for (int request = 0; request < 12; ++request) {
    ThreadGovernor r = carried;
    govern(r, crowded, 5);
    carried = r.handedOn();
  }
  EXPECT_EQ(carried.threads(), 1);
}

TEST(ThreadGovernor, FailingTriesOfFewerThreadsCostLittleWhereEveryThreadHelps) {
  // Busy, yet every thread more is faster: the tries of fewer threads (down to one, at six
  // times a token's time) all fail, and over a long run cost next to nothing.
  const Machine busyButScaling{{{1, 16.0}, {2, 8.4}, {3, 5.8}, {4, 4.5}, {5, 3.7}, {6, 3.2}, {7, 2.8}, {8, 2.5}}, 0.3};
  ThreadGovernor g(8);
  double total = 0;
  const std::vector<int> counts = govern(g, busyButScaling, 4000);
  for (int n : counts) total += busyButScaling.ms.at(n);
  EXPECT_LT(total / double(counts.size()), 2.5 * 1.02);

  // The machine quietens down and gets busy again (now slowest at every count but one):
  // the tries start at once, not after the long wait the failures built up.
  const Machine idle{{{1, 10.0}, {2, 5.2}, {3, 3.6}, {4, 2.8}, {5, 2.4}, {6, 2.2}, {7, 2.1}, {8, 2.0}}, 0.0};
  govern(g, idle, 1);
  const Machine crowded{{{1, 12.0}, {2, 25.0}, {3, 57.0}, {4, 45.0}, {5, 50.0}, {6, 60.0}, {7, 70.0}, {8, 80.0}}, 0.3};
  govern(g, crowded, 40);
  EXPECT_EQ(g.threads(), 1);
}

TEST(ThreadGovernor, ARequestThatEndsDuringATryHandsOnOnlyAProvenCount) {
  // Busy, yet every thread more is faster: fewer threads are tried and never kept.
  const Machine busyButScaling{{{1, 16.0}, {2, 8.4}, {3, 5.8}, {4, 4.5}, {5, 3.7}, {6, 3.2}, {7, 2.8}, {8, 2.5}}, 0.3};
  // Requests of one, two and five windows, each starting from the count the one before
  // handed on.
  for (const int windows : {1, 2, 5}) {
    int carried = 8;
    for (int request = 0; request < 20; ++request) {
      ThreadGovernor g(8, carried);
      govern(g, busyButScaling, windows);
      carried = g.kept();
    }
    EXPECT_EQ(carried, 8) << windows << " window(s) a request";
    ThreadGovernor handed(8);
    for (int request = 0; request < 20; ++request) {
      ThreadGovernor g = handed;
      govern(g, busyButScaling, windows);
      handed = g.handedOn();
    }
    EXPECT_EQ(handed.threads(), 8) << windows << " window(s) a request, governor handed on";
  }

  // A try that ends with its request hands on the count it started from; a kept one stays.
  const Machine shared{{{1, 30.0}, {2, 18.0}, {3, 14.0}, {4, 12.0}, {5, 16.0}, {6, 30.0}, {7, 60.0}, {8, 80.0}}, 0.3};
  ThreadGovernor g(8);
  govern(g, shared, 2);  // two windows that waited to run
  EXPECT_LT(g.threads(), 8) << "a try of fewer threads runs";
  EXPECT_EQ(g.kept(), 8);
  govern(g, shared, 1);
  EXPECT_EQ(g.kept(), g.threads()) << "faster, so kept";
  EXPECT_LT(g.kept(), 8);

  // A probe above a ceiling below the pool that ends with its request: the next request
  // hands on the ceiling and probes again at its first quiet window.
  ThreadGovernor below(8);
  below.useCalibrated(7);
  below.startQuiet();
  for (int i = 0; i < ThreadGovernor::kProbeWindows; ++i) below.onWindow(10.0, 0.0);
  ASSERT_EQ(below.threads(), 8) << "probing";
  EXPECT_EQ(below.kept(), 7);
  ThreadGovernor next = below.handedOn();
  EXPECT_EQ(next.threads(), 7);
  EXPECT_EQ(next.onWindow(10.0, 0.0), 8);
  EXPECT_EQ(next.onWindow(9.0, 0.0), 8);
  EXPECT_EQ(next.calibrated(), 8);
}

TEST(ThreadGovernor, OnACrowdedMachineWindowsThatVaryByChanceDoNotMoveTheCount) {
  // Every core kept busy by other programs: one thread is fastest, and each window's time
  // varies by chance between half and 1.7 times its count's (as measured with spinning
  // threads on every core). Fixed seeds: the same windows every run.
  const std::map<int, double> crowded{{1, 8.0}, {2, 12.0}, {3, 20.0}, {4, 30.0}};
  struct Case {
    int start;         // where the first window runs
    double allowedMs;  // the mean a decode may take over every run, against 8 at one thread
  };
  // From one thread (where the idle CPUs put it) it stays there; from four it finds it.
  for (const Case c : {Case{1, 8.0 * 1.08}, Case{4, 8.0 * 1.13}}) {
    double total = 0;
    int windows = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      ThreadGovernor g(4, c.start);
      uint32_t x = seed;
      for (int i = 0; i < 600; ++i, ++windows) {
        x = x * 1664525u + 1013904223u;
        const double chance = 0.5 + 1.2 * double(x >> 8) / double(1u << 24);
        total += crowded.at(g.threads());
        g.onWindow(crowded.at(g.threads()) * chance, 0.35);
      }
    }
    EXPECT_LE(total / windows, c.allowedMs) << "starting at " << c.start;
  }

  // A quiet machine's one window slowed by a burst of other work takes no thread away:
  // it may be the start of a busy spell, but one window is too few to tell.
  const Machine idle{{{1, 10.0}, {2, 5.2}, {3, 3.6}, {4, 2.8}, {5, 2.4}, {6, 2.2}, {7, 2.1}, {8, 2.0}}, 0.0};
  ThreadGovernor g(8);
  govern(g, idle, 3);
  g.onWindow(10.0, 0.25);
  for (int n : govern(g, idle, 20)) EXPECT_EQ(n, 8);
}

TEST(ThreadGovernor, OnAQuietMachineTheCountClimbsBackSoon) {
  // A start below the full count (idle CPUs read during a burst, or a busy spell just
  // over) on a machine now quiet, whose windows vary by up to 15 % by chance: more threads
  // are faster, so the count climbs to 8 in a few tries whatever the chance of each window.
  const std::map<int, double> quiet{{1, 10.0}, {2, 5.2}, {3, 3.6}, {4, 2.8}, {5, 2.4}, {6, 2.2}, {7, 2.1}, {8, 2.0}};
  for (const int start : {1, 4}) {
    int below = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      ThreadGovernor g(8, start);
      uint32_t x = seed;
      for (int i = 0; i < 200; ++i) {
        x = x * 1664525u + 1013904223u;
        const double chance = 0.85 + 0.3 * double(x >> 8) / double(1u << 24);
        if (g.threads() < 8) ++below;
        g.onWindow(quiet.at(g.threads()) * chance, 0.02);
      }
    }
    EXPECT_LE(below / 40.0, 35.0) << "windows below the full count a run, starting at " << start;
  }
}

TEST(ThreadGovernor, CalibrationPicksTheFewestThreadsThatDecodeAsFastAsAny) {
  // Scripted decode times (ms a token) by thread count: the shapes a sweep shows.
  const auto upTo = [](int max, auto ms) {
    std::map<int, double> table;
    for (int n = 1; n <= max; ++n) table[n] = ms(n);
    return table;
  };
  struct Case {
    const char* what;
    int max;
    std::map<int, double> ms;
    int chosen;
  };
  const Case cases[] = {
      // Memory-bound: flat from 8, and past 10 every barrier waits for a vCPU the host
      // gave another guest.
      {"saturates, then collapses", 15,
       upTo(15, [](int n) { return n > 12   ? 400.0
                                   : n > 10 ? 40.0
                                   : n >= 8 ? 12.0
                                            : 96.0 / n; }), 8},
      {"fastest between the coarse counts", 15, upTo(15, [](int n) { return std::abs(n - 10) + 10.0; }), 10},
      {"every thread helps", 15, upTo(15, [](int n) { return 100.0 / n; }), 15},
      {"within the tie of the fastest", 8, upTo(8, [](int n) { return n == 8   ? 10.0
                                                                      : n >= 4 ? 10.2
                                                                               : 40.0 / n; }), 4},
      {"two cores, one is faster", 2, {{1, 9.0}, {2, 12.0}}, 1},
      {"one core", 1, {{1, 9.0}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadGovernor g(c.max);
    g.calibrate();
    double worst = 0;
    int windows = 0;
    while (g.calibrating() && windows++ < 20) {
      worst = std::max(worst, c.ms.at(g.threads()));
      g.onWindow(c.ms.at(g.threads()), 0.0);
    }
    EXPECT_LE(windows, 6) << "a short calibration";
    // Not a window at every count where the full one is far slower than the fastest.
    EXPECT_LT(worst, 5 * c.ms.at(c.chosen));
    EXPECT_EQ(g.calibrated(), c.chosen);
    EXPECT_EQ(g.threads(), c.chosen);
    // On a quiet machine the count stays, but for the calibration's rare rounds again; a
    // later load of the same model starts there.
    const std::vector<int> later = govern(g, Machine{c.ms, 0.0}, 400);
    EXPECT_GE(std::count(later.begin(), later.end(), c.chosen), 400 * 9 / 10);
    EXPECT_EQ(g.calibrated(), c.chosen);
    ThreadGovernor again(c.max);
    again.useCalibrated(g.calibrated());
    EXPECT_FALSE(again.calibrating());
    EXPECT_EQ(again.threads(), c.chosen);
    // A count kept from a busy moment and read back on a quiet machine does not stay the
    // ceiling: probes above it, then a round, find the count this machine decodes best at.
    ThreadGovernor readBack(c.max);
    readBack.useCalibrated(1);
    readBack.startQuiet();
    govern(readBack, Machine{c.ms, 0.0}, 200);
    EXPECT_EQ(readBack.calibrated(), c.chosen) << "read back at 1";
  }

  // A count read back has no figure of its own: left below a later round's floor, it would
  // read as the fastest, and each round would end at it (the probes' climb cut back to 1).
  {
    ThreadGovernor g(15);
    g.useCalibrated(1);
    g.startQuiet();
    int rounds = 0;
    for (int w = 0; w < 400; ++w) {
      const bool was = g.calibrating();
      g.onWindow(100.0 / g.threads(), 0.0);
      if (was && !g.calibrating()) {
        ++rounds;
        EXPECT_EQ(g.calibrated(), 15) << "window " << w;
      }
    }
    EXPECT_GT(rounds, 0);
  }

  // The first window at the fastest count slowed by chance: a later round finds it.
  {
    const auto ms = [](int n) { return n > 10 ? 40.0 : n >= 8 ? 12.0 : 96.0 / n; };
    ThreadGovernor g(15);
    g.calibrate();
    bool slowed = false;
    while (g.calibrating()) {
      const int n = g.threads();
      g.onWindow(n == 8 && !slowed ? 24.0 : ms(n), 0.0);
      slowed = slowed || n == 8;
    }
    EXPECT_EQ(g.calibrated(), 6) << "misled by the slowed window";
    for (int i = 0; i < 100; ++i) g.onWindow(ms(g.threads()), 0.0);
    EXPECT_EQ(g.calibrated(), 8);
  }
  // A first round that stopped at a window slowed by chance just past a quarter of the
  // cores: that count, the only one above the chosen, is timed again before the round
  // settles, and the next round tries the counts above it.
  {
    const auto ms = [](int n) { return n >= 12 ? 8.0 : 96.0 / n; };
    ThreadGovernor g(15);
    g.calibrate();
    bool slowed = false;
    while (g.calibrating()) {
      const int n = g.threads();
      g.onWindow(n == 8 && !slowed ? 40.0 : ms(n), 0.0);
      slowed = slowed || n == 8;
    }
    EXPECT_EQ(g.calibrated(), 8) << "kept below the slowed window";
    for (int i = 0; i < 100; ++i) g.onWindow(ms(g.threads()), 0.0);
    EXPECT_EQ(g.calibrated(), 12);
  }

  // Calibrated on a quiet machine, then other programs take the cores: the governor still
  // goes lower, and back to the calibrated count (not above) once they are gone.
  const Machine quiet{upTo(8, [](int n) { return n >= 6 ? 10.0 : 60.0 / n; }), 0.0};
  const Machine shared{{{1, 30.0}, {2, 18.0}, {3, 14.0}, {4, 12.0}, {5, 16.0}, {6, 30.0}, {7, 60.0}, {8, 80.0}}, 0.3};
  ThreadGovernor g(8);
  g.calibrate();
  while (g.calibrating()) g.onWindow(quiet.ms.at(g.threads()), 0.0);
  ASSERT_EQ(g.threads(), 6);
  // (The quiet windows that follow let the threads spin, and time the counts again.)
  govern(g, quiet, 12);
  ASSERT_FALSE(g.machineShared());
  ASSERT_EQ(g.threads(), 6);
  govern(g, shared, 60);
  EXPECT_EQ(g.kept(), 4);
  // (Before the calibration's next round, after 32 quiet windows.)
  // (Probes of 7 may time the count above, no faster, and go back, each after twice as
  // many windows as the last.)
  const std::vector<int> back = govern(g, quiet, 30);
  EXPECT_LE(std::count_if(back.begin(), back.end(), [](int n) { return n > 6; }), 2);
  EXPECT_EQ(g.threads(), 6);
  EXPECT_EQ(g.calibrated(), 6);
}

TEST(ThreadGovernor, ACalibrationWaitsForQuietWindows) {
  // Sleeping threads on cores other programs keep busy: every count above two is far slower.
  const Machine busy{{{1, 40.0}, {2, 30.0}, {3, 300.0}, {4, 500.0}, {5, 600.0}, {6, 700.0}, {7, 800.0}, {8, 900.0}},
                     0.6};
  const Machine quiet{{{1, 40.0}, {2, 20.0}, {3, 14.0}, {4, 10.0}, {5, 9.0}, {6, 8.0}, {7, 8.0}, {8, 8.0}}, 0.0};
  struct Case {
    const char* what;
    int start;  // 0: every thread (the CPUs stood idle at the start)
  };
  for (const Case& c : {Case{"a quiet start, then busy windows", 0}, Case{"a busy start", 2}}) {
    SCOPED_TRACE(c.what);
    ThreadGovernor g(8, c.start);
    g.calibrate();
    if (c.start > 0) {
      EXPECT_FALSE(g.calibrating());
      EXPECT_EQ(g.threads(), c.start);
    }
    // No climb through the slow counts; only the governor's rare tries of one more.
    const std::vector<int> counts = govern(g, busy, 40);
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 3);
    EXPECT_LE(std::count_if(counts.begin(), counts.end(), [](int n) { return n > 2; }), 4);
    EXPECT_EQ(g.calibrated(), 0);
    EXPECT_TRUE(g.machineShared());
    // Quiet again: the calibration runs, and then the threads spin.
    int windows = 0;
    while (g.calibrated() == 0 && windows++ < 40) g.onWindow(quiet.ms.at(g.threads()), 0.0);
    EXPECT_EQ(g.calibrated(), 6);
    govern(g, quiet, 12);
    EXPECT_FALSE(g.machineShared());
    EXPECT_EQ(g.threads(), 6);
  }
}

TEST(ThreadGovernor, AFirstRoundPutOffGoesOnFromTheCountItStoppedAt) {
  // Every thread helps; other programs keep a CPU busy whenever the round reaches all 15
  // threads, twice (those windows read overloaded, 14 fit), then leave.
  std::map<int, double> ms;
  for (int n = 1; n <= 15; ++n) ms[n] = 60.0 / n + 2.0;
  ThreadGovernor g(15);
  g.calibrate();
  g.startQuiet();
  std::map<int, int> timed;  // windows the round timed at each count
  int overloads = 0, windows = 0;
  for (; windows < 400 && g.calibrated() == 0; ++windows) {
    const int n = g.threads();
    const bool over = g.calibrating() && n == 15 && overloads < 2;
    overloads += over;
    if (g.calibrating() && !over) ++timed[n];
    g.onWindow(ms.at(n), 0.0, over, over ? 14 : 0);
  }
  EXPECT_EQ(overloads, 2);
  EXPECT_EQ(g.calibrated(), 15);
  // Begun again from a quarter of the pool after each, the round timed 4, 8 and 12 three
  // times over.
  EXPECT_EQ(timed[4], 1);
  EXPECT_EQ(timed[8], 1);
  EXPECT_EQ(timed[12], 1);
  EXPECT_EQ(timed[15], 1);
  EXPECT_LT(windows, 60);
}

TEST(ThreadGovernor, ARoundPutOffGoesOnOnlyOnceTheThreadsSpinAgain) {
  // Spinning, every thread helps; asleep at the barriers, the more of them the slower, never
  // as far as a collapse (which would make them spin for a try).
  const auto ms = [](int n, bool asleep) { return (60.0 / n + 2.0) * (asleep && n >= 8 ? 1.0 + 0.1 * n : 1.0); };
  // After the first round's window at 15 waited to run: the windows until the round goes on,
  // q quiet, w waited (then quiet).
  for (const std::string after : {"qqqq", "qqqwq", "qqwqqqwqqqq"}) {
    SCOPED_TRACE(after);
    ThreadGovernor g(15);
    g.calibrate();
    g.startQuiet();
    bool putOff = false;
    size_t i = 0;
    int windows = 0;
    for (; windows < 200 && g.calibrated() == 0; ++windows) {
      const int n = g.threads();
      const bool asleep = g.machineShared();
      bool wait = false;
      if (g.calibrating()) {
        EXPECT_FALSE(asleep) << "timed asleep at " << n << " threads, window " << windows;
        wait = !putOff && n == 15;
        putOff = putOff || wait;
      } else if (putOff && i < after.size()) {
        wait = after[i++] == 'w';
      }
      g.onWindow(ms(n, asleep), wait ? 0.5 : 0.0);
    }
    EXPECT_TRUE(putOff);
    EXPECT_EQ(g.calibrated(), 15) << "after " << windows << " windows";
  }
}

TEST(ThreadGovernor, ThreadsSpinOnlyOnceACalibrationFoundTheMachineQuiet) {
  // Never without a calibration, however quiet: a short-lived engine's threads sleep.
  ThreadGovernor plain(8);
  EXPECT_TRUE(plain.machineShared());
  govern(plain, Machine{{{8, 2.0}}, 0.0}, 20);
  EXPECT_TRUE(plain.machineShared());

  // Timed while sleeping, fewer threads are fastest; spinning, every thread helps.
  const std::map<int, double> sleeping = {{2, 6.0}, {3, 5.0}, {4, 4.0}, {5, 5.0}, {6, 6.0}, {7, 7.0}, {8, 9.0}};
  const std::map<int, double> spinning = {{2, 8.0}, {3, 6.0}, {4, 4.0}, {5, 3.4}, {6, 3.0}, {7, 2.6}, {8, 2.0}};
  ThreadGovernor g(8);
  g.calibrate();
  while (g.calibrating()) {
    EXPECT_TRUE(g.machineShared());
    g.onWindow(sleeping.at(g.threads()), 0.0);
  }
  EXPECT_EQ(g.calibrated(), 4);
  int windows = 0;
  while (g.machineShared() && windows++ < 10) g.onWindow(sleeping.at(g.threads()), 0.0);
  EXPECT_FALSE(g.machineShared()) << "a calibration and quiet windows";
  EXPECT_TRUE(g.calibrating()) << "the counts timed again once the threads spin";
  // from the count chosen sleeping up: spinning makes no fewer threads faster
  while (g.calibrating()) {
    EXPECT_GE(g.threads(), 4);
    g.onWindow(spinning.at(g.threads()), 0.0);
  }
  EXPECT_EQ(g.calibrated(), 8);
  EXPECT_FALSE(g.machineShared());

  // Then each window that waited to run, or wanted more CPUs than there are, makes it
  // shared until four quiet ones in a row; the counts are not timed afresh each time.
  struct Window {
    double waitShare;
    bool overloaded;
    bool shared;  // after the window
  };
  const Window after[] = {{0.3, false, true},  {0.0, false, true},  {0.02, false, true}, {0.0, false, true},
                          {0.0, false, false}, {0.0, true, true},   {0.0, false, true},  {0.0, false, true},
                          {0.0, false, true},  {0.0, false, false}, {0.11, false, true}};
  for (size_t i = 0; i < std::size(after); ++i) {
    g.onWindow(spinning.at(g.threads()), after[i].waitShare, after[i].overloaded);
    EXPECT_EQ(g.machineShared(), after[i].shared) << "window " << i;
    EXPECT_FALSE(g.calibrating()) << "window " << i;
  }

  // A count an earlier load's calibration chose: spinning only after quiet windows.
  ThreadGovernor again(8);
  again.useCalibrated(6);
  EXPECT_TRUE(again.machineShared());
  govern(again, Machine{spinning, 0.0}, ThreadGovernor::kQuietWindows);
  EXPECT_FALSE(again.machineShared());
}

// The governor's decisions window by window, on traces like those the decode bench
// prints: each window's mean decode time, its run-queue wait share, whether the threads
// wanted more CPUs than there are, and the count the governor answers.
TEST(ThreadGovernor, DecisionsFollowTheirTraces) {
  struct Window {
    double ms, wait;
    bool overloaded;
    int next;
    int fits = 0;      // the threads the CPUs other programs left would hold
    double steal = 0;  // the share of the CPUs' busy time the host took
    // above 0: `ms` is the mean of a window of the decode watch whose one decode took this
    // long, the others alike, and the governor gets the window's figure
    double slowest = 0;
  };
  struct Trace {
    const char* what;
    int max;
    int known;  // 0: a first load, which calibrates; above 0: what an earlier one chose;
                // below 0: a first load that starts at that many threads, on idle CPUs
    std::vector<Window> windows;
    bool quiet = false;                // the CPUs stood idle at the start: spinning until a window waits
    std::vector<double> fastest = {};  // with `known`: the earlier one's fastest window at each count
  };
  // Calibration rounds that more than one trace starts with.
  const std::vector<Window> fourCores = {
      {26.2, 0, false, 2}, {14.5, 0, false, 3}, {11.3, 0, false, 4}, {11.9, 0, false, 4}};
  const std::vector<Window> saturated = {{9.9, 0, false, 8},  {7.7, 0, false, 12}, {15.6, 0, false, 6},
                                         {9.4, 0, false, 10}, {16.9, 0, false, 8}, {7.8, 0, false, 8}};
  const auto then = [](std::vector<Window> windows, std::initializer_list<Window> more) {
    windows.insert(windows.end(), more);
    return windows;
  };
  // A first round of 4 threads (and of 8), then the windows until the next round, whose
  // first window the rows give.
  std::vector<Window> fourQuietRounds = {{5.2, 0, false, 2}, {4.4, 0, false, 3}, {3.8, 0, false, 4}};
  fourQuietRounds.insert(fourQuietRounds.end(), ThreadGovernor::kRecalibrateWindows, Window{2.9, 0, false, 4});
  std::vector<Window> eightQuietRounds = {
      {20.0, 0, false, 4}, {10.0, 0, false, 6}, {7.0, 0, false, 8}, {5.0, 0, false, 7}, {5.5, 0, false, 8}};
  eightQuietRounds.insert(eightQuietRounds.end(), ThreadGovernor::kRecalibrateWindows - 1, Window{5.0, 0, false, 8});
  // A first round of 8 that settles at 6 (timing 5 and 7 too), far faster than 7 and 8.
  std::vector<Window> sixQuietRounds = {{20.0, 0, false, 4}, {10.0, 0, false, 6}, {6.0, 0, false, 8},
                                        {9.0, 0, false, 5},  {6.5, 0, false, 7},  {8.0, 0, false, 6}};
  sixQuietRounds.insert(sixQuietRounds.end(), ThreadGovernor::kRecalibrateWindows - 1, Window{6.0, 0, false, 6});
  // A first round of 8 that settles at 7, a probe of 8 no faster, then a deep collapse at 7
  // that lowers the ceiling to 4, and quiet windows there until the next round.
  std::vector<Window> eightCollapsedRounds = {
      {30.0, 0, false, 4}, {12.0, 0, false, 6}, {9.0, 0, false, 8}, {8.0, 0, false, 7},  {8.1, 0, false, 8},
      {8.0, 0, false, 7},  {8.1, 0, false, 8},  {8.1, 0, false, 7}, {80.0, 0, false, 4}, {12.0, 0, false, 4}};
  eightCollapsedRounds.insert(eightCollapsedRounds.end(), ThreadGovernor::kRecalibrateWindows - 3,
                              Window{12.0, 0, false, 4});
  const Trace traces[] = {
      // Timed once, 4 threads looked slower than 3 by chance: timed again, they are kept.
      {"4 cores, one slow window at the full count", 4, 0, then(fourCores, {{10.9, 0, false, 4}})},
      // The same with the second window no faster: three decode as fast, so three it is.
      {"4 cores, a real tie", 4, 0, then(fourCores, {{11.8, 0, false, 3}})},
      // Memory-bound on 15 cores: past 8 threads every count is far slower; no second look.
      {"15 cores, saturated at 8", 15, 0, saturated},
      // Threads that slept through the calibration are timed again once they spin: from 8 up.
      {"15 cores, timed sleeping, then spinning", 15, 0, then(saturated, {{7.8, 0, false, 12}, {7.6, 0, false, 15}})},
      // A quiet start spins from the first window: one round, then the count stays.
      {"15 cores, a quiet start", 15, 0, then(saturated, {{7.8, 0, false, 8}, {7.6, 0, false, 8}, {8.1, 0, false, 8}}),
       true},
      {"2 cores, both help", 2, 0, {{40.0, 0, false, 2}, {22.0, 0, false, 2}, {22.5, 0, false, 2}}},
      // A quiet 8-core machine whose windows at 8 each had one decode slower than the rest:
      // counted without it, 7 is not within the tie of 8 (by the mean it was, and kept).
      {"8 cores, quiet, one slow decode a window",
       8,
       0,
       {{8.655, 0, false, 4, 0, 0, 8.788},
        {6.764, 0, false, 6, 0, 0, 10.397},
        {4.797, 0, false, 8, 0, 0, 4.932},
        {4.605, 0, false, 7, 0, 0, 4.958},
        {4.541, 0, false, 8, 0, 0, 4.629},
        {4.411, 0, false, 8, 0, 0, 4.529},
        {5.544, 0, false, 8, 0, 0, 5.744}},
       true},
      // 7 of 8 within the tie on one window: in the window after the first at 7, 8 is timed
      // once more, faster than 7 there, and becomes the ceiling.
      {"8 cores, quiet, the tie one below the pool",
       8,
       0,
       {{38.786, 0, false, 4, 0, 0, 44.037},
        {24.160, 0, false, 6, 0, 0, 25.652},
        {19.893, 0, false, 8, 0, 0, 20.743},
        {17.086, 0, false, 7, 0, 0, 17.565},
        {16.999, 0, false, 8, 0, 0, 18.305},
        {16.780, 0, false, 7, 0, 0, 18.338},
        {18.076, 0, false, 8, 0, 0, 18.786},
        {17.2, 0, false, 8, 0, 0, 17.6},
        {17.4, 0, false, 8, 0, 0, 17.9}},
       true},
      // Settled at 4 of 5, the fastest in the round; 5 probed at once is no faster, but a few
      // windows later every count decodes faster (another program let go of the memory): 5
      // is probed again against 4's window of now, and kept.
      {"5 cores, quiet, faster after the round",
       5,
       0,
       {{23.1, 0, false, 3},
        {22.9, 0, false, 4},
        {16.5, 0, false, 5},
        {17.4, 0, false, 5},
        {19.3, 0, false, 4},
        {13.4, 0, false, 5},
        {13.6, 0, false, 4},
        {12.7, 0, false, 4},
        {11.8, 0, false, 5},
        {11.0, 0, false, 5}},
       true},
      // The same probe no faster: back to 7, and the next one waits twice as long; one that
      // the host took time from proves nothing and goes back too, and the next waits longer.
      {"8 cores, quiet, probes above the tie that fail",
       8,
       0,
       {{38.8, 0, false, 4},
        {24.2, 0, false, 6},
        {19.9, 0, false, 8},
        {17.1, 0, false, 7},
        {17.0, 0, false, 8},
        {16.8, 0, false, 7},
        {17.0, 0, false, 8},
        {16.9, 0, false, 7},
        {17.0, 0, false, 7},
        {17.0, 0, false, 8},
        {12.0, 0, false, 7, 0, 0.3},
        {17.0, 0, false, 7},
        {17.0, 0, false, 7},
        {17.0, 0, false, 7},
        {17.0, 0, false, 8},
        {16.9, 0, false, 7}},
       true},
      // The full count far slower in the one window the round gave it (a host that took CPU
      // time, its figure not known): timed again all the same, and kept.
      {"4 cores, the full count slowed once",
       4,
       0,
       {{31.5, 0, false, 2},
        {21.4, 0, false, 3},
        {15.2, 0, false, 4},
        {27.7, 0, false, 4},
        {11.0, 0, false, 4},
        {11.2, 0, false, 4}}},
      // A window the host took a third of ends no round: 8 is timed again at once, then
      // refined and kept.
      {"8 cores, the host took time at the full count",
       8,
       0,
       {{22.2, 0, false, 4},
        {18.0, 0, false, 6},
        {14.6, 0, false, 8},
        {38.3, 0, false, 8, 0, 0.33},
        {11.5, 0, false, 7, 0, 0.02},
        {12.5, 0, false, 8},
        {11.6, 0, false, 8}},
       true},
      // The host took time in every window at 4: twice timed again, then taken as it is, and
      // not timed a fourth time.
      {"4 cores, the host took time throughout at the full count",
       4,
       0,
       {{31.5, 0, false, 2},
        {21.4, 0, false, 3},
        {15.2, 0, false, 4},
        {40.0, 0, false, 4, 0, 0.3},
        {38.0, 0, false, 4, 0, 0.3},
        {36.0, 0, false, 3, 0, 0.3},
        {15.0, 0, false, 3}},
       true},
      // Threads asleep at the barriers read their own wakes as steal: no window is timed
      // again for it, only the one look above the chosen count.
      {"4 cores, asleep, steal of its own wakes",
       4,
       0,
       {{31.5, 0, false, 2, 0, 0.75},
        {21.4, 0, false, 3, 0, 0.75},
        {15.2, 0, false, 4, 0, 0.75},
        {40.0, 0, false, 4, 0, 0.75},
        {38.0, 0, false, 3, 0, 0.75}}},
      // A count below the pool read back from an earlier load: the count above it is timed
      // after the first quiet window spinning, as after a round of this governor's own.
      {"known count below the pool, quiet", 8, 7, {{10.0, 0, false, 8}, {9.0, 0, false, 8}}, true},
      // The same after a deep collapse there: the count that collapsed is no ceiling to probe.
      {"known count below the pool, then a deep collapse",
       8,
       7,
       {{60.0, 0, false, 4},
        {12.0, 0, false, 4},
        {12.0, 0, false, 4},
        {12.0, 0, false, 4},
        {12.0, 0, false, 4},
        {12.0, 0, false, 4}},
       true,
       {0, 0, 0, 0, 0, 0, 0, 10.0}},
      // A recalibration times the ceiling's neighbour below and up, not the counts below
      // it (the windows at 1 and 2 of 4 cost the reply more than the round could win). Its
      // first count slower than in the first round: the round goes on up (it ended there).
      {"4 cores, quiet, recalibrated with a slower first count", 4, 0,
       then(fourQuietRounds, {{2.9, 0, false, 3}, {5.0, 0, false, 4}, {3.9, 0, false, 4}}), true},
      // The next round with every count slower than in the first (another program's memory
      // traffic): 7 is slower than 6 was then, yet faster than 6 now, and the round goes on
      // to 8 (it ended at 7, and 7 of 8 were kept).
      {"8 cores, quiet, recalibrated with every count slower", 8, 0,
       then(eightQuietRounds, {{5.0, 0, false, 6}, {11.2, 0, false, 7}, {8.8, 0, false, 8}, {8.0, 0, false, 8}}), true},
      // The round after the collapse times back up while the counts above 4 are still slow:
      // 6 runs far slower than 4 and ends it, and its window from before the collapse does
      // not make 6 the count (it would stay there at 20 ms, too little to read as a collapse).
      {"8 cores, quiet, a round after a deep collapse", 8, 0,
       then(eightCollapsedRounds, {{12.0, 0, false, 3},
                                   {15.0, 0, false, 4},
                                   {12.0, 0, false, 6},
                                   {20.0, 0, false, 5},
                                   {14.0, 0, false, 4},
                                   {12.0, 0, false, 5},
                                   {14.0, 0, false, 4}}),
       true},
      // A later round in which fewer threads have become faster (another program's memory
      // traffic slows the counts above): its floor, 6, is its fastest count, so it times 5
      // too, as a first round would, and settles there (it kept 6, one step a round).
      {"8 cores, quiet, a later round whose floor is its fastest", 8, 0,
       then(eightQuietRounds, {{5.0, 0, false, 6},
                               {4.0, 0, false, 7},
                               {5.0, 0, false, 8},
                               {5.5, 0, false, 5},
                               {3.8, 0, false, 6},
                               {3.9, 0, false, 5}}),
       true},
      // The same where an earlier round timed the count just below the floor (a first round
      // that settled at 6 timed 5 and 7 too): 4, the count below the floor of 5, is timed
      // again on this round's window, and kept.
      {"8 cores, quiet, a later round whose floor is its fastest, the count below timed before", 8, 0,
       then(sixQuietRounds, {{6.0, 0, false, 5},
                             {4.0, 0, false, 6},
                             {5.0, 0, false, 7},
                             {6.0, 0, false, 4},
                             {3.0, 0, false, 4},
                             {3.0, 0, false, 4},
                             {3.1, 0, false, 4}}),
       true},
      // Quiet windows never take a thread away, however much they vary.
      {"known count, quiet and noisy",
       8,
       8,
       {{7.5, 0, false, 8}, {15.0, 0, false, 8}, {8.0, 0.05, false, 8}, {7.4, 0, false, 8}, {9.9, 0, false, 8}}},
      // Two windows that waited: a try of fewer, kept while faster; still waiting, fewer again.
      {"known count, then waiting",
       8,
       8,
       {{8.0, 0.3, false, 8}, {8.0, 0.3, false, 6}, {7.0, 0.3, false, 6}, {7.0, 0.3, false, 4}}},
      // Threads that want more CPUs than there are: fewer tried, never more.
      {"known count, overloaded",
       15,
       14,
       {{216.0, 0.09, true, 14}, {196.0, 0.08, true, 13}, {120.0, 0.1, true, 13}, {110.0, 0.1, true, 12}}},
      // A quiet start whose calibration meets other programs on 3 of the 15 CPUs: down to
      // the 12 that fit, not back to all 15 (where the threads then sleep at every barrier).
      {"15 cores, quiet start, then 3 CPUs busy elsewhere",
       15,
       0,
       {{17.2, 0, false, 8}, {9.2, 0, false, 12}, {8.6, 0, false, 15}, {7.9, 0.01, true, 12, 12}},
       true},
      // A start at the 5 of 8 CPUs left idle, then overloaded: down to the 3 that fit, then
      // climbing back while quiet, and after four quiet windows the threads spin again, with
      // no calibration needed first.
      {"8 cores, start at 5, then overloaded",
       8,
       -5,
       {{34.0, 0.0, true, 5, 3},
        {200.0, 0.1, true, 3, 3},
        {20.0, 0.0, false, 3},
        {20.0, 0.0, false, 4},
        {20.0, 0.0, false, 4},
        {20.0, 0.0, false, 5}}},
      // Overloaded at every count near the full one: the try goes down to where they fit.
      {"known count, overloaded, 9 fit",
       15,
       15,
       {{150.0, 0.05, true, 15, 9}, {148.0, 0.05, true, 9, 9}, {10.0, 0.0, false, 9}}},
      // A try of fewer that is slower goes back at once.
      {"known count, waiting, fewer slower", 8, 8, {{8.0, 0.3, false, 8}, {8.0, 0.3, false, 6}, {9.0, 0.3, false, 8}}},
      // Calibrated at the full count on a quiet machine, then collapsed there with neither a
      // wait nor an overload to show it (15 threads spinning, a few other tasks runnable):
      // down at once to the fastest count that leaves CPUs free, and no climbing back.
      {"15 cores, quiet start, then collapsed at the full count",
       15,
       0,
       {{20.0, 0, false, 8},
        {10.0, 0, false, 12},
        {8.5, 0, false, 15},
        {7.5, 0, false, 14},
        {7.8, 0, false, 15},
        {7.4, 0, false, 15},
        {110.0, 0, false, 8},
        {10.2, 0, false, 8},
        {10.0, 0, false, 8},
        {9.9, 0, false, 8}},
       true},
      // The same count known from an earlier load with its windows: collapsed from the first.
      {"known count with its windows, collapsed at once",
       15,
       15,
       {{120.0, 0.01, false, 8}, {10.1, 0, false, 8}, {9.8, 0, false, 8}},
       true,
       {0, 0, 0, 0, 20.0, 0, 0, 0, 10.0, 0, 0, 0, 8.5, 0, 7.8, 7.5}},
      // The same collapse while the host took time: fewer threads all the same, but 15 stays
      // a count to climb back to.
      {"known count with its windows, collapsed while the host took time",
       15,
       15,
       {{120.0, 0.01, false, 8, 0, 0.4}, {10.1, 0, false, 8}, {9.8, 0, false, 10}},
       true,
       {0, 0, 0, 0, 20.0, 0, 0, 0, 10.0, 0, 0, 0, 8.5, 0, 7.8, 7.5}},
      // Under three times slower for one short window (a burst of other work on 5 CPUs):
      // down, and back up as soon as the count below is no faster than it was.
      {"known count, a shallow collapse",
       5,
       2,
       {{67.2, 0, false, 1}, {46.8, 0, false, 1}, {47.0, 0, false, 2}, {24.0, 0, false, 2}},
       true,
       {0, 46.7, 23.8, 42.4}},
      // Many times slower, but fewer threads are no faster (a long context, say): back, and
      // the count stays.
      {"known count, slower windows that fewer do not mend",
       8,
       8,
       {{13.0, 0, false, 6}, {15.0, 0, false, 8}, {13.2, 0, false, 8}, {13.0, 0, false, 8}},
       true,
       {0, 0, 0, 0, 9.0, 0, 6.0, 0, 5.0}},
  };
  for (const Trace& t : traces) {
    SCOPED_TRACE(t.what);
    ThreadGovernor g(t.max, t.known < 0 ? -t.known : 0);
    if (t.known > 0)
      g.useCalibrated(t.known, t.fastest);
    else
      g.calibrate();
    if (t.quiet || t.known < 0) g.startQuiet();
    bool waited = false;  // a window so far waited: the threads sleep from then on
    for (size_t i = 0; i < t.windows.size(); ++i) {
      const Window& w = t.windows[i];
      double ms = w.ms;
      if (w.slowest > 0) {
        corvelle::engine::DecodeWindow window;
        window.add(0);
        const double others = (ThreadGovernor::kWindow * w.ms - w.slowest) / (ThreadGovernor::kWindow - 1);
        for (int d = 1; d < ThreadGovernor::kWindow; ++d) window.add(int64_t(others * 1e6));
        ASSERT_TRUE(window.add(int64_t(w.slowest * 1e6)));
        ASSERT_NEAR(window.ms(), w.ms, 1e-5);
        ms = window.typicalMs();
      }
      EXPECT_EQ(g.onWindow(ms, w.wait, w.overloaded, w.fits, w.steal), w.next) << "window " << i;
      EXPECT_EQ(g.threads(), w.next) << "window " << i;
      if (t.known < 0 && i + 1 == t.windows.size()) {
        EXPECT_FALSE(g.machineShared()) << "spinning again";
      }
      waited = waited || w.overloaded || w.wait > ThreadGovernor::kContended;
      if (t.quiet) {
        EXPECT_EQ(g.machineShared(), waited) << "window " << i;
      }
    }
  }

  // Made shared by one overloaded window, the threads sleep at every barrier and collapse
  // (5 of 15 CPUs, 4 threads at 140-220 ms a token asleep, 11-17 spinning): they spin for a
  // try at the same count, and, faster so, spin from then on, also through windows that
  // wait; a try that is no faster sleeps again.
  for (const bool faster : {true, false}) {
    SCOPED_TRACE(faster ? "spinning faster" : "spinning no faster");
    ThreadGovernor asleep(5);
    asleep.useCalibrated(5, {0, 0, 24.6, 14.5, 11.3, 12.0});
    asleep.startQuiet();
    EXPECT_EQ(asleep.onWindow(12.5, 0.0, true, 5), 5);
    EXPECT_TRUE(asleep.machineShared());
    EXPECT_EQ(asleep.onWindow(163.0, 0.05), 5);
    EXPECT_FALSE(asleep.machineShared()) << "the try spins";
    EXPECT_EQ(asleep.onWindow(faster ? 15.0 : 170.0, 0.0), 5);
    EXPECT_EQ(asleep.machineShared(), !faster);
    asleep.onWindow(14.0, 0.3);
    EXPECT_EQ(asleep.machineShared(), !faster) << "a window that waited";
  }

  // Windows the host took set no count's fastest window: none to hand on for 4 threads,
  // none a collapse there is measured against.
  ThreadGovernor robbed(4);
  robbed.calibrate();
  robbed.startQuiet();
  for (const double ms : {31.5, 21.4, 15.2}) robbed.onWindow(ms, 0.0);
  for (int i = 0; i < 3; ++i) robbed.onWindow(36.0, 0.0, false, 0, 0.3);
  EXPECT_EQ(robbed.threads(), 3);
  EXPECT_DOUBLE_EQ(robbed.fastestWindows()[4], 0.0);
  EXPECT_DOUBLE_EQ(robbed.fastestWindows()[3], 15.2);

  // A quiet start, then a window that waited: the threads sleep again, and the calibration
  // waits for quiet windows.
  ThreadGovernor g(15);
  g.calibrate();
  g.startQuiet();
  g.onWindow(9.9, 0.3);
  EXPECT_TRUE(g.machineShared());
  EXPECT_FALSE(g.calibrating());
  // A start at the CPUs left idle, below the full count: spinning there, no calibration
  // until quiet windows, and then one round from the count in use, spinning throughout.
  ThreadGovernor busy(15, 14);
  busy.calibrate();
  busy.startQuiet();
  EXPECT_FALSE(busy.machineShared());
  EXPECT_FALSE(busy.calibrating());
  EXPECT_EQ(busy.threads(), 14);
  for (int i = 0; i < 12 && busy.calibrated() == 0; ++i) {
    busy.onWindow(busy.threads() == 8 ? 8.0 : 9.0, 0.0);
    EXPECT_FALSE(busy.machineShared()) << "window " << i;
  }
  EXPECT_GT(busy.calibrated(), 0);
}

// Whatever the figures say (a host that takes everything every window, none at all, a
// figure that went wrong, fits and overloads that change window by window), the count stays
// within the pool, and a calibration on a quiet machine ends: a count is timed again for
// steal only so often.
TEST(ThreadGovernor, StaysWithinThePoolAndEveryCalibrationEnds) {
  struct Figures {
    const char* what;
    double steal;
    bool sleeping;  // the pool sleeps at its barriers (no quiet start)
  };
  const Figures steady[] = {
      {"the host takes everything", 1.0, false},
      {"the host takes everything, asleep", 1.0, true},
      {"a steal figure past one", 7.0, false},
      {"no figure", -1.0, false},
      {"just above the threshold", ThreadGovernor::kStolen + 1e-9, false},
  };
  for (const int max : {1, 2, 3, 5, 8, 15, 64}) {
    for (const Figures& f : steady) {
      SCOPED_TRACE(std::string(f.what) + " at " + std::to_string(max));
      ThreadGovernor g(max);
      g.calibrate();
      if (!f.sleeping) g.startQuiet();
      int windows = 0;
      // counts slower the further from the middle, so each round times several
      for (; windows < 200 && g.calibrated() == 0; ++windows) {
        const int n = g.threads();
        ASSERT_GE(n, 1);
        ASSERT_LE(n, max);
        g.onWindow(10.0 + std::abs(n - (max + 1) / 2) * 3.0, 0.0, false, 0, f.steal);
      }
      EXPECT_GT(g.calibrated(), 0) << "after " << windows << " windows";
      EXPECT_LE(g.calibrated(), max);
      EXPECT_LE(windows, 3 * 8) << "at most 8 counts a round, each at most three times";
    }
  }
  // The kernel's figures between a window's two readings, as the window's steal: ones that
  // went back, stopped, lack the steal column, or name other CPUs of the same number.
  const auto cpu = [](int allowedUpTo, const char* text) {
    return corvelle::engine::parseCpuTicks(text, [allowedUpTo](int n) { return n < allowedUpTo; });
  };
  const struct {
    const char* what;
    corvelle::engine::CpuTicks before, after;
    double steal;
  } readings[] = {
      {"steal went back", cpu(2, "cpu0 100 0 100 0 0 0 0 50\ncpu1 100 0 100 0 0 0 0 0\n"),
       cpu(2, "cpu0 200 0 200 0 0 0 0 10\ncpu1 200 0 200 0 0 0 0 0\n"), 0.0},
      {"busy time went back", cpu(2, "cpu0 300 0 300 0 0 0 0 0\ncpu1 100 0 100 0 0 0 0 0\n"),
       cpu(2, "cpu0 100 0 100 0 0 0 0 9\ncpu1 100 0 100 0 0 0 0 0\n"), 0.0},
      {"stopped", cpu(2, "cpu0 100 0 100 0 0 0 0 9\ncpu1 100 0 100 0 0 0 0 0\n"),
       cpu(2, "cpu0 100 0 100 0 0 0 0 9\ncpu1 100 0 100 0 0 0 0 0\n"), 0.0},
      {"no steal column", cpu(2, "cpu0 100 0 100 5 0 0 0\ncpu1 100 0 100 5\n"),
       cpu(2, "cpu0 200 0 200 5 0 0 0\ncpu1 200 0 200 5\n"), 0.0},
      {"a CPU gone", cpu(3, "cpu0 1 0 1 0 0 0 0 0\ncpu1 1 0 1 0 0 0 0 0\ncpu2 1 0 1 0 0 0 0 0\n"),
       cpu(3, "cpu0 9 0 9 0 0 0 0 9\ncpu2 9 0 9 0 0 0 0 9\n"), 0.0},
  };
  for (const auto& r : readings) {
    const double steal = corvelle::engine::windowSteal(r.before, r.after);
    EXPECT_DOUBLE_EQ(steal, r.steal) << r.what;
  }
  // Random figures of every kind, some nonsense: every answer within the pool.
  std::mt19937 random(63);
  const double ms[] = {0.0, 0.001, 4.0, 9.0, 30.0, 400.0, 1e12};
  const double waits[] = {-1.0, 0.0, 0.05, 0.11, 0.5, 1.0, 3.0};
  const double steals[] = {-1.0, 0.0, 0.04, 0.06, 0.5, 1.0, 2.0};
  for (const int max : {1, 2, 4, 7, 15, 32}) {
    for (int trace = 0; trace < 40; ++trace) {
      SCOPED_TRACE("pool " + std::to_string(max) + ", trace " + std::to_string(trace));
      ThreadGovernor g(max, int(random() % (max + 2)) - 1);
      if (trace % 3 == 0)
        g.useCalibrated(int(random() % (max + 3)) - 1, {0, 9.0, 0, 5.0, 1e300, -4.0});
      else
        g.calibrate();
      if (trace % 2) g.startQuiet();
      for (int w = 0; w < 300; ++w) {
        const bool overloaded = random() % 4 == 0;
        const int fits = int(random() % (max + 4)) - 2;
        const int next = g.onWindow(ms[random() % 7], waits[random() % 7], overloaded, fits, steals[random() % 7]);
        ASSERT_GE(next, 1) << "window " << w;
        ASSERT_LE(next, max) << "window " << w;
        ASSERT_EQ(g.threads(), next);
        ASSERT_GE(g.kept(), 1);
        ASSERT_LE(g.kept(), max);
        ASSERT_LE(g.calibrated(), max);
        ASSERT_GE(g.calibrated(), 0);
        const ThreadGovernor next_ = g.handedOn();
        ASSERT_GE(next_.threads(), 1);
        ASSERT_LE(next_.threads(), max);
      }
    }
  }
  // Mostly quiet traces with a window that waited, was overloaded, lost time to the host
  // or has no figure now and then: past a calibration, a count above the ceiling (a probe)
  // only ever follows a quiet window whose threads spun, and is never handed on.
  const double odd[] = {0.0, -2.0, std::nan("")};
  for (const int max : {1, 2, 3, 5, 8}) {
    for (int trace = 0; trace < 60; ++trace) {
      SCOPED_TRACE("quiet pool " + std::to_string(max) + ", trace " + std::to_string(trace));
      ThreadGovernor g(max);
      if (trace % 2)
        g.useCalibrated(int(random() % (max + 3)) - 1);
      else
        g.calibrate();
      if (trace % 3) g.startQuiet();
      for (int w = 0; w < 400; ++w) {
        const int kind = int(random() % 12);
        const double ms = kind == 0 ? odd[random() % 3] : (g.threads() == max ? 4.0 : 4.5) + double(random() % 3) * 0.2;
        const double wait = kind == 1 ? 0.5 : 0.0;
        const bool overloaded = kind == 2;
        const double steal = kind == 3 ? 0.5 : 0.0;
        const int before = g.threads(), ceiling = g.calibrated();
        const bool spun = !g.machineShared();
        const int next = g.onWindow(ms, wait, overloaded, 0, steal);
        ASSERT_GE(next, 1);
        ASSERT_LE(next, max);
        if (ceiling > 0 && g.calibrated() > 0 && next > g.calibrated() && next > before)
          ASSERT_TRUE(spun && kind > 3) << "a probe after window " << w;
        if (g.calibrated() > 0) ASSERT_LE(g.handedOn().threads(), g.calibrated()) << "window " << w;
      }
    }
  }
  // Other programs come and go (now and then in every window), with bursts and waits: no try
  // of more threads (a probe included) goes past the room they leave in the window it starts.
  for (const int max : {2, 5, 8, 15}) {
    for (int trace = 0; trace < 40; ++trace) {
      SCOPED_TRACE("pool " + std::to_string(max) + " beside others, trace " + std::to_string(trace));
      ThreadGovernor g(max);
      if (trace % 2)
        g.useCalibrated(1 + int(random() % unsigned(max)));
      else
        g.calibrate();
      g.startQuiet();
      int room = max;
      for (int w = 0; w < 1500; ++w) {
        if (trace % 4 == 3)
          room = w % 2 ? max : std::max(1, max - 1);
        else if (random() % 20 == 0)
          room = std::max(1, max - int(random() % 3));
        const int before = g.threads();
        const bool overloaded = corvelle::engine::loadAboveCpus(max - room, before, max);
        const double ms = (60.0 / before + 3.0) * (overloaded ? 10.0 : 1.0) * (random() % 16 == 0 ? 6.0 : 1.0);
        const bool wasCalibrating = g.calibrating();
        const int next = g.onWindow(ms, random() % 25 == 0 ? 0.4 : 0.0, overloaded, room);
        ASSERT_GE(next, 1);
        ASSERT_LE(next, max);
        if (!wasCalibrating && !g.calibrating() && next > before && g.kept() == before) {
          ASSERT_LE(next, room) << "window " << w;
        }
        if (random() % 50 == 0) g = g.handedOn();
      }
    }
  }
}

TEST(ThreadGovernor, AWindowTimedAsleepLowersNoCeiling) {
  // Every thread helps. One overloaded window makes the pool sleep at its barriers; the fourth
  // quiet window after it, in which the threads spin again, was timed asleep and collapsed
  // (34.5 ms a decode where 15 spinning took 5): fewer threads for a try, but the ceiling
  // stays, and the count climbs back.
  const std::map<int, double> spinning = {{8, 8.0}, {10, 6.5}, {12, 5.5}, {15, 5.0}};
  std::vector<double> fastest(16, 0.0);
  for (const auto& [n, ms] : spinning) fastest[size_t(n)] = ms;
  ThreadGovernor g(15);
  g.useCalibrated(15, fastest);
  g.startQuiet();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(g.onWindow(5.0, 0.0), 15);
  ASSERT_EQ(g.onWindow(5.05, 0.0, true), 15);
  ASSERT_TRUE(g.machineShared());
  for (int i = 0; i < ThreadGovernor::kQuietWindows - 1; ++i) ASSERT_EQ(g.onWindow(10.0, 0.0), 15);
  ASSERT_EQ(g.onWindow(34.5, 0.0), 10);  // the fastest known within three quarters of the pool
  ASSERT_FALSE(g.machineShared());
  int windows = 0;
  for (; windows < 3 * ThreadGovernor::kCooldownWindows && g.threads() != 15; ++windows)
    g.onWindow(spinning.at(g.threads()), 0.0);
  EXPECT_EQ(g.threads(), 15) << "after " << windows << " windows";
  g.onWindow(spinning.at(g.threads()), 0.0);
  EXPECT_EQ(g.kept(), 15);
}

TEST(ThreadGovernor, AWindowLeavesOutTheFirstDecodeAtACountAndEndsAFailedTryEarly) {
  using corvelle::engine::DecodeWindow;
  constexpr int64_t ms = 1000000;
  DecodeWindow w;
  // A request's first decode wakes the pool's threads: not timed.
  EXPECT_FALSE(w.timesNext());
  EXPECT_FALSE(w.add(90 * ms));
  for (int i = 1; i < ThreadGovernor::kWindow; ++i) EXPECT_FALSE(w.add(10 * ms));
  EXPECT_TRUE(w.add(18 * ms));
  EXPECT_DOUBLE_EQ(w.ms(), 11.0);
  EXPECT_DOUBLE_EQ(w.slowestMs(), 18.0);
  // The count changed: the next decode again not timed, the window after it as before.
  w.skipNext();
  EXPECT_FALSE(w.startsWindow());
  EXPECT_FALSE(w.add(50 * ms));
  EXPECT_TRUE(w.startsWindow());
  for (int i = 1; i < ThreadGovernor::kWindow; ++i) EXPECT_FALSE(w.add(4 * ms));
  EXPECT_TRUE(w.add(4 * ms));
  EXPECT_DOUBLE_EQ(w.ms(), 4.0);
  // A try's window that is far slower than what it is set against ends after two decodes;
  // one within the limit runs its eight.
  ThreadGovernor g(8);
  g.useCalibrated(8);
  g.onWindow(8.0, 0.3);
  g.onWindow(8.0, 0.3);  // two windows that waited: a try of fewer threads
  ASSERT_LT(g.threads(), 8);
  EXPECT_DOUBLE_EQ(g.windowLimitMs(), 8.0 * ThreadGovernor::kGiveUp);
  DecodeWindow tried;
  tried.add(1 * ms);  // the first at the new count: not timed
  EXPECT_FALSE(tried.add(20 * ms, g.windowLimitMs()));
  EXPECT_TRUE(tried.add(20 * ms, g.windowLimitMs()));
  EXPECT_EQ(tried.decodes(), ThreadGovernor::kEarlyDecodes);
  EXPECT_EQ(g.onWindow(tried.ms(), 0.3), 8) << "slower: back at once";
  // No try running: only a window that collapsed against the fastest at its count ends early.
  EXPECT_DOUBLE_EQ(g.windowLimitMs(), 8.0 * ThreadGovernor::kCollapse);
  EXPECT_DOUBLE_EQ(ThreadGovernor(8).windowLimitMs(), 0.0) << "nothing timed yet";
  DecodeWindow close;
  close.add(1 * ms);
  for (int i = 1; i < ThreadGovernor::kWindow; ++i) EXPECT_FALSE(close.add(11 * ms, 12.0));
  EXPECT_TRUE(close.add(11 * ms, 12.0));
  EXPECT_EQ(close.decodes(), ThreadGovernor::kWindow);

  // A request that ends inside a window: the next one starts a window of its own.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.add(30 * ms));
  w.restart();
  EXPECT_FALSE(w.add(50 * ms));
  for (int i = 1; i < ThreadGovernor::kWindow; ++i) EXPECT_FALSE(w.add(6 * ms));
  EXPECT_TRUE(w.add(6 * ms));
  EXPECT_DOUBLE_EQ(w.ms(), 6.0);
}

// The figure a window gives the governor leaves out its slowest decode, so that one decode
// slowed by chance does not decide a calibration; a collapse, every decode slow, still shows.
TEST(ThreadGovernor, AWindowsFigureLeavesOutItsSlowestDecode) {
  using corvelle::engine::DecodeWindow;
  const struct {
    const char* what;
    std::vector<double> decodes;  // ms, after the untimed first
    double limitMs;
    double mean, typical;
  } cases[] = {
      {"one decode twice the others", {10, 10, 10, 20, 10, 10, 10, 10}, 0, 11.25, 10.0},
      {"all alike", {4, 4, 4, 4, 4, 4, 4, 4}, 0, 4.0, 4.0},
      {"collapsed: every decode slow", {100, 120, 100, 100, 100, 100, 100, 100}, 0, 102.5, 100.0},
      {"judged after two decodes: their mean", {20, 30}, 12.0, 25.0, 25.0},
      // one decode fifteen times the others early in the window ends nothing (judged on the
      // mean of two, it read as a deep collapse)
      {"one huge decode second", {4, 60, 4, 4, 4, 4, 4, 4}, 10.0, 11.0, 4.0},
      {"one huge decode first", {60, 4, 4, 4, 4, 4, 4, 4}, 10.0, 11.0, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeWindow w;
    w.add(1000000);
    bool full = false;
    for (const double ms : c.decodes) full = w.add(int64_t(ms * 1e6), c.limitMs);
    ASSERT_TRUE(full);
    EXPECT_EQ(w.decodes(), int(c.decodes.size()));
    EXPECT_NEAR(w.ms(), c.mean, 1e-9);
    EXPECT_NEAR(w.typicalMs(), c.typical, 1e-9);
  }
}

// Decodes fed as the decode watch feeds them: each full window's figure to the governor,
// the first decode at a new count left out.
struct DecodeFeed {
  ThreadGovernor& g;
  corvelle::engine::DecodeWindow window;
  void decode(double ms, double wait = 0.0) {
    if (!window.add(int64_t(ms * 1e6), g.windowLimitMs())) return;
    const int before = g.threads();
    if (g.onWindow(window.typicalMs(), wait) != before) window.skipNext();
  }
};

// A hiccup of one decode on a quiet machine spinning at the full count: no try of fewer
// threads, and above all no ceiling lowered for the rest of the run.
TEST(ThreadGovernor, OneSlowDecodeLowersNoCeiling) {
  for (const double hiccup : {30.0, 60.0, 400.0}) {
    SCOPED_TRACE(hiccup);
    std::vector<double> fastest(9, 0.0);
    fastest[4] = 6.0;
    fastest[6] = 5.0;
    fastest[8] = 4.0;
    ThreadGovernor g(8);
    g.useCalibrated(8, fastest);
    g.startQuiet();
    DecodeFeed feed{g};
    const auto ms = [&g] { return g.threads() == 8 ? 4.0 : g.threads() >= 6 ? 5.0 : 6.0; };
    feed.decode(ms());  // not timed
    feed.decode(ms());
    feed.decode(hiccup);
    for (int i = 0; i < 20 * ThreadGovernor::kWindow; ++i) {
      feed.decode(ms());
      ASSERT_EQ(g.threads(), 8) << "decode " << i;
    }
    EXPECT_EQ(g.calibrated(), 8);
  }
}

// A probe above a ceiling below the pool sets a window of spinning threads against one of
// spinning threads, with a figure; requests too short to finish it do not run it each time.
TEST(ThreadGovernor, AProbeIsSetAgainstASpinningWindowAndCutsShortCountAsFailures) {
  const struct {
    const char* what;
    std::vector<std::pair<double, double>> windows;  // ms, wait share, at the ceiling of 7
  } due[] = {
      // a window that waited makes the threads sleep; the fourth quiet one after it makes
      // them spin again: its 20 ms are no figure for 7 spinning
      {"the window before was asleep", {{10, 0.5}, {20, 0}, {20, 0}, {20, 0}, {20, 0}}},
      {"no figure", {{0, 0}}},
      {"a figure below zero", {{-1, 0}}},
      {"not a number", {{std::nan(""), 0}}},
  };
  for (const auto& c : due) {
    SCOPED_TRACE(c.what);
    ThreadGovernor g(8);
    g.useCalibrated(7);
    g.startQuiet();
    for (const auto& [ms, wait] : c.windows) EXPECT_EQ(g.onWindow(ms, wait), 7);
    EXPECT_FALSE(g.machineShared());
    // the next window spinning, with a figure, is the probe's baseline; 8 no faster
    EXPECT_EQ(g.onWindow(10.0, 0.0), 8);
    EXPECT_EQ(g.onWindow(10.5, 0.0), 7);
    EXPECT_EQ(g.calibrated(), 7);
  }

  // Requests of one window and part of another: the probe owed after a cut runs once, cut
  // again it waits as a failed one would, and the ceiling stays.
  ThreadGovernor g(8);
  g.useCalibrated(7);
  g.startQuiet();
  int probing = 0;
  const int requests = 40;
  for (int request = 0; request < requests; ++request) {
    DecodeFeed feed{g};
    bool above = false;
    for (int d = 0; d < 2 * ThreadGovernor::kWindow; ++d) {
      above = above || g.threads() > 7;
      feed.decode(g.threads() == 8 ? 11.0 : 10.0);
    }
    probing += above;
    g = g.handedOn();
    ASSERT_EQ(g.threads(), 7);
  }
  EXPECT_EQ(g.calibrated(), 7);
  EXPECT_LE(probing, requests / 4) << "a probe no request finishes is not run in every request";

  // Over a long quiet reply, probes of a count that is never faster wait twice as long each
  // time, up to 256 windows: the longest wait between two is that, not less and not more.
  for (const int max : {4, 8, 15}) {
    SCOPED_TRACE(max);
    ThreadGovernor reply(max);
    reply.useCalibrated(max - 1);
    reply.startQuiet();
    int last = -1, longest = 0;
    for (int w = 0; w < 12000; ++w) {
      const int n = reply.threads();
      if (n == max && !reply.calibrating()) {
        if (last >= 0) longest = std::max(longest, w - last - 1);
        last = w;
      }
      reply.onWindow(n == max ? 11.0 : 10.0 * (max - 1) / n, 0.0);
    }
    EXPECT_EQ(longest, 256);
  }
}

TEST(ThreadGovernor, LoadAboveTheCpusCountsOtherProgramsAndThePoolsThreads) {
  using corvelle::engine::CpuTicks;
  using corvelle::engine::loadAboveCpus;
  using corvelle::engine::othersBusyCpus;
  // 4 CPUs over 100 ticks each: 250 busy, 150 idle, of which this process used 1.5 CPUs.
  const CpuTicks before{1000, 1000, 4}, after{1250, 1150, 4};
  EXPECT_NEAR(othersBusyCpus(before, after, 1.5), 1.0, 1e-9);
  EXPECT_NEAR(othersBusyCpus(before, after, 3.0), 0.0, 1e-9) << "never below none";
  // The same with 100 of the busy ticks taken by the host (one CPU): no other program's.
  const CpuTicks stolen{1250, 1150, 4, 100};
  EXPECT_NEAR(othersBusyCpus(before, stolen, 1.5), 0.0, 1e-9);
  EXPECT_NEAR(othersBusyCpus(before, stolen, 0.5), 1.0, 1e-9);
  EXPECT_FALSE(loadAboveCpus(othersBusyCpus(before, stolen, 1.5), 4, 4)) << "the host's steal is no overload";
  EXPECT_LT(othersBusyCpus(before, CpuTicks{1250, 1150, 3}, 1.0), 0) << "CPUs changed between readings";
  struct Case {
    double others;
    int threads, cpus;
    bool above;
  };
  const Case cases[] = {
      {0.0, 15, 15, false}, {0.4, 15, 15, false}, {0.6, 15, 15, true}, {7.0, 8, 15, false},
      {7.6, 8, 15, true},   {-1, 8, 15, false},   {3.0, 1, 2, true},   {0.0, 4, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loadAboveCpus(c.others, c.threads, c.cpus), c.above) << c.others << " " << c.threads << "/" << c.cpus;
}

TEST(ThreadGovernor, StartsAtTheCpusOtherProgramsLeaveIdle) {
  // Two readings of /proc/stat (user nice system idle iowait irq softirq steal ...), of
  // which the process may use CPUs 0-3: 0 and 1 busy throughout, 2 and 3 idle apart from
  // a little system time and a disk wait. CPUs 4-7 (not the process's) are left out.
  const char* before =
      "cpu  900 0 900 900 0 0 0 0 0 0\n"
      "cpu0 100 0 100 100 0 0 0 0 0 0\n"
      "cpu1 100 0 100 100 0 0 0 0 0 0\n"
      "cpu2 100 0 100 100 0 0 0 0 0 0\n"
      "cpu3 100 0 100 100 0 0 0 0 0 0\n"
      "cpu4 100 0 100 100 0 0 0 0 0 0\n"
      "intr 1 2 3\n";
  const char* after =
      "cpu  999 0 999 999 0 0 0 0 0 0\n"
      "cpu0 110 0 100 100 0 0 0 0 0 0\n"
      "cpu1 105 0 105 100 0 0 0 0 0 0\n"
      "cpu2 100 0 101 108 1 0 0 0 0 0\n"
      "cpu3 100 0 100 110 0 0 0 0 0 0\n"
      "cpu4 100 0 100 110 0 0 0 0 0 0\n";
  const auto firstFour = [](int cpu) { return cpu < 4; };
  const auto a = corvelle::engine::parseCpuTicks(before, firstFour);
  const auto b = corvelle::engine::parseCpuTicks(after, firstFour);
  EXPECT_EQ(a.cpus, 4);
  EXPECT_EQ(b.busy - a.busy, 21u);
  EXPECT_EQ(b.idle - a.idle, 19u);
  EXPECT_NEAR(corvelle::engine::idleCpus(a, b), 4 * 19.0 / 40.0, 1e-9);
  // The host's share of the busy time (steal, the eighth field, inside busy too).
  const auto firstTwo = [](int cpu) { return cpu < 2; };
  const auto stolen =
      corvelle::engine::parseCpuTicks("cpu0 110 0 100 100 0 0 0 30\ncpu1 100 0 100 100 0 0 0 0\n", firstTwo);
  const auto unstolen = corvelle::engine::parseCpuTicks(before, firstTwo);
  EXPECT_EQ(stolen.steal, 30u);
  EXPECT_NEAR(corvelle::engine::stealShare(unstolen, stolen), 30.0 / 40.0, 1e-9);
  EXPECT_EQ(corvelle::engine::stealShare(unstolen, unstolen), -1) << "no busy time between the readings";
  EXPECT_EQ(corvelle::engine::stealShare(a, stolen), -1) << "CPUs changed between readings";
  // A governor's window: steal of fewer than three ticks is the kernel's rounding.
  EXPECT_NEAR(corvelle::engine::windowSteal(unstolen, stolen), 30.0 / 40.0, 1e-9);
  const auto twoTicks =
      corvelle::engine::parseCpuTicks("cpu0 100 0 100 100 0 0 0 2\ncpu1 100 0 100 100 0 0 0 0\n", firstTwo);
  const auto threeTicks =
      corvelle::engine::parseCpuTicks("cpu0 100 0 100 100 0 0 0 3\ncpu1 100 0 100 100 0 0 0 0\n", firstTwo);
  EXPECT_EQ(corvelle::engine::windowSteal(unstolen, twoTicks), 0.0);
  EXPECT_NEAR(corvelle::engine::windowSteal(unstolen, threeTicks), 1.0, 1e-9) << "all 3 busy ticks the host's";
  EXPECT_EQ(corvelle::engine::windowSteal(a, stolen), 0.0) << "no figures";
  // No figures: nothing read, a CPU gone between the readings, counters that went back.
  EXPECT_EQ(corvelle::engine::idleCpus({}, {}), -1);
  EXPECT_EQ(corvelle::engine::idleCpus(a, corvelle::engine::parseCpuTicks(after, [](int cpu) { return cpu < 3; })), -1);
  EXPECT_EQ(corvelle::engine::idleCpus(b, a), -1);
  EXPECT_EQ(corvelle::engine::idleCpus(a, a), -1);
  // Lines as other kernels write them, every CPU allowed: the all-CPU line (its user time
  // small, as just after boot) is no CPU; four columns are enough, three are not, more
  // are ignored.
  const auto other = corvelle::engine::parseCpuTicks(
      "cpu  3 0 3 900 0 0 0 0 0 0\n"
      "cpu0 1 0 1 400 0 0 0 0 0 0\n"
      "cpu1 1 1 1 100\n"
      "cpu2 5 5 5\n"
      "cpu3 2 0 2 500 7 1 1 1 9 9 9 9\n"
      "cpuX 1 2 3 4 5\n",
      [](int) { return true; });
  EXPECT_EQ(other.cpus, 3);
  EXPECT_EQ(other.busy, 12u);
  EXPECT_EQ(other.idle, 1007u);

  struct Case {
    int maxThreads;
    double idle;
    int start;
  };
  const Case cases[] = {
      {4, 4.0, 4},   // quiet: every thread
      {4, 3.6, 4},   // a little other work still leaves every thread
      {4, 3.4, 3},   //
      {4, 1.6, 2},   // two cores busy
      {4, 0.0, 1},   // every core busy: one thread
      {8, 16.0, 8},  // hyper-threads idle too
      {8, -1, 8},    // the kernel does not say: the default
      {0, 0.0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(corvelle::engine::startingThreads(c.maxThreads, c.idle), c.start) << c.maxThreads << " " << c.idle;

  // This machine: a figure within the CPUs the process may use, or none.
  const double here = corvelle::engine::sampleIdleCpus(std::chrono::milliseconds(30));
  if (here >= 0) {
    EXPECT_LE(here, corvelle::engine::thisMachine().usable + 1e-9);
  }
}

TEST(ThreadGovernor, ReadsThisThreadsRunQueueWait) {
  corvelle::engine::RunQueueWait wait;
  const int64_t first = wait.nanoseconds();
  if (first < 0) GTEST_SKIP() << "the kernel gives no scheduler figures here";
  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + i;
  EXPECT_GE(wait.nanoseconds(), first);

  // Used from another thread (a session's calls may move between threads), it gives no
  // figure for the first call rather than the other thread's, and that thread's after it.
  int64_t onOther[2] = {0, -1};
  std::thread other([&] {
    onOther[0] = wait.nanoseconds();
    onOther[1] = wait.nanoseconds();
  });
  other.join();
  EXPECT_EQ(onOther[0], -1);
  EXPECT_GE(onOther[1], 0);
  EXPECT_EQ(wait.nanoseconds(), -1) << "back on this thread: read anew";
  EXPECT_GE(wait.nanoseconds(), first);

  // Made on a thread that has ended, read on a later one, which often gets the same id.
  std::unique_ptr<corvelle::engine::RunQueueWait> orphan;
  std::thread([&] { orphan = std::make_unique<corvelle::engine::RunQueueWait>(); }).join();
  int64_t later[2] = {0, -1};
  std::thread([&] {
    later[0] = orphan->nanoseconds();
    later[1] = orphan->nanoseconds();
  }).join();
  EXPECT_EQ(later[0], -1);
  EXPECT_GE(later[1], 0) << "reads the later thread's figures";
}

// The counts calibrations chose, kept across restarts: what one run keeps, the next reads
// (a fresh ThreadCalibrations over the same file, as after a restart); a changed model file
// or another pool count reads nothing; the file is replaced whole, never left half-written.
TEST(ThreadCalibrationFile, ACountKeptIsReadAfterARestartForTheSameFileOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("thread_counts_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string model = (dir / "m.gguf").string(), file = (dir / "thread-counts.tsv").string();
  std::ofstream(model) << "weights";
  const std::vector<double> fastest = {0, 20.0, 0, 0, 12.5, 0, 0, 0, 9.75};
  {
    corvelle::engine::ThreadCalibrations run;
    run.setFile(file);
    EXPECT_EQ(run.find(model, 8, nullptr), 0);
    EXPECT_TRUE(run.keep(model, 8, 4, fastest));
    EXPECT_FALSE(run.keep(model, 8, 9, fastest)) << "more than the pool";
  }
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "temporary file left";
  corvelle::engine::ThreadCalibrations after;
  after.setFile(file);
  std::vector<double> read;
  EXPECT_EQ(after.find(model, 8, &read), 4);
  ASSERT_EQ(read.size(), fastest.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_NEAR(read[i], fastest[i], 1e-9) << "count " << i;
  EXPECT_EQ(after.find(model, 4, nullptr), 0) << "another pool count";
  // Only a changed count rewrites the file.
  const auto written = fs::last_write_time(file);
  EXPECT_TRUE(after.keep(model, 8, 4, fastest));
  EXPECT_EQ(fs::last_write_time(file), written);
  std::ofstream(model, std::ios::app) << "more";
  corvelle::engine::ThreadCalibrations changed;
  changed.setFile(file);
  EXPECT_EQ(changed.find(model, 8, nullptr), 0) << "the model file changed";
  EXPECT_TRUE(changed.keep(model, 8, 4, fastest));
  // A folder that cannot hold the file: false, the count kept for this run.
  corvelle::engine::ThreadCalibrations nowhere;
  nowhere.setFile((dir / "missing" / "thread-counts.tsv").string());
  EXPECT_FALSE(nowhere.keep(model, 8, 3, fastest));
  EXPECT_EQ(nowhere.find(model, 8, nullptr), 3);
  // Model paths with a tab or bytes that are not UTF-8 are kept like any other; one with a
  // line break cannot be held on a line and is kept for this run only.
  for (const std::string name : {"a\tb.gguf", "\xff\xfe.gguf", "a\nb.gguf"}) {
    SCOPED_TRACE(name);
    const std::string odd = (dir / name).string();
    std::ofstream(odd) << "weights";
    const bool storable = name.find('\n') == std::string::npos;
    corvelle::engine::ThreadCalibrations first;
    first.setFile(file);
    EXPECT_EQ(first.keep(odd, 8, 5, fastest), storable);
    corvelle::engine::ThreadCalibrations next;
    next.setFile(file);
    EXPECT_EQ(next.find(odd, 8, nullptr), storable ? 5 : 0);
    EXPECT_EQ(next.find(model, 8, nullptr), 4) << "the other entries stay";
  }
  // Counts the file names for a pool that it cannot be: above the pool, or none.
  const std::string key = corvelle::engine::calibrationIdentity(model, 8);
  for (const std::string count : {"9", "0", "1025"}) {
    std::ofstream(file) << corvelle::engine::ThreadCalibrationFile::kHeader << "\n" << key << "\t" << count << "\t5\n";
    corvelle::engine::ThreadCalibrations read;
    read.setFile(file);
    EXPECT_EQ(read.find(model, 8, nullptr), 0) << count;
  }
  fs::remove_all(dir);
}

// The prism engine keeps its sessions' counts in the same file, under keys of its own: two
// processes, one of each engine, writing in turn keep each other's entries, and after a
// restart each reads its own count for the same model and pool.
TEST(ThreadCalibrationFile, PrismCountsShareTheFileAndSurviveARestart) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("thread_counts_prism_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string model = (dir / "m.gguf").string(), file = (dir / "thread-counts.tsv").string();
  std::ofstream(model) << "weights";
  {
    corvelle::engine::ThreadCalibrations tamselRun, prismRun("prism");
    tamselRun.setFile(file);
    prismRun.setFile(file);
    EXPECT_EQ(tamselRun.find(model, 8, nullptr), 0);
    EXPECT_EQ(prismRun.find(model, 8, nullptr), 0);
    EXPECT_TRUE(tamselRun.keep(model, 8, 4, {0, 20.0, 0, 0, 11.0}));
    EXPECT_TRUE(prismRun.keep(model, 8, 6, {0, 9.0, 0, 0, 0, 0, 5.5}));
    EXPECT_TRUE(tamselRun.keep(model, 8, 5, {0, 20.0, 0, 0, 11.0, 10.5}));
  }
  corvelle::engine::ThreadCalibrations tamselAfter, prismAfter("prism");
  tamselAfter.setFile(file);
  prismAfter.setFile(file);
  std::vector<double> fastest;
  EXPECT_EQ(prismAfter.find(model, 8, &fastest), 6);
  ASSERT_EQ(fastest.size(), 7u);
  EXPECT_DOUBLE_EQ(fastest[6], 5.5);
  EXPECT_EQ(tamselAfter.find(model, 8, nullptr), 5);
  EXPECT_EQ(prismAfter.find(model, 4, nullptr), 0) << "another pool count";
  fs::remove_all(dir);
}

// Two engine libraries in one process (each with its own lock) and another process keep
// counts in the same file at the same moments: every entry any of them kept is there
// afterwards, none lost to another's write, and no write failed for another's.
TEST(ThreadCalibrationFile, WritersAtOnceKeepEachOthersEntries) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("thread_counts_race_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "thread-counts.tsv").string();
  constexpr int kModels = 8, kRounds = 4;
  const auto model = [&](int writer, int i) {
    const std::string path = (dir / ("w" + std::to_string(writer) + "-" + std::to_string(i) + ".gguf")).string();
    if (!fs::exists(path)) std::ofstream(path) << "weights";
    return path;
  };
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < kModels; ++i) model(w, i);
  // Each writer changes each of its models' counts every round (2, 3, 2, ...), so each
  // keep writes the file; the last round leaves the count at lastCount.
  const auto lastCount = 2 + (kRounds - 1) % 2;
  const auto writeAll = [&](corvelle::engine::ThreadCalibrations& c, int writer) {
    int failed = 0;
    for (int round = 0; round < kRounds; ++round)
      for (int i = 0; i < kModels; ++i)
        if (!c.keep(model(writer, i), 8, 2 + round % 2, {0, 20.0, 11.0, 9.0})) ++failed;
    return failed;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    corvelle::engine::ThreadCalibrations other;
    other.setFile(file);
    ::_exit(writeAll(other, 2) == 0 ? 0 : 1);
  }
  corvelle::engine::ThreadCalibrations tamselSide, prismSide("prism");
  tamselSide.setFile(file);
  prismSide.setFile(file);
  int failed[2] = {0, 0};
  std::thread prism([&] { failed[1] = writeAll(prismSide, 1); });
  failed[0] = writeAll(tamselSide, 0);
  prism.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write of the other process failed";
  EXPECT_EQ(failed[0], 0);
  EXPECT_EQ(failed[1], 0);
  for (int w = 0; w < 3; ++w) {
    corvelle::engine::ThreadCalibrations after(w == 1 ? "prism" : "");
    after.setFile(file);
    for (int i = 0; i < kModels; ++i)
      EXPECT_EQ(after.find(model(w, i), 8, nullptr), lastCount) << "writer " << w << ", model " << i;
  }
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "temporary file left";
  fs::remove_all(dir);
}

// What stands where the file should be is outside input: a directory stays as it is (the
// count kept for this run), a link to a file elsewhere is replaced and that file left whole.
TEST(ThreadCalibrationFile, WhatStandsAtThePathIsNotWrittenThrough) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("thread_counts_paths_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string model = (dir / "m.gguf").string(), file = (dir / "thread-counts.tsv").string();
  const std::string elsewhere = (dir / "elsewhere.txt").string();
  std::ofstream(model) << "weights";
  std::ofstream(elsewhere) << "someone else's";
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "a directory" : "a link");
    fs::remove_all(file);
    if (directory)
      fs::create_directories(fs::path(file) / "inside");
    else
      fs::create_symlink(elsewhere, file);
    corvelle::engine::ThreadCalibrations run;
    run.setFile(file);
    EXPECT_EQ(run.find(model, 8, nullptr), 0);
    EXPECT_EQ(run.keep(model, 8, 4, {0, 9.0}), !directory);
    EXPECT_EQ(run.find(model, 8, nullptr), 4) << "kept for this run";
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
    EXPECT_EQ(fs::is_directory(fs::path(file) / "inside"), directory);
    if (directory) continue;
    EXPECT_FALSE(fs::is_symlink(file));
    corvelle::engine::ThreadCalibrations after;
    after.setFile(file);
    EXPECT_EQ(after.find(model, 8, nullptr), 4);
  }
  // A pipe with no writer in its place: read as no file, at once (in a child process, so
  // that a read that waits for ever ends with the child).
  fs::remove_all(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);
    corvelle::engine::ThreadCalibrations run;
    run.setFile(file);
    ::_exit(run.find(model, 8, nullptr) == 0 && run.keep(model, 8, 4, {0, 9.0}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pipe held the read, or the write failed";
  EXPECT_TRUE(fs::is_regular_file(file)) << "the pipe is replaced by the file";
  fs::remove_all(dir);
}

// The file is outside input: every line is read within bounds, and one that is not is left
// out while the others stay.
TEST(ThreadCalibrationFile, DamagedLinesAreLeftOut) {
  using File = corvelle::engine::ThreadCalibrationFile;
  const std::string head = std::string(File::kHeader) + "\n";
  const struct {
    const char* what;
    std::string text;
    int chosen;  // of the key "k", 0 for none
  } cases[] = {
      {"good", head + "k\t4\t20,10,0,7.5\n", 4},
      {"a key holding tabs", head + "a\tb\t4\t7.5\n", 0},
      {"no header", "k\t4\t7.5\n", 0},
      {"another header", "corvelle-threads 2\nk\t4\t7.5\n", 0},
      {"count 0", head + "k\t0\t7.5\n", 0},
      {"count past the most threads", head + "k\t1025\t7.5\n", 0},
      {"count not a number", head + "k\t4x\t7.5\n", 0},
      {"negative time", head + "k\t4\t-1\n", 0},
      {"time not finite", head + "k\t4\tnan\n", 0},
      {"time too large", head + "k\t4\t1e300\n", 0},
      {"no times", head + "k\t4\t\n", 0},
      {"an empty time", head + "k\t4\t1,,2\n", 0},
      {"one field short", head + "k\t4\n", 0},
      {"too many times",
       head + "k\t4\t" +
           [] {
             std::string t = "1";
             for (int i = 0; i < File::kMaxThreads; ++i) t += ",1";
             return t;
           }() +
           "\n",
       0},
      {"a bad line, then a good one", head + "k\tx\t1\nk\t3\t9\n", 3},
      {"the later of two", head + "k\t2\t9\nk\t3\t9\n", 3},
      {"too large a file", head + "k\t4\t7.5\n" + std::string(File::kMaxBytes, '#'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const File::Entries entries = File::parse(c.text);
    const corvelle::engine::KeptThreads* kept = File::find(entries, "k");
    EXPECT_EQ(kept ? kept->chosen : 0, c.chosen);
  }
  EXPECT_EQ(File::find(File::parse(head + "a\tb\t4\t7.5\n"), "a\tb")->chosen, 4);
  // What format writes, parse reads; keys that cannot be held on a line are not written.
  File::Entries many;
  for (int i = 0; i < int(File::kMaxEntries) + 5; ++i) File::put(many, "m" + std::to_string(i), {2, {0, 5.0, 4.0}});
  const File::Entries back = File::parse(File::format(many));
  EXPECT_EQ(back.size(), File::kMaxEntries);
  EXPECT_EQ(File::find(back, "m4"), nullptr) << "the oldest went first";
  ASSERT_NE(File::find(back, "m5"), nullptr);
  EXPECT_EQ(File::find(back, "m5")->fastest, (std::vector<double>{0, 5.0, 4.0}));
  const File::Entries unsafe = {{"bad\nkey", {2, {0, 5.0}}}, {"ok", {2, {0, 5.0}}}};
  EXPECT_EQ(File::parse(File::format(unsafe)).size(), 1u);
  // Entries of long paths (and big pools) as many as the file may hold add up to more than
  // it may be: the newest that fit are written, and read back.
  File::Entries long_;
  std::vector<double> wide(File::kMaxThreads + 1, 12.5);
  for (int i = 0; i < int(File::kMaxEntries); ++i)
    File::put(long_, std::string(3000, 'p') + std::to_string(i), {2, i % 2 ? wide : std::vector<double>{0, 5.0}});
  const std::string text = File::format(long_);
  EXPECT_LE(text.size(), File::kMaxBytes);
  const File::Entries longBack = File::parse(text);
  EXPECT_GT(longBack.size(), 10u);
  EXPECT_NE(File::find(longBack, std::string(3000, 'p') + std::to_string(File::kMaxEntries - 1)), nullptr)
      << "the newest stays";
}

}  // namespace

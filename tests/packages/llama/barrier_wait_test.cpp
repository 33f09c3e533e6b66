// The rules a pool thread follows at a barrier, on a fake clock: each case is a run of
// polls (time, arrival count) and the poll at which the waiter should sleep.

#include "barrier_wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int64_t us = 1000;

struct Poll {
  int64_t at;
  unsigned seen;
};

struct WaitCase {
  const char* name;
  int64_t typicalSpan;
  int64_t typicalWake;
  std::vector<Poll> polls;  // the first one begins the wait
  int sleepsAt;             // index of the poll that answers "sleep", -1 for none
};

// Polls every `step` from `from` up to `to`, the count standing at `seen`.
std::vector<Poll> still(int64_t from, int64_t step, int64_t to, unsigned seen) {
  std::vector<Poll> out;
  for (int64_t t = from; t <= to; t += step) out.push_back({t, seen});
  return out;
}

// The index of the first poll past `at`.
int firstAfter(const std::vector<Poll>& polls, int64_t at) {
  for (size_t i = 0; i < polls.size(); ++i)
    if (polls[i].at > at) return int(i);
  return -1;
}

TEST(BarrierWait, SpinsWhileArrivalsComeAndSleepsWhenTheyStop) {
  const std::vector<Poll> tenMs = still(0, 100 * us, 10000 * us, 3);
  static_assert(CORVELLE_BARRIER_CAP_NS < 10000 * us, "the polls outlast the cap");
  const std::vector<WaitCase> cases = {
      // 14 threads on idle cores: arrivals every 20 us over 260 us, each within the
      // limit of a 30 us typical span (120 us): no sleep, however long the whole wait.
      {"arrivals spread over many spans",
       30 * us,
       0,
       {{0, 1},
        {20 * us, 2},
        {40 * us, 3},
        {60 * us, 4},
        {80 * us, 5},
        {100 * us, 6},
        {120 * us, 7},
        {140 * us, 8},
        {160 * us, 9},
        {180 * us, 10},
        {200 * us, 11},
        {220 * us, 12},
        {240 * us, 13}},
       -1},
      // The last thread is set aside by the scheduler: the count stands still; the
      // waiter sleeps once it has for longer than four typical spans.
      {"a descheduled thread",
       30 * us,
       0,
       {{0, 10}, {5 * us, 11}, {60 * us, 11}, {110 * us, 11}, {124 * us, 11}, {126 * us, 11}},
       5},
      // A barrier that takes long on idle cores (one thread runs a long node) teaches
      // a long span: the waiter spins through it.
      {"a long typical span", 200 * us, 0, tenMs, firstAfter(tenMs, 800 * us)},
      // Never shorter than a sleep and a wake-up cost on idle cores, never longer than
      // the cap.
      {"a tiny span still spins as long as a wake-up costs",
       1 * us,
       0,
       {{0, 3}, {20 * us, 3}, {39 * us, 3}, {41 * us, 3}},
       3},
      {"a huge span is capped", 10000 * us, 0, tenMs, firstAfter(tenMs, CORVELLE_BARRIER_CAP_NS)},
      // A busy machine: a sleeper waits for a core long after its wake call. Sleeping
      // sooner than two such wake-ups would give up the core for longer than the spin.
      {"wake-ups that take long", 30 * us, 500 * us, tenMs, firstAfter(tenMs, 1000 * us)},
      {"wake-ups beyond the cap", 30 * us, 5000 * us, tenMs, firstAfter(tenMs, CORVELLE_BARRIER_CAP_NS)},
      // The waiter's own clock jumps between two polls: it was descheduled itself and
      // has only now got its core back, so its window starts again from there.
      {"the waiter itself was descheduled",
       30 * us,
       0,
       {{0, 3}, {10 * us, 4}, {3000 * us, 4}, {3100 * us, 4}, {3119 * us, 4}, {3121 * us, 4}},
       5},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    corvelle_barrier_waiter w;
    corvelle_barrier_wait_begin(&w, c.polls[0].at, c.polls[0].seen,
                                corvelle_barrier_limit_ns(c.typicalSpan, c.typicalWake));
    int slept = -1;
    for (size_t i = 1; i < c.polls.size() && slept < 0; ++i) {
      if (corvelle_barrier_wait_poll(&w, c.polls[i].at, c.polls[i].seen)) slept = int(i);
    }
    EXPECT_EQ(slept, c.sleepsAt);
  }
}

TEST(BarrierWait, OnCoresOfItsOwnAWaiterSpinsHoweverLongTheCountStandsStill) {
  // A thread the host (or the scheduler) set aside for 10 ms: on a shared machine the
  // waiter sleeps after what a sleep and a wake-up cost on idle cores, however long the
  // spans it learnt, on cores of its own it spins throughout, as a sleep and a wake-up cost
  // more there than the spin. Between graphs the same.
  const std::vector<Poll> tenMs = still(0, 10 * us, 10000 * us, 3);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "cores of its own");
    corvelle_barrier_waiter w;
    corvelle_barrier_wait_begin(&w, 0, 3, corvelle_barrier_wait_limit_ns(shared, 300 * us, 2000 * us));
    int slept = -1;
    for (size_t i = 1; i < tenMs.size() && slept < 0; ++i)
      if (corvelle_barrier_wait_poll(&w, tenMs[i].at, tenMs[i].seen)) slept = int(i);
    EXPECT_EQ(slept, shared ? firstAfter(tenMs, CORVELLE_BARRIER_FLOOR_NS) : -1);
    EXPECT_EQ(corvelle_idle_wait_limit_ns(shared, 300 * us, 0), shared ? 600 * us : CORVELLE_BARRIER_SPIN_ON);
  }
}

TEST(BarrierWait, TheTypicalSpanFollowsMostBarriersButNotOutliers) {
  // Learnt from scratch, then steady spans of 20 us.
  int64_t typical = corvelle_barrier_span_update(0, 20 * us);
  EXPECT_EQ(typical, 20 * us);
  // A busy machine where every fourth barrier waits 5 ms for a descheduled thread: the
  // figure stays with the other three.
  for (int i = 0; i < 400; ++i) typical = corvelle_barrier_span_update(typical, i % 4 == 0 ? 5000 * us : 20 * us);
  EXPECT_LT(typical, 25 * us);
  // Every barrier long (one node per graph that outlasts the others, or a machine busy
  // throughout): the figure follows, up to the cap, and comes back within a token's
  // barriers once they are short again.
  for (int i = 0; i < 300; ++i) typical = corvelle_barrier_span_update(typical, 20000 * us);
  EXPECT_EQ(typical, CORVELLE_BARRIER_CAP_NS);
  EXPECT_EQ(corvelle_barrier_limit_ns(typical, 0), CORVELLE_BARRIER_CAP_NS);
  for (int i = 0; i < 300; ++i) typical = corvelle_barrier_span_update(typical, 20 * us);
  EXPECT_EQ(typical, 20 * us);
  // A clock read across a pass (the next round's first arrival) gives a negative span.
  EXPECT_GE(corvelle_barrier_span_update(0, -5 * us), 0);
}

TEST(BarrierWait, IdleThreadsPollAboutTheGapBetweenGraphs) {
  struct {
    int64_t gap;
    int64_t wake;
    int64_t limit;
  } const cases[] = {
      {0, 0, CORVELLE_BARRIER_FLOOR_NS},      // nothing learnt yet
      {300 * us, 0, 600 * us},                // sampling between tokens
      {50000 * us, 0, CORVELLE_IDLE_CAP_NS},  // a person typing between replies
      {100 * us, 800 * us, 1600 * us},        // a busy machine: wake-ups cost more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    EXPECT_EQ(corvelle_idle_limit_ns(c.gap, c.wake), c.limit);
  }
}

}  // namespace

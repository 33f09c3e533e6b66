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
  bool contended;
  std::vector<Poll> polls;  // the first one begins the wait
  int sleepsAt;             // index of the poll that answers "sleep", -1 for none
  bool descheduled;
};

TEST(BarrierWait, SpinsWhileArrivalsComeAndSleepsWhenTheyStop) {
  const std::vector<WaitCase> cases = {
      // 14 threads on idle cores: arrivals every 20 us over 260 us, each within the
      // limit of a 30 us typical span (120 us): no sleep, however long the whole wait.
      {"arrivals spread over many spans",
       30 * us,
       false,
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
       -1,
       false},
      // The last thread is set aside by the scheduler: the count stands still; the
      // waiter sleeps once it has for longer than four typical spans.
      {"a descheduled thread",
       30 * us,
       false,
       {{0, 10}, {5 * us, 11}, {60 * us, 11}, {110 * us, 11}, {124 * us, 11}, {126 * us, 11}},
       5,
       false},
      // A barrier that takes long on idle cores (one thread runs a long node) teaches
      // a long span: the waiter spins through it.
      {"a long typical span",
       200 * us,
       false,
       {{0, 3},
        {150 * us, 3},
        {300 * us, 3},
        {450 * us, 3},
        {600 * us, 3},
        {750 * us, 3},
        {799 * us, 3},
        {801 * us, 3}},
       7,
       false},
      // Never shorter than a sleep and a wake-up cost, never longer than the cap.
      {"a tiny span still spins as long as a wake-up costs",
       1 * us,
       false,
       {{0, 3}, {20 * us, 3}, {39 * us, 3}, {41 * us, 3}},
       3,
       false},
      {"a huge span is capped",
       10000 * us,
       false,
       {{0, 3},
        {150 * us, 3},
        {300 * us, 3},
        {450 * us, 3},
        {600 * us, 3},
        {750 * us, 3},
        {900 * us, 3},
        {1001 * us, 3}},
       7,
       false},
      // The waiter's own clock jumps between two polls: it was descheduled itself, the
      // machine has more runnable threads than cores, and it sleeps at once.
      {"the waiter itself was descheduled", 30 * us, false, {{0, 3}, {10 * us, 4}, {3000 * us, 4}}, 2, true},
      // While the pool knows the machine is oversubscribed, a waiter spins no longer than
      // a wake-up costs, whatever span it learnt.
      {"oversubscribed", 200 * us, true, {{0, 3}, {30 * us, 3}, {39 * us, 3}, {45 * us, 3}}, 3, false},
      {"oversubscribed, arrivals still coming",
       200 * us,
       true,
       {{0, 3}, {30 * us, 4}, {60 * us, 5}, {90 * us, 6}},
       -1,
       false},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    corvelle_barrier_waiter w;
    corvelle_barrier_wait_begin(&w, c.polls[0].at, c.polls[0].seen,
                                corvelle_barrier_limit_ns(c.typicalSpan, c.contended));
    int slept = -1;
    for (size_t i = 1; i < c.polls.size() && slept < 0; ++i) {
      if (corvelle_barrier_wait_poll(&w, c.polls[i].at, c.polls[i].seen)) slept = int(i);
    }
    EXPECT_EQ(slept, c.sleepsAt);
    EXPECT_EQ(w.descheduled, c.descheduled);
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
  for (int i = 0; i < 300; ++i) typical = corvelle_barrier_span_update(typical, 5000 * us);
  EXPECT_EQ(typical, CORVELLE_BARRIER_CAP_NS);
  EXPECT_EQ(corvelle_barrier_limit_ns(typical, false), CORVELLE_BARRIER_CAP_NS);
  for (int i = 0; i < 200; ++i) typical = corvelle_barrier_span_update(typical, 20 * us);
  EXPECT_EQ(typical, 20 * us);
  // A clock read across a pass (the next round's first arrival) gives a negative span.
  EXPECT_GE(corvelle_barrier_span_update(0, -5 * us), 0);
}

TEST(BarrierWait, IdleThreadsPollAboutTheGapBetweenGraphs) {
  struct {
    int64_t gap;
    bool contended;
    int64_t limit;
  } const cases[] = {
      {0, false, CORVELLE_BARRIER_FLOOR_NS},      // nothing learnt yet
      {300 * us, false, 600 * us},                // sampling between tokens
      {50000 * us, false, CORVELLE_IDLE_CAP_NS},  // a person typing between replies
      {300 * us, true, 0},                        // a busy machine: sleep at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    EXPECT_EQ(corvelle_idle_limit_ns(c.gap, c.contended), c.limit);
  }
}

}  // namespace

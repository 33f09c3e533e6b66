#pragma once

// When a compute thread waiting at the pool's barrier (or for the next graph) stops
// spinning and sleeps.
//
// A fixed count of spins is wrong at both ends: on idle cores the last of many threads
// often arrives later than the count lasts, and every barrier then costs a futex sleep
// and a wake-up (the decode collapses at as many threads as cores), while on a busy
// machine a wake-up means waiting for a core behind other programs, so that a waiter which
// sleeps early gives up the core it will need a moment later. So the wait is decided by
// what the pool measures: a waiter spins as long as arrivals keep coming within a few
// times the barrier's typical span (the time from the first arrival to the pass, learnt
// over the graph's barriers), and no shorter than twice what a wake-up has lately taken
// (from the last arrival's wake call to the sleeper running); once the count has stood
// still longer than that, the late thread has most likely been descheduled, and the
// waiter sleeps. The cap bounds how long a core is held against a thread the scheduler
// set aside.
//
// The pool asks corvelle_barrier_wait_limit_ns, which keeps only the floor of that on a
// shared machine, where the measured limit held cores too long. On cores of its own (even
// a virtual machine's, whose host sets a core aside now and then) a sleeper's wake-up
// costs far more than the spin, and waiters spin on however long the count stands still, as
// stock llama.cpp's do (measured at 8 threads under a load of 10 on 15 vCPUs: 103 tok/s
// spinning, 17 sleeping, stock 81). The engine says which case holds from what its
// thread governor sees (lm_ggml_threadpool_set_machine_shared): a pool counts as shared
// from its start until the governor's calibration has found the decodes neither waiting
// to run nor wanting more CPUs than there are, and again whenever they do; and while
// graphs of two pools of the process compute at once, since spinners of one hold the
// cores of the other.
//
// Plain C on values the caller reads, so that the thread pool and a test with a fake
// clock run the same rules.

#include <stdbool.h>
#include <stdint.h>

// About what a futex sleep and wake-up cost on idle cores: spinning shorter never pays.
#define CORVELLE_BARRIER_FLOOR_NS 40000
// Spins longer than this (a couple of scheduler time slices) only hold a core against a
// thread the scheduler set aside.
#define CORVELLE_BARRIER_CAP_NS 8000000
// How many typical spans the arrival count may stand still before a waiter sleeps.
#define CORVELLE_BARRIER_SPANS 4
// Pauses between two reads of the clock.
#define CORVELLE_BARRIER_POLL_SPINS 16
// The limit on a machine not shared: no count stands still that long.
#define CORVELLE_BARRIER_SPIN_ON (INT64_MAX / 4)

// How long the arrival count may stand still before a waiter sleeps.
static inline int64_t corvelle_barrier_limit_ns(int64_t typical_span_ns, int64_t typical_wake_ns) {
  int64_t limit = typical_span_ns * CORVELLE_BARRIER_SPANS;
  if (limit < 2 * typical_wake_ns) limit = 2 * typical_wake_ns;
  if (limit < CORVELLE_BARRIER_FLOOR_NS) limit = CORVELLE_BARRIER_FLOOR_NS;
  if (limit > CORVELLE_BARRIER_CAP_NS) limit = CORVELLE_BARRIER_CAP_NS;
  return limit;
}

// The limit as the pool asks it: on a shared machine about what a sleep and a wake-up cost
// on idle cores, none on cores of its own. Under a load above the cores, the measured
// limit (corvelle_barrier_limit_ns) grows with the spans and wake-ups of threads set aside
// and held cores those threads needed: engines of a test run side by side decoded two to
// three times slower than with the short spin.
static inline int64_t corvelle_barrier_wait_limit_ns(bool shared, int64_t typical_span_ns, int64_t typical_wake_ns) {
  (void)typical_span_ns;
  (void)typical_wake_ns;
  return shared ? CORVELLE_BARRIER_FLOOR_NS : CORVELLE_BARRIER_SPIN_ON;
}

// The typical span (or wake-up, or gap between graphs) after one more: a running median, which moves a
// thirty-second of itself toward each new span. A span that needed a sleep (a thread
// descheduled, or one long node) is no sign of the next one: only when most barriers take
// longer does the figure grow, so that a thread set aside now and then on a busy machine
// cannot talk the waits up.
static inline int64_t corvelle_barrier_span_update(int64_t typical_span_ns, int64_t span_ns) {
  if (span_ns < 0) span_ns = 0;
  if (span_ns > CORVELLE_BARRIER_CAP_NS) span_ns = CORVELLE_BARRIER_CAP_NS;
  if (typical_span_ns <= 0) return span_ns;
  const int64_t step = typical_span_ns / 32 > 0 ? typical_span_ns / 32 : 1;
  if (span_ns > typical_span_ns) return typical_span_ns + step < span_ns ? typical_span_ns + step : span_ns;
  if (span_ns < typical_span_ns) return typical_span_ns - step > span_ns ? typical_span_ns - step : span_ns;
  return typical_span_ns;
}

struct corvelle_barrier_waiter {
  int64_t last_change_ns;  // when the arrival count last moved, or the wait began
  int64_t last_poll_ns;    // the last read of the clock
  int64_t limit_ns;        // how long the count may stand still
  unsigned seen;           // the arrival count at the last poll
};

static inline void corvelle_barrier_wait_begin(struct corvelle_barrier_waiter* w, int64_t now_ns, unsigned seen,
                                               int64_t limit_ns) {
  w->last_change_ns = now_ns;
  w->last_poll_ns = now_ns;
  w->limit_ns = limit_ns;
  w->seen = seen;
}

// One poll of a waiter that is still waiting: true when it should sleep now. A waiter
// that was itself descheduled between two polls has just got its core back, and sleeping
// at once would give it up again: its window starts afresh.
static inline bool corvelle_barrier_wait_poll(struct corvelle_barrier_waiter* w, int64_t now_ns, unsigned seen) {
  if (now_ns - w->last_poll_ns > w->limit_ns) w->last_change_ns = now_ns;
  w->last_poll_ns = now_ns;
  if (seen != w->seen) {
    w->seen = seen;
    w->last_change_ns = now_ns;
  }
  return now_ns - w->last_change_ns > w->limit_ns;
}

// Between two graphs a pool thread polls for the next one this long, then sleeps on the
// pool's condition: about twice the typical gap between graphs (the caller sampling a
// token) or a wake-up, whichever is longer, within the same floor and cap.
#define CORVELLE_IDLE_CAP_NS 2000000
static inline int64_t corvelle_idle_limit_ns(int64_t typical_gap_ns, int64_t typical_wake_ns) {
  int64_t limit = 2 * typical_gap_ns;
  if (limit < 2 * typical_wake_ns) limit = 2 * typical_wake_ns;
  if (limit < CORVELLE_BARRIER_FLOOR_NS) limit = CORVELLE_BARRIER_FLOOR_NS;
  if (limit > CORVELLE_IDLE_CAP_NS) limit = CORVELLE_IDLE_CAP_NS;
  return limit;
}

// The same between graphs: on cores of its own a pool thread polls as long as the pool's
// polling level lets it (the caller's `poll`), as stock llama.cpp's do.
static inline int64_t corvelle_idle_wait_limit_ns(bool shared, int64_t typical_gap_ns, int64_t typical_wake_ns) {
  return shared ? corvelle_idle_limit_ns(typical_gap_ns, typical_wake_ns) : CORVELLE_BARRIER_SPIN_ON;
}

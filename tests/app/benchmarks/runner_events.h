/*
 * Turns the event stream of a benchmark run into a plain list that a test can inspect once the run
 * is over. runToEnd blocks on the drainRun coroutine, which appends events to a RunEvents in
 * arrival order, and the accessors of RunEvents filter that list by type anew on each call.
 */
#pragma once

#include "benchmarks/benchmark_runner.h"
#include "common/temp_home.h"

#include <QList>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace corvelle::test {

// What one run streamed, in order.
struct RunEvents {
  QList<app::BenchmarkProgress> all;

  template <typename E>
  QList<E> of() const {
    QList<E> out;
    for (const auto& e : all)
      if (const auto* x = std::get_if<E>(&e)) out << *x;
    return out;
  }
  std::optional<app::BenchmarkResult> result() const {
    const auto done = of<app::BenchmarkComplete>();
    // With several completions the last one counts; with none the result is nullopt.
    return done.isEmpty() ? std::nullopt : std::optional(done.last().result);
  }
  QString error() const {
    const auto errors = of<app::BenchmarkError>();
    return errors.isEmpty() ? QString() : errors.last().message;
  }
  bool cancelled() const { return !of<app::BenchmarkCancelled>().isEmpty(); }
  // The live updates of the generating phase: (rep, tokens).
  QList<std::pair<int, int>> liveUpdates() const {
    QList<std::pair<int, int>> out;
    for (const auto& u : of<app::BenchmarkPhaseUpdate>())
      if (u.tokensGenerated > 0) out << std::pair{u.rep, u.tokensGenerated};
    return out;
  }
};

// The coroutine keeps its own copy of config and onEvent, but runner and out are bare pointers
// that must outlive it.
inline QCoro::Task<> drainRun(app::BenchmarkRunner* runner, app::BenchmarkConfig config, RunEvents* out,
                              std::function<void(const app::BenchmarkProgress&)> onEvent) {
  auto stream = runner->run(config, app::DeviceCapabilities::fallback());
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    // Stored before the callback runs, so a callback that reads the list already finds this event
    // in it.
    out->all << *it;
    if (onEvent) onEvent(*it);
  }
}

// Runs the whole stream; `onEvent` sees each event as it comes.
inline RunEvents runToEnd(app::BenchmarkRunner& runner, app::BenchmarkConfig config,
                          std::function<void(const app::BenchmarkProgress&)> onEvent = {}, int timeoutMs = 120000) {
  RunEvents events;
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(runTask(drainRun(&runner, config, &events, std::move(onEvent)), timeoutMs)) << "the run did not end";
  return events;
}

// A custom configuration of these sizes.
inline app::BenchmarkConfig customConfig(int promptTokens, int generationTokens, int repetitions) {
  app::BenchmarkConfig c;
  c.isStandard = false;
  c.promptTokens = promptTokens;
  c.generationTokens = generationTokens;
  c.repetitions = repetitions;
  return c;
}

}  // namespace corvelle::test

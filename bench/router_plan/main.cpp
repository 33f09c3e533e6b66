// One router plan on a tiny router model: SnorrelToolPlanner::plan through the engine's worker
// thread (bind, skipped after the first as the facts and tools stay the same, reset, complete,
// then the plan's checks), against snorrel_reset + snorrel_complete called directly, with the
// same query and tools, in the same run. The model recites one call of a bound tool, so every
// query decodes a whole plan. Last line: ratio=<planner over bare library>.
#include "bench_support.h"
#include "tiny_gguf.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"
#include "tool_routing/snorrel_tool_planner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kRuns = 41;

// Waits on the event loop until `flag` is set, sleeping in between as the app's loop does
// (processEvents with a time limit never sleeps, and a spinning thread would slow the decode).
void waitFor(const bool& flag) {
  while (!flag) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    QTemporaryDir home;
    qputenv("CORVELLE_HOME", home.path().toUtf8());
    corvelle::test::TinyGgufOptions options;
    options.contextLength = 4096;
    options.extraPieces = {"{\"function_calls\":[", "{\"name\":\"memory_list\",\"arguments\":{}}", "]}"};
    const int first = corvelle::test::tinyGgufVocabSize();
    options.script = {first, first + 1, first + 2};
    const std::string model = home.filePath(QStringLiteral("router.gguf")).toStdString();
    std::string error;
    if (!corvelle::test::writeTinyGguf(model, options, &error)) throw std::runtime_error(error);
    qputenv("SNORREL_MODEL_PATH", QByteArray::fromStdString(model));

    const QStringList names = {"memory_list", "memory_search", "memory_remember", "kb_list"};
    const QString query = QStringLiteral("what do you remember about me");

    SnorrelEngine engine({QStringLiteral(SNORREL_LIB)});
    LiveSnorrelBackend backend(engine);
    (void)LiveSnorrelBackend::toolIndexPath();
    // The worker loads the router model in the background; wait for it before timing.
    QElapsedTimer loading;
    loading.start();
    while (!backend.isAvailable() && loading.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    if (!backend.isAvailable()) throw std::runtime_error("the router engine is not available");

    void* lib = dlopen(SNORREL_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    const auto bareReset = reinterpret_cast<void (*)()>(dlsym(lib, "snorrel_reset"));
    const auto bareComplete =
        reinterpret_cast<int32_t (*)(const char*, int32_t, char*, int32_t)>(dlsym(lib, "snorrel_complete"));
    const QByteArray queryBytes = query.toUtf8();
    std::vector<char> buffer(SnorrelEngineWorker::kReplyBytes);

    // The planner's facts carry the minute: one instant for the whole run keeps the bind
    // skipped after the first, as within one turn.
    const QDateTime now = QDateTime::currentDateTime();
    SnorrelToolPlanner planner(backend);
    int plannedCalls = 0;
    const auto viaPlanner = [&] {
      bool done = false;
      std::optional<SnorrelPlan> plan;
      auto task = planner.plan(names, query, {}, now);
      task.then([&](SnorrelPlan p) {
        plan = std::move(p);
        done = true;
      });
      waitFor(done);
      if (plan->escalate) throw std::runtime_error(plan->reason.toStdString());
      plannedCalls = int(plan->calls.size());
    };
    const auto bare = [&] {
      bareReset();
      if (bareComplete(queryBytes.constData(), SnorrelEngine::kMaxTokens, buffer.data(), int32_t(buffer.size())) < 0)
        throw std::runtime_error("snorrel_complete failed");
    };

    viaPlanner();  // the first bind evaluates the tools; later ones are skipped
    if (plannedCalls != 1) throw std::runtime_error("the router planned no call");
    bare();

    // Alternating order; medians, so that one stall of a busy machine does not decide.
    QElapsedTimer timer;
    std::vector<double> planned, direct;
    for (int r = 0; r < kRuns; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool throughPlanner = (side == 0) == (r % 2 == 0);
        timer.start();
        if (throughPlanner) {
          viaPlanner();
          planned.push_back(timer.nsecsElapsed() / 1e6);
        } else {
          bare();
          direct.push_back(timer.nsecsElapsed() / 1e6);
        }
      }
    }
    const double plannerMs = median(planned);
    const double bareMs = median(direct);
    std::printf("runs=%d reply=%s\n", kRuns, buffer.data());
    std::printf("planner_plan_median_ms=%.3f\n", plannerMs);
    std::printf("bare_reset_complete_median_ms=%.3f\n", bareMs);
    std::printf("ratio=%.3f\n", plannerMs / bareMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

// One router query on a tiny router model: LiveSnorrelBackend's bind (same facts and tools, so
// skipped after the first), reset and complete through the engine's worker thread, against
// snorrel_reset + snorrel_complete called directly, with the same query and tools, in the
// same run. The model recites one call of a bound tool, so every query decodes a whole plan.
// Last line: ratio=<worker path over bare library>.
#include "tiny_gguf.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"
#include "tools/tool_schemas.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace corvelle::app;

namespace {

constexpr int kRuns = 41;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
    auto tools = nlohmann::ordered_json::array();
    for (const auto& schema : SnorrelToolSchemas::forTools(names)) tools.push_back(schema);
    const QString facts = QStringLiteral("Now: 2026-12-19 23:30, Saturday");
    const QString query = QStringLiteral("what do you remember about me");

    SnorrelEngine engine({QStringLiteral(SNORREL_LIB)});
    LiveSnorrelBackend backend(engine);
    (void)LiveSnorrelBackend::toolIndexPath();
    if (!backend.isAvailable()) throw std::runtime_error("the router engine is not available");

    void* lib = dlopen(SNORREL_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    const auto bareReset = reinterpret_cast<void (*)()>(dlsym(lib, "snorrel_reset"));
    const auto bareComplete =
        reinterpret_cast<int32_t (*)(const char*, int32_t, char*, int32_t)>(dlsym(lib, "snorrel_complete"));
    const QByteArray queryBytes = query.toUtf8();
    std::vector<char> buffer(SnorrelEngineWorker::kReplyBytes);

    int plannedCalls = 0;
    std::vector<double> bindMs, resetMs, completeMs;
    QElapsedTimer part;
    const auto viaWorker = [&] {
      part.start();
      bool bound = false, completed = false;
      std::optional<QString> failure;
      backend.bind(facts, tools, [&](std::optional<QString> e) {
        failure = e;
        bound = true;
      });
      waitFor(bound);
      bindMs.push_back(part.nsecsElapsed() / 1e6);
      if (failure) throw std::runtime_error(failure->toStdString());
      bool reset = false;
      part.start();
      backend.reset([&] { reset = true; });
      waitFor(reset);
      resetMs.push_back(part.nsecsElapsed() / 1e6);
      part.start();
      backend.complete(query, [&](std::optional<SnorrelResponse> r, std::optional<QString> e) {
        failure = e;
        plannedCalls = r ? int(r->calls.size()) : -1;
        completed = true;
      });
      waitFor(completed);
      completeMs.push_back(part.nsecsElapsed() / 1e6);
      if (!reset || failure) throw std::runtime_error(failure.value_or(QStringLiteral("no reset")).toStdString());
    };
    const auto bare = [&] {
      bareReset();
      if (bareComplete(queryBytes.constData(), SnorrelEngine::kMaxTokens, buffer.data(), int32_t(buffer.size())) < 0)
        throw std::runtime_error("snorrel_complete failed");
    };

    viaWorker();  // the first bind evaluates the tools; later ones are skipped as in the planner
    if (plannedCalls != 1) throw std::runtime_error("the router planned no call");
    bare();

    // Alternating order; medians, so that one stall of a busy machine does not decide.
    QElapsedTimer timer;
    std::vector<double> worker, direct;
    for (int r = 0; r < kRuns; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool throughWorker = (side == 0) == (r % 2 == 0);
        timer.start();
        if (throughWorker) {
          viaWorker();
          worker.push_back(timer.nsecsElapsed() / 1e6);
        } else {
          bare();
          direct.push_back(timer.nsecsElapsed() / 1e6);
        }
      }
    }
    const double workerMs = median(worker);
    const double bareMs = median(direct);
    std::printf("runs=%d reply=%s\n", kRuns, buffer.data());
    std::printf("worker_bind_reset_complete_median_ms=%.3f\n", workerMs);
    std::printf("bare_reset_complete_median_ms=%.3f\n", bareMs);
    std::printf("worker_bind_median_ms=%.3f worker_reset_median_ms=%.3f worker_complete_median_ms=%.3f\n",
                median(bindMs), median(resetMs), median(completeMs));
    std::printf("ratio=%.3f\n", workerMs / bareMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

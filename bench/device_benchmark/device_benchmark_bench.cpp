// The local benchmark runner's prompt and generation speeds against a bare llama.cpp loop
// over the same model, prompt, threads and greedy sampling, in the same run: a ~100 M
// parameter Q8_0 model written here, in alternating rounds of the runner on the standard
// preset (3 repetitions) and as many repetitions of the bare loop, each timing the prompt's
// evaluation and the decoding; the best repetition of each side is compared.
//
// Prints pp_ratio= and tg_ratio= (runner over bare loop); last line ratio=<the one farther
// from 1>.
//
//   bench_device_benchmark [--threads N] [--reps N] [--rounds N]

#include "benchmarks/benchmark_config.h"
#include "benchmarks/local_benchmark_runner.h"
#include "compute_pool.h"
#include "cpu_topology.h"
#include "device/device_capabilities.h"
#include "llama.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/preferences.h"
#include "tiny_gguf.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace corvelle::app;

namespace {

void quietLog(lm_ggml_log_level, const char*, void*) {}

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  QEventLoop loop;
  auto run = [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e, QEventLoop& l) -> QCoro::Task<> {
    try {
      o = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
    l.quit();
  };
  auto running = run(std::move(task), out, error, loop);
  if (!out && !error) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

struct RunnerOutcome {
  std::optional<BenchmarkResult> result;
  QString error;
  std::vector<BenchmarkRepComplete> reps;
};

QCoro::Task<RunnerOutcome> runRunner(LocalBenchmarkRunner* runner, BenchmarkConfig config) {
  RunnerOutcome out;
  auto stream = runner->run(config, DeviceCapabilities::fallback());
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    const BenchmarkProgress& event = *it;
    if (const auto* rep = std::get_if<BenchmarkRepComplete>(&event)) out.reps.push_back(*rep);
    if (const auto* done = std::get_if<BenchmarkComplete>(&event)) out.result = done->result;
    if (const auto* failed = std::get_if<BenchmarkError>(&event)) out.error = failed->message;
  }
  co_return out;
}

// The bare loop: the library's API on the same model, nothing around it.
class Bare {
 public:
  Bare(const std::string& path, int threads, int contextSize) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    _model = llama_model_load_from_file(path.c_str(), mp);
    if (!_model) return;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = uint32_t(contextSize);
    cp.n_batch = kBatch;
    cp.n_ubatch = kBatch;
    cp.n_seq_max = 1;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    cp.type_k = LM_GGML_TYPE_F16;
    cp.type_v = LM_GGML_TYPE_F16;
    _ctx = llama_init_from_model(_model, cp);
    _vocab = llama_model_get_vocab(_model);
    _pool = corvelle::engine::makeComputePool(threads);
    if (_ctx && _pool) llama_attach_threadpool(_ctx, _pool.get(), _pool.get());
  }
  ~Bare() {
    llama_free(_ctx);
    _pool.reset();
    llama_model_free(_model);
  }
  bool ok() const { return _model && _ctx; }

  struct Round {
    int promptTokens = 0;
    double promptSeconds = 0;
    int generated = 0;
    double decodeSeconds = 0;
  };

  // The prompt evaluated whole, then greedy tokens up to `maxTokens`.
  Round run(const std::string& prompt, int maxTokens) {
    Round r;
    llama_memory_clear(llama_get_memory(_ctx), true);
    const auto promptStart = std::chrono::steady_clock::now();
    std::vector<llama_token> tokens(prompt.size() + 8);
    const int n =
        llama_tokenize(_vocab, prompt.data(), int(prompt.size()), tokens.data(), int(tokens.size()), true, true);
    tokens.resize(size_t(std::max(n, 0)));
    for (size_t at = 0; at < tokens.size(); at += kBatch) {
      const int count = int(std::min<size_t>(kBatch, tokens.size() - at));
      if (llama_decode(_ctx, llama_batch_get_one(tokens.data() + at, count)) != 0) return r;
    }
    llama_sampler* greedy = llama_sampler_init_greedy();
    llama_token token = llama_sampler_sample(greedy, _ctx, -1);
    const auto start = std::chrono::steady_clock::now();
    r.promptTokens = int(tokens.size());
    r.promptSeconds = std::chrono::duration<double>(start - promptStart).count();
    while (r.generated < maxTokens && !llama_vocab_is_eog(_vocab, token)) {
      ++r.generated;
      if (r.generated >= maxTokens) break;
      if (llama_decode(_ctx, llama_batch_get_one(&token, 1)) != 0) break;
      token = llama_sampler_sample(greedy, _ctx, -1);
    }
    r.decodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    llama_sampler_free(greedy);
    return r;
  }

 private:
  static constexpr int kBatch = 512;
  llama_model* _model = nullptr;
  llama_context* _ctx = nullptr;
  const llama_vocab* _vocab = nullptr;
  corvelle::engine::ComputePool _pool;
};

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / double(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int threads = std::min(4, corvelle::engine::thisMachine().physical);
  int reps = 3;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toLocal8Bit());
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
  llama_log_set(quietLog, nullptr);
  llama_backend_init();

  corvelle::test::TinyGgufOptions model;
  model.layers = 14;
  model.embeddingWidth = 768;
  model.heads = 12;
  model.kvHeads = 12;
  model.feedForwardWidth = 2048;
  model.contextLength = 2048;
  model.tensorType = corvelle::test::TinyTensorType::Q8_0;
  model.name = "corvelle-bench-100m";
  const QString path = home.filePath(QStringLiteral("bench-100m-q8_0.gguf"));
  std::string error;
  if (!corvelle::test::writeTinyGguf(path.toStdString(), model, &error)) {
    std::fprintf(stderr, "cannot write the model: %s\n", error.c_str());
    return 1;
  }
  const int contextSize = 2048;
  BenchmarkConfig config;  // the standard preset
  config.repetitions = reps;
  const std::string prompt = benchmarkPrompt(config).toStdString();
  std::printf("model: %.1f M parameters, Q8_0, %.1f MiB; threads %d; standard preset, %d repetitions\n",
              double(corvelle::test::tinyGgufParameterCount(model)) / 1e6, double(QFileInfo(path).size()) / 1048576.0,
              threads, reps);

  RuntimeRegistry::instance().clearForTesting();
  registerDefaultRuntimes(RuntimeRegistry::instance());
  InferenceConfig engine = InferenceManager::instance().config();
  engine.contextSize = contextSize;
  engine.threads = threads;
  engine.gpuLayers = 0;
  engine.kvCacheCompression = QStringLiteral("off");
  engine.flashAttn = true;
  await([](InferenceConfig c) -> QCoro::Task<bool> {
    auto init = InferenceManager::instance().initialize();
    co_await std::move(init);
    auto saving = InferenceManager::instance().saveConfig(c);
    co_await std::move(saving);
    co_return true;
  }(engine));
  if (InferenceManager::instance().config().threads != threads) {
    std::printf("note: the app's settings keep %lld threads; the bare loop uses the same\n",
                static_cast<long long>(InferenceManager::instance().config().threads));
    threads = int(InferenceManager::instance().config().threads);
  }

  LocalModel measured;
  measured.id = QStringLiteral("bench-100m");
  measured.name = QStringLiteral("bench 100M");
  measured.filePath = path;
  measured.sizeBytes = QFileInfo(path).size();
  // Alternating rounds on a machine that may be shared: the best repetition of each side is
  // compared, as a burst of other work only ever slows a repetition down.
  std::unique_ptr<Bare> bare;
  double bestRunnerPp = 0, bestRunnerTg = 0, bestBarePp = 0, bestBareTg = 0;
  std::vector<double> runnerMeanPp, runnerMeanTg, bareMeanPp, bareMeanTg;
  int ttftMs = 0, peakMB = 0;
  for (int round = 0; round < rounds; ++round) {
    LocalBenchmarkRunner runner(measured, LocalInference::instance());
    const RunnerOutcome outcome = await(runRunner(&runner, config));
    if (!outcome.result) {
      std::fprintf(stderr, "the runner failed: %s\n", outcome.error.toUtf8().constData());
      return 1;
    }
    for (const auto& rep : outcome.reps)
      std::printf("round %d runner rep %d: pp %.1f tok/s, tg %.1f tok/s, ttft %d ms\n", round + 1, rep.rep + 1,
                  rep.promptTokensPerSecond, rep.generationTokensPerSecond, rep.ttftMs);
    ttftMs = std::max(ttftMs, outcome.result->ttftMs);
    peakMB = std::max(peakMB, outcome.result->peakMemoryMB);
    for (const auto& rep : outcome.reps) {
      bestRunnerPp = std::max(bestRunnerPp, rep.promptTokensPerSecond);
      bestRunnerTg = std::max(bestRunnerTg, rep.generationTokensPerSecond);
    }
    runnerMeanPp.push_back(outcome.result->promptProcessingSpeed);
    runnerMeanTg.push_back(outcome.result->tokenGenerationSpeed);
    // The bare loop gets the cores to itself: the engine's copy of the model goes first.
    await([]() -> QCoro::Task<bool> {
      auto unload = LocalInference::instance().unloadModel();
      co_await std::move(unload);
      co_return true;
    }());
    bare = std::make_unique<Bare>(path.toStdString(), threads, contextSize);
    if (!bare->ok()) {
      std::fprintf(stderr, "the bare loop cannot load the model\n");
      return 1;
    }
    std::vector<double> barePp, bareTg;
    for (int rep = 0; rep < reps; ++rep) {
      const Bare::Round r = bare->run(prompt, config.generationTokens);
      const double pp = r.promptSeconds > 0 ? r.promptTokens / r.promptSeconds : 0.0;
      // As the runner counts: every token over the time from the first to the last.
      const double tg = r.decodeSeconds > 0 ? r.generated / r.decodeSeconds : 0.0;
      std::printf("round %d bare rep %d: %d prompt tokens, pp %.1f tok/s; %d tokens, tg %.1f tok/s\n", round + 1,
                  rep + 1, r.promptTokens, pp, r.generated, tg);
      if (r.generated >= 10) {
        barePp.push_back(pp);
        bareTg.push_back(tg);
        bestBarePp = std::max(bestBarePp, pp);
        bestBareTg = std::max(bestBareTg, tg);
      }
    }
    bare.reset();
    bareMeanPp.push_back(mean(barePp));
    bareMeanTg.push_back(mean(bareTg));
  }
  const double ppRatio = bestBarePp > 0 ? bestRunnerPp / bestBarePp : 0.0;
  const double tgRatio = bestBareTg > 0 ? bestRunnerTg / bestBareTg : 0.0;
  std::printf(
      "means of the runs: runner pp %.1f tok/s, tg %.1f tok/s (slowest ttft %d ms, peak %d MiB); bare loop pp "
      "%.1f, tg %.1f\n",
      mean(runnerMeanPp), mean(runnerMeanTg), ttftMs, peakMB, mean(bareMeanPp), mean(bareMeanTg));
  std::printf("best repetition of %d rounds: runner pp %.1f tok/s, tg %.1f tok/s; bare loop pp %.1f, tg %.1f\n", rounds,
              bestRunnerPp, bestRunnerTg, bestBarePp, bestBareTg);
  std::printf("pp_ratio=%.3f\n", ppRatio);
  std::printf("tg_ratio=%.3f\n", tgRatio);
  std::printf("ratio=%.3f\n", std::abs(ppRatio - 1.0) >= std::abs(tgRatio - 1.0) ? ppRatio : tgRatio);
  return 0;
}

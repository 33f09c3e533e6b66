// Decode speed of a ~100 M-parameter Q8_0 model through LocalInference (facade, inference
// worker, libtamsel) against a bare llama.cpp decode loop on the same model, threads,
// cache type and greedy sampling. Prints both, then "ratio=<LocalInference over bare>".
//
//   local_decode [--threads N] [--tokens N] [--runs N]

#include "llama.h"
#include "local_inference/inference_environment.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/preferences.h"
#include "tiny_gguf.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace corvelle::app;

namespace {

struct Options {
  int threads = std::max(1, QThread::idealThreadCount() / 2);
  int tokens = 256;
  int runs = 5;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--threads")
      o.threads = std::max(1, value);
    else if (key == "--tokens")
      o.tokens = std::max(8, value);
    else if (key == "--runs")
      o.runs = std::max(1, value);
  }
  return o;
}

void quietLog(lm_ggml_log_level, const char*, void*) {}

// Runs a task to its end on this thread's event loop.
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

// The bare loop: the library's own API, nothing around it.
class Bare {
 public:
  Bare(const std::string& path, int threads) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    mp.load_mode = LLAMA_LOAD_MODE_MMAP;
    _model = llama_model_load_from_file(path.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 2048;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    cp.type_k = LM_GGML_TYPE_F16;
    cp.type_v = LM_GGML_TYPE_F16;
    _ctx = llama_init_from_model(_model, cp);
    _vocab = llama_model_get_vocab(_model);
  }
  ~Bare() {
    llama_free(_ctx);
    llama_model_free(_model);
  }
  bool ok() const { return _model && _ctx; }

  // Greedy continuation of the prompt: the tokens, and the seconds from the first
  // sampled token to the last decode.
  std::pair<std::vector<llama_token>, double> run(const std::string& prompt, int maxTokens) {
    llama_memory_clear(llama_get_memory(_ctx), true);
    std::vector<llama_token> tokens(prompt.size() + 8);
    const int n =
        llama_tokenize(_vocab, prompt.data(), int(prompt.size()), tokens.data(), int(tokens.size()), true, true);
    tokens.resize(size_t(std::max(n, 0)));
    llama_decode(_ctx, llama_batch_get_one(tokens.data(), int(tokens.size())));
    llama_sampler* greedy = llama_sampler_init_greedy();
    std::vector<llama_token> out;
    llama_token token = llama_sampler_sample(greedy, _ctx, -1);
    const auto start = std::chrono::steady_clock::now();
    while (int(out.size()) < maxTokens && !llama_vocab_is_eog(_vocab, token)) {
      out.push_back(token);
      if (int(out.size()) >= maxTokens) break;
      llama_decode(_ctx, llama_batch_get_one(&token, 1));
      token = llama_sampler_sample(greedy, _ctx, -1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    llama_sampler_free(greedy);
    return {out, seconds};
  }

  // Whether every token of a reply reads as printable ASCII, so that the facade's text
  // grows by one piece per token.
  bool printable(const std::vector<llama_token>& tokens) const {
    for (llama_token t : tokens) {
      char buf[64];
      const int n = llama_token_to_piece(_vocab, t, buf, sizeof buf, 0, false);
      if (n <= 0) return false;
      for (int i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(buf[i]) < 0x20 || static_cast<unsigned char>(buf[i]) > 0x7e) return false;
      }
    }
    return true;
  }

 private:
  llama_model* _model = nullptr;
  llama_context* _ctx = nullptr;
  const llama_vocab* _vocab = nullptr;
};

// One streamed reply through the facade: pieces and the seconds from the first piece to
// the end of the stream.
QCoro::Task<std::pair<int, double>> facadeRun(QString prompt, int maxTokens) {
  CompleteStreamOptions options;
  options.penaltyRepeat = 1.0;
  options.minP = 0.0;
  auto stream = LocalInference::instance().completeStream(prompt, maxTokens, 0.0, options);
  int pieces = 0;
  QElapsedTimer timer;
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    if (pieces++ == 0) timer.start();
  }
  co_return std::make_pair(pieces, pieces > 0 ? double(timer.nsecsElapsed()) / 1e9 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const Options opts = parse(argc, argv);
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
  std::printf("model: %.1f M parameters, Q8_0, %.1f MiB; threads %d; %d tokens x %d runs\n",
              double(corvelle::test::tinyGgufParameterCount(model)) / 1e6, double(QFileInfo(path).size()) / 1048576.0,
              opts.threads, opts.tokens, opts.runs);

  Bare bare(path.toStdString(), opts.threads);
  if (!bare.ok()) {
    std::fprintf(stderr, "the bare loop cannot load the model\n");
    return 1;
  }
  // Random weights give random bytes; a prompt whose greedy reply stays printable keeps
  // both sides on the same token count.
  std::string prompt;
  int tokens = 0;
  for (const char* candidate : {"Once upon a time", "Hello", "The", "abc", "Zebra", "1", "Good morning", "Why", "x",
                                "Tell me", "Q", "ok", "!", "Dear", "In the beginning"}) {
    const auto [reply, seconds] = bare.run(candidate, opts.tokens);
    (void)seconds;
    if (int(reply.size()) >= opts.tokens / 2 && bare.printable(reply)) {
      prompt = candidate;
      tokens = int(reply.size());
      break;
    }
  }
  if (prompt.empty()) {
    std::fprintf(stderr, "no prompt gives a printable greedy reply from this model\n");
    return 1;
  }

  RuntimeRegistry::instance().clearForTesting();
  registerDefaultRuntimes(RuntimeRegistry::instance());
  InferenceConfig config;
  config.contextSize = 2048;
  config.threads = opts.threads;
  config.kvCacheCompression = QStringLiteral("off");
  config.flashAttn = true;
  try {
    await([](QString p, InferenceConfig c) -> QCoro::Task<bool> {
      auto load = LocalInference::instance().loadModel(p, c);
      co_await std::move(load);
      co_return true;
    }(path, config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LocalInference cannot load the model: %s\n", e.what());
    return 1;
  }

  // Interleaved runs; the best of each side is its speed with the least interference
  // from whatever else the machine runs.
  std::vector<double> facadeRates, bareRates;
  for (int run = 0; run < opts.runs; ++run) {
    const auto [pieces, facadeSeconds] = await(facadeRun(QString::fromStdString(prompt), tokens));
    const auto [reply, bareSeconds] = bare.run(prompt, tokens);
    const double facadeRate = facadeSeconds > 0 ? (pieces - 1) / facadeSeconds : 0;
    const double bareRate = bareSeconds > 0 ? (int(reply.size()) - 1) / bareSeconds : 0;
    std::printf("run %d: LocalInference %d pieces %.1f tok/s | bare %zu tokens %.1f tok/s\n", run + 1, pieces,
                facadeRate, reply.size(), bareRate);
    facadeRates.push_back(facadeRate);
    bareRates.push_back(bareRate);
  }
  await([]() -> QCoro::Task<bool> {
    auto unload = LocalInference::instance().unloadModel();
    co_await std::move(unload);
    co_return true;
  }());
  const auto best = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bestFacade = best(facadeRates), bestBare = best(bareRates);
  std::printf("LocalInference: best %.1f tok/s, median %.1f tok/s\n", bestFacade, median(facadeRates));
  std::printf("bare llama.cpp: best %.1f tok/s, median %.1f tok/s\n", bestBare, median(bareRates));
  std::printf("ratio=%.3f\n", bestBare > 0 ? bestFacade / bestBare : 0.0);
  return 0;
}

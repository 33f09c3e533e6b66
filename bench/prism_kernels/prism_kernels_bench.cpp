// prism_kernels: weights per second of the PQ2_0 and PTQ1_0 dot products against the
// dependency's Q2_0 and TQ1_0 (same row lengths), portable against vector forms; then
// decode and prompt tokens per second over the engine library, same model and threads,
// in PQ2_0 against Q4_0 and in PTQ1_0 against TQ1_0, on two random-weight models:
// "small" (~114M parameters, whose PQ2_0 weights fit in a large last-level cache) and
// "1B" (~0.97B parameters, the size class users run, whose decode reads its weights from
// memory). The last line is "ratio=<PQ2_0 tokens/s over Q4_0 tokens/s>" of the 1B model.
//
// The decodes run in a bare loop at exactly the thread count asked for, on a pool that
// spins as on cores of its own. A libquarrow session would let its thread governor pick
// each type's count from the load it sees at that moment: on a busy machine one type then
// decoded at 1 or 2 threads and the next at 4, which halved or doubled the types' ratio
// from one run to the next.
//
//   prism_kernels [--kernels-only] [--small-only] [--threads N[,M...]] [--rounds R]
//
// --threads takes a list: each model is converted once and decoded at every count in
// turn. --rounds sets the measured rounds a count (3), each type keeping its best.

#include "compute_pool.h"
#include "prism/prism_kernels.h"
#include "prism_gguf.h"
#include "tiny_gguf.h"

#include "ggml-cpu.h"
#include "ggml.h"
#include "llama.h"
#include "loaded_cpu_backend.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The traits of the CPU kernels the library loaded for this processor.
const lm_ggml_type_traits_cpu* cpuTraits(lm_ggml_type type) {
  static const auto fn =
      corvelle::llama_cpu::loadedCpuFunction<decltype(&lm_ggml_get_type_traits_cpu)>("lm_ggml_get_type_traits_cpu");
  return fn(type);
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Kernel {
  std::string name;
  lm_ggml_type type;
  lm_ggml_vec_dot_t dot;
  bool tiles = false;  // called for two rows by two activation rows, as a prompt's products are
};

// Weights per second of `dot` over `rows` rows of `n` weights against one activation row
// (for a tiled kernel: weight-activation products per second, against two).
class KernelRun {
 public:
  KernelRun(const Kernel& k, int n, int rows) : _k(k), _n(n), _rows(rows) {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> w(static_cast<size_t>(n) * rows), x(static_cast<size_t>(n));
    for (float& v : w) v = dist(rng);
    for (float& v : x) v = dist(rng);
    _rowBytes = lm_ggml_row_size(k.type, n);
    _q.resize(_rowBytes * rows);
    lm_ggml_quantize_chunk(k.type, w.data(), _q.data(), 0, rows, n, nullptr);
    const lm_ggml_type actType = cpuTraits(k.type)->vec_dot_type;
    _actBytes = lm_ggml_row_size(actType, n);
    _act.resize(2 * _actBytes);
    cpuTraits(actType)->from_float(x.data(), _act.data(), n);
    std::reverse(x.begin(), x.end());
    cpuTraits(actType)->from_float(x.data(), _act.data() + _actBytes, n);
  }

  // One timed round of about `span` seconds of this thread's CPU time (on a busy machine
  // the time it was set aside is not the kernel's); the best round so far.
  double round(double span) {
    int passes = 0;
    const double start = threadSeconds();
    double elapsed = 0;
    do {
      if (_k.tiles) {
        for (int r = 0; r + 1 < _rows; r += 2) {
          float s[32];
          _k.dot(_n, s, 16, _q.data() + r * _rowBytes, _rowBytes, _act.data(), _actBytes, 2);
          _sink = _sink + s[0] + s[17];
        }
      } else {
        for (int r = 0; r < _rows; ++r) {
          float s = 0;
          _k.dot(_n, &s, 0, _q.data() + r * _rowBytes, 0, _act.data(), 0, 1);
          _sink = _sink + s;
        }
      }
      ++passes;
      elapsed = threadSeconds() - start;
    } while (elapsed < span);
    _best = std::max(_best, static_cast<double>(passes) * _rows * _n * (_k.tiles ? 2 : 1) / elapsed);
    return _best;
  }

 private:
  const Kernel& _k;
  int _n, _rows;
  size_t _rowBytes = 0, _actBytes = 0;
  std::vector<uint8_t> _q, _act;
  volatile float _sink = 0;
  double _best = 0;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prism-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One model in the engine library at a fixed thread count.
class BareModel {
 public:
  BareModel(const std::string& path, int threads) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    _model = llama_model_load_from_file(path.c_str(), mp);
    if (!_model) throw std::runtime_error("cannot load " + path);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    _ctx = llama_init_from_model(_model, cp);
    if (!_ctx) {
      llama_model_free(_model);
      throw std::runtime_error("cannot make a context for " + path);
    }
    _vocab = llama_model_get_vocab(_model);
    _pool = corvelle::engine::makeComputePool(threads);
    corvelle::engine::setMachineShared(_pool.get(), false);
    if (_pool) llama_attach_threadpool(_ctx, _pool.get(), _pool.get());
  }
  ~BareModel() {
    llama_free(_ctx);
    _pool.reset();
    llama_model_free(_model);
  }
  BareModel(const BareModel&) = delete;
  BareModel& operator=(const BareModel&) = delete;

  // Greedy decode tokens per second after a short prompt, over up to `tokens` tokens.
  double decodeRate(int tokens) {
    llama_memory_clear(llama_get_memory(_ctx), true);
    std::vector<llama_token> prompt = tokenize("The quick brown fox", 64);
    if (llama_decode(_ctx, llama_batch_get_one(prompt.data(), static_cast<int>(prompt.size()))) != 0) return 0;
    llama_sampler* greedy = llama_sampler_init_greedy();
    llama_token token = llama_sampler_sample(greedy, _ctx, -1);
    int decoded = 0;
    const auto start = Clock::now();
    while (decoded < tokens && !llama_vocab_is_eog(_vocab, token)) {
      if (llama_decode(_ctx, llama_batch_get_one(&token, 1)) != 0) break;
      ++decoded;
      token = llama_sampler_sample(greedy, _ctx, -1);
    }
    const double elapsed = seconds(start);
    llama_sampler_free(greedy);
    return decoded > 0 && elapsed > 0 ? decoded / elapsed : 0.0;
  }

  // Prompt tokens per second of one 512-token batch, the cache emptied first.
  double promptRate() {
    llama_memory_clear(llama_get_memory(_ctx), true);
    std::string text;
    while (text.size() < 4096) text += "the quick brown fox jumps over the lazy dog ";
    std::vector<llama_token> prompt = tokenize(text, 512);
    const auto start = Clock::now();
    if (llama_decode(_ctx, llama_batch_get_one(prompt.data(), static_cast<int>(prompt.size()))) != 0) return 0;
    const double elapsed = seconds(start);
    return elapsed > 0 ? prompt.size() / elapsed : 0.0;
  }

 private:
  std::vector<llama_token> tokenize(const std::string& text, size_t most) {
    std::vector<llama_token> out(text.size() + 8);
    const int n = llama_tokenize(_vocab, text.data(), static_cast<int>(text.size()), out.data(),
                                 static_cast<int>(out.size()), true, true);
    out.resize(std::min(static_cast<size_t>(std::max(n, 0)), most));
    return out;
  }

  llama_model* _model = nullptr;
  llama_context* _ctx = nullptr;
  const llama_vocab* _vocab = nullptr;
  corvelle::engine::ComputePool _pool;
};

bool hasFlag(int argc, char** argv, const char* flag) {
  for (int a = 1; a < argc; ++a)
    if (std::string(argv[a]) == flag) return true;
  return false;
}

struct DecodeFigures {
  double tps[4] = {0, 0, 0, 0};     // decode: PQ2_0, Q4_0, PTQ1_0, TQ1_0
  double prompt[4] = {0, 0, 0, 0};  // 512-token prompt, same order
};

// Writes the model once in F16, converts it to each type and decodes each in turn.
bool decodeComparison(const char* label, const corvelle::test::TinyGgufOptions& o, const std::vector<int>& counts,
                      int rounds, int tokensPerRound, const std::filesystem::path& dir, DecodeFigures* out) {
  const std::string source = (dir / (std::string(label) + "-f16.gguf")).string();
  std::string error;
  if (!corvelle::test::writeTinyGguf(source, o, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::fprintf(stdout, "model %s: %.1fM parameters, %d layers, width %d, feed-forward %d\n", label,
               corvelle::test::tinyGgufParameterCount(o) / 1e6, o.layers, o.embeddingWidth, o.feedForwardWidth);
  std::fflush(stdout);
  // Each prism type against what a user would pick instead: Q4_0 for PQ2_0 (about the
  // same quality class, 2.14 times the bytes per weight), TQ1_0 for PTQ1_0.
  const quarrow::tools::WeightType types[4] = {quarrow::tools::WeightType::PQ2_0, quarrow::tools::WeightType::Q4_0,
                                               quarrow::tools::WeightType::PTQ1_0, quarrow::tools::WeightType::TQ1_0};
  const char* names[4] = {"PQ2_0", "Q4_0", "PTQ1_0", "TQ1_0"};
  std::string files[4];
  for (int i = 0; i < 4; ++i) {
    quarrow::tools::ConvertOptions co;
    co.weightType = types[i];
    files[i] = (dir / (std::string(label) + "-" + names[i] + ".gguf")).string();
    if (!quarrow::tools::convertGguf(source, files[i], co, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  for (const int threads : counts) {
    // All four loaded at once and measured in turns, round after round, so that a change
    // in the machine's load falls on every type alike; each keeps its best round. A first
    // round warms the pages and the pools.
    *out = DecodeFigures{};
    std::unique_ptr<BareModel> models[4];
    try {
      for (int i = 0; i < 4; ++i) models[i] = std::make_unique<BareModel>(files[i], threads);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return false;
    }
    for (int round = -1; round < rounds; ++round)
      for (int i = 0; i < 4; ++i) {
        const double decode = models[i]->decodeRate(tokensPerRound);
        const double prompt = models[i]->promptRate();
        if (round < 0) continue;
        out->tps[i] = std::max(out->tps[i], decode);
        out->prompt[i] = std::max(out->prompt[i], prompt);
      }
    for (int i = 0; i < 4; ++i) {
      models[i].reset();
      std::fprintf(stdout, "decode %-5s %-6s %8.1f tokens/s, prompt %8.1f tokens/s (%d threads, %.1f MiB)\n", label,
                   names[i], out->tps[i], out->prompt[i], threads, std::filesystem::file_size(files[i]) / 1048576.0);
    }
    std::fprintf(stdout, "decode %s PQ2_0 over Q4_0 at %d threads: %.3f (goal 1.8)\n", label, threads,
                 out->tps[0] / out->tps[1]);
    std::fprintf(stdout, "decode %s PTQ1_0 over TQ1_0 at %d threads: %.3f (goal 0.85)\n", label, threads,
                 out->tps[2] / out->tps[3]);
    std::fprintf(stdout, "prompt %s PTQ1_0 over TQ1_0 at %d threads: %.3f\n", label, threads,
                 out->prompt[2] / out->prompt[3]);
    std::fflush(stdout);
  }
  for (const std::string& file : files) std::filesystem::remove(file);
  std::filesystem::remove(source);
  return true;
}

void quiet(lm_ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  // --kernels-only: the dot products alone, without the model decode
  const bool kernelsOnly = hasFlag(argc, argv, "--kernels-only");
  llama_log_set(quiet, nullptr);
  llama_backend_init();
  const int isa = prism_isa_active();
  std::fprintf(stdout, "prism kernels: vector form %s\n",
               isa == PRISM_ISA_AVX512_VNNI ? "avx512-vnni"
               : isa == PRISM_ISA_AVX2      ? "avx2"
                                            : "generic");

  const int form = prism_ptq1_form_active();
  std::fprintf(stdout, "PTQ1_0 form on this processor: %s\n",
               form == PRISM_PTQ1_AVX512   ? "256-bit with AVX-512 masks"
               : form == PRISM_PTQ1_WIDE   ? "256-bit"
               : form == PRISM_PTQ1_NARROW ? "128-bit"
                                           : "portable");
  const Kernel kernels[] = {
      {"PQ2_0 generic", LM_GGML_TYPE_PQ2_0, prism_vec_dot_pq2_0_q8_0_for(PRISM_ISA_GENERIC)},
      {"PQ2_0 simd", LM_GGML_TYPE_PQ2_0, cpuTraits(LM_GGML_TYPE_PQ2_0)->vec_dot},
      {"Q2_0 (base)", LM_GGML_TYPE_Q2_0, cpuTraits(LM_GGML_TYPE_Q2_0)->vec_dot},
      {"PTQ1_0 generic", LM_GGML_TYPE_PTQ1_0, prism_vec_dot_ptq1_0_q8_0_for(PRISM_ISA_GENERIC)},
      {"PTQ1_0 simd", LM_GGML_TYPE_PTQ1_0, cpuTraits(LM_GGML_TYPE_PTQ1_0)->vec_dot},
      {"TQ1_0 (base)", LM_GGML_TYPE_TQ1_0, cpuTraits(LM_GGML_TYPE_TQ1_0)->vec_dot},
      {"PTQ1_0 128-bit", LM_GGML_TYPE_PTQ1_0, prism_vec_dot_ptq1_0_q8_0_form(PRISM_PTQ1_NARROW)},
      {"PTQ1_0 256-bit", LM_GGML_TYPE_PTQ1_0, prism_vec_dot_ptq1_0_q8_0_form(PRISM_PTQ1_WIDE)},
      {"PTQ1_0 2x2", LM_GGML_TYPE_PTQ1_0, cpuTraits(LM_GGML_TYPE_PTQ1_0)->vec_dot, true},
      {"PTQ1_0 avx512", LM_GGML_TYPE_PTQ1_0, prism_vec_dot_ptq1_0_q8_0_form(PRISM_PTQ1_AVX512)},
  };
  for (const int n : {4096, 11264}) {
    // Short rounds of every kernel in turn, each keeping its best: on a busy machine each
    // kernel then meets the quiet moments as often as the others.
    std::vector<std::unique_ptr<KernelRun>> runs;
    for (const Kernel& k : kernels) runs.push_back(k.dot ? std::make_unique<KernelRun>(k, n, 512) : nullptr);
    std::vector<double> rate(runs.size(), 0.0);
    for (int round = 0; round < 20; ++round)
      for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i]) rate[i] = runs[i]->round(0.05);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i]) continue;
      std::fprintf(stdout, "dot n=%-6d %-15s %8.2f Gweights/CPU-s\n", n, kernels[i].name.c_str(), rate[i] / 1e9);
    }
    std::fprintf(stdout,
                 "dot n=%-6d PQ2_0 simd / generic = %.2f, PQ2_0 / Q2_0 = %.2f, PTQ1_0 simd / generic = %.2f, "
                 "PTQ1_0 / TQ1_0 = %.2f\n",
                 n, rate[1] / rate[0], rate[1] / rate[2], rate[4] / rate[3], rate[4] / rate[5]);
    if (rate[6] > 0) std::fprintf(stdout, "dot n=%-6d PTQ1_0 256-bit / 128-bit = %.2f\n", n, rate[7] / rate[6]);
    if (rate[9] > 0) std::fprintf(stdout, "dot n=%-6d PTQ1_0 avx512 / 256-bit = %.2f\n", n, rate[9] / rate[7]);
    std::fprintf(stdout, "dot n=%-6d PTQ1_0 2x2 / single (products a second) = %.2f\n", n, rate[8] / rate[4]);
  }
  std::fflush(stdout);
  if (kernelsOnly) return 0;

  const bool smallOnly = hasFlag(argc, argv, "--small-only");
  std::vector<int> counts = {static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())))};
  int rounds = 3;
  for (int a = 1; a + 1 < argc; ++a) {
    const std::string flag = argv[a];
    if (flag == "--threads") {
      counts.clear();
      std::stringstream list(argv[a + 1]);
      for (std::string item; std::getline(list, item, ',');)
        counts.push_back(std::clamp(std::atoi(item.c_str()), 1, 512));
    } else if (flag == "--rounds") {
      rounds = std::clamp(std::atoi(argv[a + 1]), 1, 100);
    }
  }

  TempDir dir;
  // ~114M parameters: 12 layers of 768 wide attention and a 3072 wide feed-forward.
  corvelle::test::TinyGgufOptions small;
  small.layers = 12;
  small.embeddingWidth = 768;
  small.heads = 12;
  small.kvHeads = 12;
  small.feedForwardWidth = 3072;
  small.contextLength = 2048;
  small.tensorType = corvelle::test::TinyTensorType::F16;
  small.name = "prism-bench-small";
  // ~0.97B parameters: 16 layers of 2048 wide attention (4 key/value heads) and an 8192
  // wide feed-forward.
  corvelle::test::TinyGgufOptions large = small;
  large.layers = 16;
  large.embeddingWidth = 2048;
  large.heads = 16;
  large.kvHeads = 4;
  large.feedForwardWidth = 8192;
  large.name = "prism-bench-1b";

  DecodeFigures smallFigures, largeFigures;
  if (!decodeComparison("small", small, counts, rounds, 128, dir.path, &smallFigures)) return 1;
  // fewer tokens a round: the slowest type decodes this one at a few tokens a second
  if (!smallOnly && !decodeComparison("1B", large, counts, rounds, 32, dir.path, &largeFigures)) return 1;
  const DecodeFigures& last = smallOnly ? smallFigures : largeFigures;
  std::fprintf(stdout, "ratio=%.3f\n", last.tps[0] / last.tps[1]);
  return 0;
}

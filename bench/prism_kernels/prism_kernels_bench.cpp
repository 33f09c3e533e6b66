// prism_kernels: weights per second of the PQ2_0 and PTQ1_0 dot products against the
// dependency's Q2_0 and TQ1_0 (same row lengths), portable against vector forms; then
// decode tokens per second through libquarrow, same model and threads, in PQ2_0 against
// Q4_0 and in PTQ1_0 against TQ1_0, on two random-weight models: "small" (~114M
// parameters, whose PQ2_0 weights fit in a large last-level cache) and "1B" (~0.97B
// parameters, the size class users run, whose decode reads its weights from memory).
// The last line is "ratio=<PQ2_0 tokens/s over Q4_0 tokens/s>" of the 1B model.
//
//   prism_kernels [--kernels-only] [--small-only] [--threads N]

#include "native/quarrow.h"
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
#include <filesystem>
#include <random>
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

struct Kernel {
  std::string name;
  lm_ggml_type type;
  lm_ggml_vec_dot_t dot;
};

// Weights per second of `dot` over `rows` rows of `n` weights against one activation row.
double weightsPerSecond(const Kernel& k, int n, int rows) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> w(static_cast<size_t>(n) * rows), x(static_cast<size_t>(n));
  for (float& v : w) v = dist(rng);
  for (float& v : x) v = dist(rng);
  const size_t rowBytes = lm_ggml_row_size(k.type, n);
  std::vector<uint8_t> q(rowBytes * rows);
  lm_ggml_quantize_chunk(k.type, w.data(), q.data(), 0, rows, n, nullptr);
  const lm_ggml_type actType = cpuTraits(k.type)->vec_dot_type;
  std::vector<uint8_t> act(lm_ggml_row_size(actType, n));
  cpuTraits(actType)->from_float(x.data(), act.data(), n);

  volatile float sink = 0;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    int passes = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      for (int r = 0; r < rows; ++r) {
        float s = 0;
        k.dot(n, &s, 0, q.data() + r * rowBytes, 0, act.data(), 0, 1);
        sink = sink + s;
      }
      ++passes;
      elapsed = seconds(start);
    } while (elapsed < 0.2);
    best = std::max(best, static_cast<double>(passes) * rows * n / elapsed);
  }
  return best;
}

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

int64_t openSession(const std::string& model, int threads) {
  QuarrowOpenParams op{};
  op.model_path = model.c_str();
  op.n_ctx = 1024;
  op.n_threads = threads;
  op.use_mmap = 1;
  const int64_t id = quarrow_session_open(&op);
  if (id < 1) throw std::runtime_error(std::string("open failed: ") + quarrow_last_error(0));
  return id;
}

// Decoding speed of one round: tokens of sampled turns over the time spent in
// quarrow_session_next.
double roundTokensPerSecond(int64_t id, int tokensPerRound) {
  QuarrowGenerateParams gp{};
  gp.prompt = "The quick brown fox";
  gp.max_tokens = std::min(64, tokensPerRound);
  gp.temperature = 0.8f;
  gp.repeat_penalty = 1.0f;
  gp.reset = 1;
  int tokens = 0;
  double elapsed = 0;
  // a turn can end at once on an end token: bounded, so a model that always does cannot hang the bench
  for (int turn = 0; turn < 64 && tokens < tokensPerRound; ++turn) {
    if (quarrow_session_start(id, &gp) != 0) throw std::runtime_error(quarrow_last_error(id));
    char buf[256];
    int32_t status = 0;
    const auto start = Clock::now();
    while (quarrow_session_next(id, buf, sizeof buf, &status) == 0 && status == 0) {
    }
    elapsed += seconds(start);
    tokens += quarrow_session_token_count(id);
  }
  return tokens > 0 && elapsed > 0 ? tokens / elapsed : 0.0;
}

bool hasFlag(int argc, char** argv, const char* flag) {
  for (int a = 1; a < argc; ++a)
    if (std::string(argv[a]) == flag) return true;
  return false;
}

struct DecodeFigures {
  double tps[4] = {0, 0, 0, 0};  // PQ2_0, Q4_0, PTQ1_0, TQ1_0
};

// Writes the model once in F16, converts it to each type and decodes each in turn.
bool decodeComparison(const char* label, const corvelle::test::TinyGgufOptions& o, int threads, int tokensPerRound,
                      const std::filesystem::path& dir, DecodeFigures* out) {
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
  // All four loaded at once and measured in turns, round after round, so that a change
  // in the machine's load falls on every type alike; each keeps its best round.
  int64_t ids[4];
  for (int i = 0; i < 4; ++i) ids[i] = openSession(files[i], threads);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i) out->tps[i] = std::max(out->tps[i], roundTokensPerSecond(ids[i], tokensPerRound));
  for (int i = 0; i < 4; ++i) {
    quarrow_session_close(ids[i]);
    std::fprintf(stdout, "decode %-5s %-6s %8.1f tokens/s (%d threads, %.1f MiB)\n", label, names[i], out->tps[i],
                 threads, std::filesystem::file_size(files[i]) / 1048576.0);
    std::filesystem::remove(files[i]);
  }
  std::fflush(stdout);
  std::filesystem::remove(source);
  std::fprintf(stdout, "decode %s PQ2_0 over Q4_0: %.3f (goal 1.8)\n", label, out->tps[0] / out->tps[1]);
  std::fprintf(stdout, "decode %s PTQ1_0 over TQ1_0: %.3f (goal 1.0)\n", label, out->tps[2] / out->tps[3]);
  return true;
}

void quiet(lm_ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  // --kernels-only: the dot products alone, without the model decode
  const bool kernelsOnly = hasFlag(argc, argv, "--kernels-only");
  llama_log_set(quiet, nullptr);
  const int isa = prism_isa_active();
  std::fprintf(stdout, "prism kernels: vector form %s\n",
               isa == PRISM_ISA_AVX512_VNNI ? "avx512-vnni"
               : isa == PRISM_ISA_AVX2      ? "avx2"
                                            : "generic");

  const int form = prism_ptq1_form_active();
  std::fprintf(stdout, "PTQ1_0 form on this processor: %s\n",
               form == PRISM_PTQ1_WIDE     ? "256-bit"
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
  };
  for (const int n : {4096, 11264}) {
    std::vector<double> rate;
    for (const Kernel& k : kernels) {
      if (!k.dot) {
        rate.push_back(0);
        continue;
      }
      rate.push_back(weightsPerSecond(k, n, 512));
      std::fprintf(stdout, "dot n=%-6d %-15s %8.2f Gweights/s\n", n, k.name.c_str(), rate.back() / 1e9);
    }
    std::fprintf(stdout,
                 "dot n=%-6d PQ2_0 simd / generic = %.2f, PQ2_0 / Q2_0 = %.2f, PTQ1_0 simd / generic = %.2f, "
                 "PTQ1_0 / TQ1_0 = %.2f\n",
                 n, rate[1] / rate[0], rate[1] / rate[2], rate[4] / rate[3], rate[4] / rate[5]);
    if (rate[6] > 0) std::fprintf(stdout, "dot n=%-6d PTQ1_0 256-bit / 128-bit = %.2f\n", n, rate[7] / rate[6]);
  }
  std::fflush(stdout);
  if (kernelsOnly) return 0;

  const bool smallOnly = hasFlag(argc, argv, "--small-only");
  int threads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
  for (int a = 1; a + 1 < argc; ++a)
    if (std::string(argv[a]) == "--threads") threads = std::max(1, std::atoi(argv[a + 1]));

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
  if (!decodeComparison("small", small, threads, 128, dir.path, &smallFigures)) return 1;
  // fewer tokens a round: the slowest type decodes this one at a few tokens a second
  if (!smallOnly && !decodeComparison("1B", large, threads, 32, dir.path, &largeFigures)) return 1;
  const DecodeFigures& last = smallOnly ? smallFigures : largeFigures;
  std::fprintf(stdout, "ratio=%.3f\n", last.tps[0] / last.tps[1]);
  return 0;
}

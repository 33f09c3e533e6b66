// Local decoding against what the machine can do, in one run with alternating rounds:
//
// 1. The sweep: a random-weight ~1 B model in Q4_0, Q8_0, TQ1_0, PQ2_0 and PTQ1_0, each at
//    1, 4, 8 and all usable threads, decoded by three paths in turn, round after round:
//    LocalInference (facade, inference worker, libtamsel, the CPU kernels it loaded), the
//    app's library in a bare loop (its API, the engine's persistent pool), and stock
//    llama.cpp (the pinned sources without our patches, built for this machine: the
//    helper process local_decode_stock) where the type exists there. A round at a count
//    at least two below the usable cores runs all three paths on the same CPUs, one more
//    than the count, another set each round, passing over CPUs other programs kept busy
//    just before it (confine, roundCpus). Medians of the rounds, then "sweep_worst="
//    (the lowest LocalInference over stock over every type and count) and
//    "default_vs_best=" (the lowest, over the types, of LocalInference at the count the
//    app picks by itself over its best count; where the two differ, timed again in
//    alternating rounds of those two counts, a model load each, since the cells run
//    minutes apart).
// 2. bandwidth_share for Q4_0 and PQ2_0 at their best count: the weight bytes one token
//    reads times the bare loop's tokens per second, over the read bandwidth of a 1 GiB
//    buffer at the same thread count (read with the widest vector loads the processor
//    has) measured between the rounds.
// 3. A ~100 M-parameter Q8_0 model through LocalInference against a bare decode loop over
//    a build of the same patched sources made for this machine (-march=native; the helper
//    local_decode_native), same threads (4 unless --threads), cache type and greedy
//    sampling. Each run's line says the count the app's thread governor left the reply at
//    and the bare loop's mean decode call (the governor's trace gives the app's path's, a
//    window of 8 decodes at a time). Last line: "ratio=<LocalInference over the native bare loop>".
// Between 2 and 3 (with stock): the 1 B Q4_0 model's prompt processing, about 512 tokens,
// through LocalInference and stock at 4 and all usable threads; "prefill_ratio=".
//
// With --shared N, instead: the machine is kept busy by N spinning threads, and
// LocalInference at the given thread count is compared with itself at half of it and with
// the app-library bare loop (which has no thread governor) at the full count. Last line:
// "more_over_fewer=<LocalInference at N threads over at N/2>".
//
// With --only facade (or --only bare), only that side of 3 runs its rounds, for a profiler
// attached to the whole process; with --only Q4_0 (or PQ2_0), only that bandwidth share at
// 4 threads; --no-sweep leaves 1 and 2 out, --no-bandwidth 2, --no-prefill the prompt processing.
//
// --counts 1,2,15 sweeps those counts instead, --types Q4_0,PQ2_0 those types, --no-stock leaves its stock side out (on
// a busy machine stock llama.cpp, which spins at every barrier, can take minutes a round at all cores).
//
// Every timed side of every round records the share of the busy time of the CPUs the bench
// may use that the host took from this guest over it (steal), printed after the round's
// other figures; "host_steal=" before "sweep_worst=" is the median over every timed round of
// the sweep, rounds run again included. With --max-steal P (percent), a round in which some
// side saw more than P % runs again, all its sides in their order, at most 3 times; the
// rounds lines say how often each one did ("*": the one kept still saw more, and counts).
//
//   local_decode [--threads N] [--tokens N] [--runs N] [--no-bandwidth] [--no-sweep] [--no-prefill] [--shared N]
//                [--counts N,N...] [--types T,T...] [--only facade|bare|Q4_0|PQ2_0] [--max-steal P]

#include "compute_pool.h"
#include "cpu_topology.h"
#include "gguf.h"
#include "llama.h"
#include "local_inference/inference_environment.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/preferences.h"
#include "prism_gguf.h"
#include "tamsel/binding/tamsel_io.h"
#include "thread_governor.h"
#include "tiny_gguf.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The CPU kernels' level the llama library loaded; absent when it has one built in.
extern "C" const char* corvelle_cpu_variant(void) __attribute__((weak));

using namespace corvelle::app;

namespace {

struct Options {
  int threads = std::min(4, corvelle::engine::thisMachine().usable);
  int tokens = 256;
  int runs = 5;
  bool bandwidth = true;
  bool sweep = true;
  bool stock = true;        // the sweep's stock llama.cpp side
  bool prefill = true;      // the prompt processing against stock
  std::string types;        // the sweep's types, comma-separated; empty: all five
  std::vector<int> counts;  // the sweep's thread counts; empty: 1, 4, 8 and all usable cores
  int shared = 0;           // spinning threads that keep the machine busy
  double maxSteal = -1;     // a round whose steal share passed this (a share, not percent) runs again; <0: never
  std::string only;         // "facade" or "bare": that side alone; "Q4_0" or "PQ2_0": that share alone
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    // The one option without a value, anywhere among the others.
    if (key == "--no-bandwidth") {
      o.bandwidth = false;
      continue;
    }
    if (key == "--no-stock") {
      o.stock = false;
      continue;
    }
    if (key == "--no-prefill") {
      o.prefill = false;
      continue;
    }
    if (key == "--no-sweep") {
      o.sweep = false;
      continue;
    }
    if (i + 1 >= argc) {
      if (key == "--max-steal") {
        std::fprintf(stderr, "--max-steal takes a percent from 0 to 100\n");
        std::exit(2);
      }
      break;
    }
    const int value = std::atoi(argv[++i]);
    if (key == "--max-steal") {
      // A percent of the CPUs' busy time: text, or a share the host cannot take, would
      // otherwise run every round again (as 0) or none (past 100) without a word.
      char* end = nullptr;
      const double percent = std::strtod(argv[i], &end);
      if (end == argv[i] || *end != '\0' || !(percent >= 0 && percent <= 100)) {
        std::fprintf(stderr, "--max-steal takes a percent from 0 to 100, not \"%s\"\n", argv[i]);
        std::exit(2);
      }
      o.maxSteal = percent / 100.0;
    } else if (key == "--threads")
      o.threads = std::max(1, value);
    else if (key == "--tokens")
      o.tokens = std::max(8, value);
    else if (key == "--runs")
      o.runs = std::max(1, value);
    else if (key == "--shared")
      o.shared = std::max(0, value);
    else if (key == "--only")
      o.only = argv[i];
    else if (key == "--types")
      o.types = argv[i];
    else if (key == "--counts") {
      for (const char* c = argv[i]; *c;) {
        o.counts.push_back(std::max(1, std::atoi(c)));
        while (*c && *c != ',') ++c;
        if (*c == ',') ++c;
      }
    }
  }
  return o;
}

void quietLog(lm_ggml_log_level, const char*, void*) {}

// The host of a shared guest takes CPU time from its vCPUs ("steal"): a round it took much
// from says little about the code it timed, so every timed side records the steal share of
// the CPUs this process may use (its helpers inherit them) over its own span; -1: no figure.
template <typename Side>
auto stealOver(double* share, Side side) {
  const corvelle::engine::CpuTicks before = corvelle::engine::readCpuTicks();
  auto out = side();
  *share = corvelle::engine::stealShare(before, corvelle::engine::readCpuTicks());
  return out;
}

// The CPUs this process may use, as the kernel gave them at the start.
const std::vector<int>& allowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
  }();
  return cpus;
}

// Every thread of process `pid` (0: this one) to `cpus`. On a guest whose vCPUs the host
// runs on cores of unlike speed and memory links, a pool's threads stay on the vCPUs they
// first woke on, so two paths timed in turn at the same count can each keep their own
// vCPUs for a whole cell: the sweep's rounds of a count at least two below the usable cores
// confine all three paths to the same CPUs, a different set each round.
void confine(qint64 pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  const QString tasks = pid > 0 ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    sched_setaffinity(pid_t(tid.toInt()), sizeof set, &set);  // a thread that ended meanwhile is no matter
}

// The share of each allowed CPU's time over `span` that went to work (the host's steal
// left out), in the order of allowedCpus(); read while this process's threads sleep, it is
// what other programs keep busy.
std::vector<double> cpuBusy(std::chrono::milliseconds span = std::chrono::milliseconds(100)) {
  const std::string before = corvelle::engine::readProcStat();
  std::this_thread::sleep_for(span);
  const std::string after = corvelle::engine::readProcStat();
  std::vector<double> out;
  for (int cpu : allowedCpus()) {
    const auto only = [cpu](int n) { return n == cpu; };
    const corvelle::engine::CpuTicks a = corvelle::engine::parseCpuTicks(before, only);
    const corvelle::engine::CpuTicks b = corvelle::engine::parseCpuTicks(after, only);
    const double work = double(b.busy - b.steal) - double(a.busy - a.steal);
    const double total = double(b.busy + b.idle) - double(a.busy + a.idle);
    out.push_back(a.cpus == 1 && b.cpus == 1 && total > 0 ? std::clamp(work / total, 0.0, 1.0) : 0.0);
  }
  return out;
}

// The CPUs of round `round` at `threads` threads: one more than the threads (the app's
// other threads wake between tokens), consecutive from a start that moves each round,
// passing over those other programs kept busy just before (confined to one of them, the
// app's threads would wait to run, and its governor take threads away, where the other
// paths ran on); all of them where that many are not fewer than the usable ones.
std::vector<int> roundCpus(int threads, int round) {
  const std::vector<int>& all = allowedCpus();
  const size_t want = size_t(threads) + 1;
  if (want >= all.size()) return all;
  const std::vector<double> busy = cpuBusy();
  std::vector<size_t> order;
  for (size_t i = 0; i < all.size(); ++i) order.push_back((size_t(round) * want + i) % all.size());
  std::stable_partition(order.begin(), order.end(), [&busy](size_t i) { return busy[i] < 0.25; });
  std::vector<int> out;
  for (size_t i = 0; i < want; ++i) out.push_back(all[order[i]]);
  std::sort(out.begin(), out.end());
  return out;
}

// Every round's steal shares run to the end for "host_steal=", rounds run again included.
std::vector<double>& timedSteal() {
  static std::vector<double> shares;
  return shares;
}

// The median of the shares that have a figure, -1 with none.
double medianSteal(std::vector<double> shares) {
  shares.erase(std::remove_if(shares.begin(), shares.end(), [](double s) { return s < 0; }), shares.end());
  if (shares.empty()) return -1;
  std::sort(shares.begin(), shares.end());
  const size_t n = shares.size();
  return n % 2 ? shares[n / 2] : (shares[n / 2 - 1] + shares[n / 2]) / 2;
}

// How one round went under --max-steal: how often it ran again, and whether the one kept
// still saw more steal than allowed.
struct RoundSteal {
  int again = 0;
  bool above = false;
};

constexpr int kMaxAgain = 3;

// Runs one round: `round()` runs all its sides in their order and returns the steal share
// each saw. A round in which some side saw more than `limit` runs again, all sides, at most
// kMaxAgain times; the last run is kept (its figures are what the caller's captures hold).
template <typename Round>
RoundSteal steadyRound(double limit, Round round) {
  RoundSteal out;
  for (;;) {
    const std::vector<double> shares = round();
    timedSteal().insert(timedSteal().end(), shares.begin(), shares.end());
    const bool above = limit >= 0 && std::any_of(shares.begin(), shares.end(), [limit](double s) { return s > limit; });
    if (!above || out.again == kMaxAgain) {
      out.above = above;
      return out;
    }
    ++out.again;
  }
}

// "0.03/0.12/-": one share a round, "-" where the kernel gave no figure.
std::string stealList(const std::vector<double>& shares) {
  std::string out;
  char text[16];
  for (double s : shares) {
    if (s < 0)
      std::snprintf(text, sizeof text, "-");
    else
      std::snprintf(text, sizeof text, "%.2f", s);
    out += (out.empty() ? "" : "/") + std::string(text);
  }
  return out;
}

// " | run again above 5.0 % steal 0/1/3*" (a "*": the round kept still saw more), empty
// without --max-steal.
std::string againList(double limit, const std::vector<RoundSteal>& rounds) {
  if (limit < 0) return {};
  char head[64];
  std::snprintf(head, sizeof head, " | run again above %.1f %% steal ", limit * 100);
  std::string out = head;
  for (size_t i = 0; i < rounds.size(); ++i)
    out += (i ? "/" : "") + std::to_string(rounds[i].again) + (rounds[i].above ? "*" : "");
  return out;
}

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
    _vocab = _model ? llama_model_get_vocab(_model) : nullptr;
    // As the engine runs: one persistent pool of threads, here from the start as the
    // engine's runs once its calibration found the cores its own (the rounds take turns).
    _pool = corvelle::engine::makeComputePool(threads);
    corvelle::engine::setMachineShared(_pool.get(), false);
    if (_ctx && _pool) llama_attach_threadpool(_ctx, _pool.get(), _pool.get());
  }
  ~Bare() {
    llama_free(_ctx);
    _pool.reset();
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
    double decodeSeconds = 0;
    int decodes = 0;
    while (int(out.size()) < maxTokens && !llama_vocab_is_eog(_vocab, token)) {
      out.push_back(token);
      if (int(out.size()) >= maxTokens) break;
      const auto decodeStart = std::chrono::steady_clock::now();
      llama_decode(_ctx, llama_batch_get_one(&token, 1));
      decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - decodeStart).count();
      ++decodes;
      token = llama_sampler_sample(greedy, _ctx, -1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    _betweenMs = decodes > 0 ? (seconds - decodeSeconds) * 1e3 / decodes : 0.0;
    _decodeMs = decodes > 0 ? decodeSeconds * 1e3 / decodes : 0.0;
    llama_sampler_free(greedy);
    return {out, seconds};
  }

  // The last run's time a token outside the decode (sampling), in milliseconds.
  double betweenMs() const { return _betweenMs; }
  // The last run's mean wall time of one decode call, in milliseconds.
  double decodeMs() const { return _decodeMs; }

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
  corvelle::engine::ComputePool _pool;
  double _betweenMs = 0.0;
  double _decodeMs = 0.0;
};

// The bare loop of the native build, in its helper process.
class NativeLoop {
 public:
  NativeLoop(const QString& model, int threads, const QString& helper = QStringLiteral("local_decode_native")) {
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(helper);
    _process.setProgram(program);
    _process.setArguments({model, QString::number(threads)});
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    // Its load done before the first round, which it would otherwise share the cores with.
    _ok = _process.waitForStarted(10000) && readLine() == "ready";
  }
  ~NativeLoop() {
    _process.closeWriteChannel();
    if (!_process.waitForFinished(10000)) _process.kill();
  }
  bool ok() const { return _ok; }
  qint64 pid() const { return _process.processId(); }
  // The prompt's tokens decoded (at most a batch) and the seconds of their decode and first
  // sample; `all`, when given, receives the prompt's whole count.
  std::pair<int, double> prefill(const std::string& prompt, int* all = nullptr) {
    _process.write(("prefill 0 " + prompt + "\n").c_str());
    int tokens = 0, whole = 0;
    double seconds = 0;
    std::sscanf(readLine().c_str(), "%d %lf %d", &tokens, &seconds, &whole);
    if (all) *all = whole;
    return {tokens, seconds};
  }
  // Tokens decoded and the seconds from the first one; {0, 0} when the helper failed.
  std::pair<int, double> run(const std::string& prompt, int maxTokens) {
    _process.write(("run " + std::to_string(maxTokens) + " " + prompt + "\n").c_str());
    int tokens = 0;
    double seconds = 0;
    std::sscanf(readLine().c_str(), "%d %lf", &tokens, &seconds);
    return {tokens, seconds};
  }

 private:
  // The next answer line without its end; empty when the helper gave none.
  std::string readLine() {
    while (!_process.canReadLine()) {
      if (!_process.waitForReadyRead(600000)) return {};
    }
    return _process.readLine().trimmed().toStdString();
  }

  QProcess _process;
  bool _ok = false;
};

// Bytes of the weights one token reads: every tensor but the embedding table, of
// which it reads one row.
double weightBytesPerToken(const std::string& path) {
  lm_gguf_init_params params{};
  params.no_alloc = true;
  lm_gguf_context* g = lm_gguf_init_from_file(path.c_str(), params);
  if (!g) return 0;
  double bytes = 0;
  for (int64_t i = 0; i < lm_gguf_get_n_tensors(g); ++i) {
    if (std::string(lm_gguf_get_tensor_name(g, i)) == "token_embd.weight") continue;
    bytes += double(lm_gguf_get_tensor_size(g, i));
  }
  lm_gguf_free(g);
  return bytes;
}

// A 1 GiB buffer of ones on 2 MiB pages where the system allows, as the engine's large
// buffers are: the reading is then the memory's, not the address translations'.
std::pair<const uint64_t*, size_t> readBuffer() {
  static const std::pair<const uint64_t*, size_t> buffer = [] {
    const size_t count = (size_t(1) << 30) / sizeof(uint64_t), bytes = count * sizeof(uint64_t);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t* words = p != MAP_FAILED ? static_cast<uint64_t*>(p) : new uint64_t[count];
    if (p != MAP_FAILED) ::madvise(p, bytes, MADV_HUGEPAGE);
    std::fill(words, words + count, uint64_t(1));
    return std::pair<const uint64_t*, size_t>(words, count);
  }();
  return buffer;
}

// The sum of `count` words read with the widest loads the processor has: a scalar loop
// retires fewer bytes a cycle than the memory can deliver to one core, and so would
// understate the bandwidth and overstate every share.
__attribute__((target("avx512f"))) uint64_t sumWords512(const uint64_t* p, size_t count) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    a = _mm512_add_epi64(a, _mm512_loadu_si512(p + i));
    b = _mm512_add_epi64(b, _mm512_loadu_si512(p + i + 8));
    c = _mm512_add_epi64(c, _mm512_loadu_si512(p + i + 16));
    d = _mm512_add_epi64(d, _mm512_loadu_si512(p + i + 24));
  }
  uint64_t sum = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d))));
  for (; i < count; ++i) sum += p[i];
  return sum;
}

__attribute__((target("avx2"))) uint64_t sumWords256(const uint64_t* p, size_t count) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
  uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < count; ++i) sum += p[i];
  return sum;
}

uint64_t sumWords(const uint64_t* p, size_t count) {
  static const int width = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 64;
  if (width == 512) return sumWords512(p, count);
  if (width == 256) return sumWords256(p, count);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  for (; i < count; ++i) a += p[i];
  return a + b + c + d;
}

// Read bandwidth of `threads` threads summing their share of the buffer, bytes/s.
double readBandwidth(int threads) {
  const auto [buffer, words] = readBuffer();
  std::atomic<uint64_t> sink{0};
  const size_t share = words / size_t(threads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { sink += sumWords(buffer + size_t(t) * share, share); });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 && sink.load() > 0 ? double(share * size_t(threads) * sizeof(uint64_t)) / seconds : 0.0;
}

// The ~1 B model of the sweep and the bandwidth shares.
corvelle::test::TinyGgufOptions billionModel() {
  corvelle::test::TinyGgufOptions big;
  big.layers = 16;
  big.embeddingWidth = 2048;
  big.heads = 32;
  big.kvHeads = 8;
  big.feedForwardWidth = 8192;
  big.contextLength = 2048;
  big.tensorType = corvelle::test::TinyTensorType::Q8_0;
  big.name = "corvelle-bench-1b";
  return big;
}

// Alternating rounds of the buffer read and a greedy decode; the share of the best of each.
void bandwidthShare(const char* label, const std::string& path, int threads, int tokens, int runs, double maxSteal) {
  Bare bare(path, threads);
  if (!bare.ok()) {
    std::printf("%s: cannot load the model\n", label);
    return;
  }
  const double bytes = weightBytesPerToken(path);
  double bestRate = 0, bestBandwidth = 0;
  std::vector<double> readRounds, rateRounds, readSteal, bareSteal;
  std::vector<RoundSteal> again;
  readBandwidth(threads);  // the buffer's pages and the caches warm before the first timed read
  for (int run = 0; run < runs; ++run) {
    double bandwidth = 0, rate = 0, shares[2] = {-1, -1};
    again.push_back(steadyRound(maxSteal, [&] {
      // The decode's pool threads poll for work a while after the last token: the reads wait
      // until they sleep, so as not to share the cores with them. Several reads a round: one
      // read lasts a few milliseconds, short enough for a burst of other work to halve it,
      // and the best of more reads is never easier on the share.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bandwidth = stealOver(&shares[0], [&] {
        double best = 0;
        for (int read = 0; read < 4; ++read) best = std::max(best, readBandwidth(threads));
        return best;
      });
      const auto [reply, seconds] = stealOver(&shares[1], [&] { return bare.run("Once upon a time", tokens); });
      rate = reply.size() > 1 && seconds > 0 ? double(reply.size() - 1) / seconds : 0.0;
      return std::vector<double>(shares, shares + 2);
    }));
    bestBandwidth = std::max(bestBandwidth, bandwidth);
    bestRate = std::max(bestRate, rate);
    readRounds.push_back(bandwidth / 1e9);
    rateRounds.push_back(rate);
    readSteal.push_back(shares[0]);
    bareSteal.push_back(shares[1]);
  }
  const auto list = [](const std::vector<double>& v) {
    std::string out;
    char text[32];
    for (double r : v) {
      std::snprintf(text, sizeof text, "%.1f", r);
      out += (out.empty() ? "" : "/") + std::string(text);
    }
    return out;
  };
  std::printf("%s %2d threads bandwidth rounds: read %s GB/s | bare %s tok/s | steal read %s, bare %s%s\n", label,
              threads, list(readRounds).c_str(), list(rateRounds).c_str(), stealList(readSteal).c_str(),
              stealList(bareSteal).c_str(), againList(maxSteal, again).c_str());
  const double share = bestBandwidth > 0 ? bytes * bestRate / bestBandwidth : 0;
  std::printf("%s: %.0f MiB read per token, %.2f tok/s at %d threads, read bandwidth %.1f GB/s\n", label,
              bytes / 1048576.0, bestRate, threads, bestBandwidth / 1e9);
  std::printf("bandwidth_share %s=%.3f\n", label, share);
}

// The bandwidth shares of the ~1 B model, written once in Q8_0 and converted to each
// measured type (only `only` when it names one), at the type's count in `threads` (4 when
// it has none); false when a model cannot be written.
bool bandwidthShares(const QTemporaryDir& home, int runs, const std::string& only,
                     const std::map<std::string, int>& threads, double maxSteal) {
  const corvelle::test::TinyGgufOptions big = billionModel();
  std::string error;
  const std::string source = home.filePath(QStringLiteral("bench-1b-q8_0.gguf")).toStdString();
  if (!corvelle::test::writeTinyGguf(source, big, &error)) {
    std::fprintf(stderr, "cannot write the 1 B model: %s\n", error.c_str());
    return false;
  }
  std::printf("1 B model: %.2f B parameters\n", double(corvelle::test::tinyGgufParameterCount(big)) / 1e9);
  for (const auto& [label, type] :
       {std::pair{"Q4_0", quarrow::tools::WeightType::Q4_0}, std::pair{"PQ2_0", quarrow::tools::WeightType::PQ2_0}}) {
    if (!only.empty() && only != label) continue;
    const std::string converted = home.filePath(QStringLiteral("bench-1b-%1.gguf").arg(label)).toStdString();
    quarrow::tools::ConvertOptions co;
    co.weightType = type;
    if (!quarrow::tools::convertGguf(source, converted, co, &error)) {
      std::fprintf(stderr, "cannot convert to %s: %s\n", label, error.c_str());
      return false;
    }
    const auto count = threads.find(label);
    bandwidthShare(label, converted,
                   count != threads.end() ? count->second : std::min(4, corvelle::engine::thisMachine().usable), 64,
                   runs, maxSteal);
    std::remove(converted.c_str());
  }
  std::remove(source.c_str());
  return true;
}

// One streamed reply through the facade: its tokens (one for the first piece, then the
// engine's count of each later one: a piece that completes a character stands for several,
// and a token inside a character shows no piece of its own) and the seconds from the first
// piece to the end of the stream.
QCoro::Task<std::pair<int, double>> facadeRun(QString prompt, int maxTokens) {
  CompleteStreamOptions options;
  options.penaltyRepeat = 1.0;
  options.minP = 0.0;
  auto stream = LocalInference::instance().completeStream(prompt, maxTokens, 0.0, options);
  int pieces = 0;
  qint64 tokens = 0;
  QElapsedTimer timer;
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    if (pieces++ == 0) {
      timer.start();
      tokens = 1;
    } else {
      tokens += std::max<qint64>(0, (*it).tokenCount);
    }
  }
  co_return std::make_pair(int(tokens), pieces > 0 ? double(timer.nsecsElapsed()) / 1e9 : 0.0);
}

// Seconds from a request of one token to its piece: the prompt's processing through the
// app's path.
QCoro::Task<double> facadePrefill(QString prompt) {
  CompleteStreamOptions options;
  options.penaltyRepeat = 1.0;
  options.minP = 0.0;
  QElapsedTimer timer;
  timer.start();
  auto stream = LocalInference::instance().completeStream(prompt, 1, 0.0, options);
  double seconds = 0;
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    if (seconds == 0) seconds = double(timer.nsecsElapsed()) / 1e9;
  }
  co_return seconds;
}

// Loads the model into LocalInference at `threads` threads; false with a note when it cannot.
bool loadFacadeModel(const QString& path, int threads) {
  InferenceConfig config;
  config.contextSize = 2048;
  config.threads = threads;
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
    return false;
  }
  return true;
}

void unloadFacadeModel() {
  await([]() -> QCoro::Task<bool> {
    auto unload = LocalInference::instance().unloadModel();
    co_await std::move(unload);
    co_return true;
  }());
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "36/35/27": each round's figure. On a shared machine their spread says more than a median.
std::string roundsList(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : "/") + std::to_string(int(x + 0.5));
  return out;
}

double rateOf(int tokens, double seconds) { return seconds > 0 && tokens > 1 ? (tokens - 1) / seconds : 0.0; }

struct SweepType {
  const char* label;
  quarrow::tools::WeightType type;
  bool stock;  // stock llama.cpp has the type
};

// The sweep (see the top). `bestCounts` receives each type's fastest count through
// LocalInference; false when a model cannot be written or a helper not started.
bool sweep(const QTemporaryDir& home, int runs, std::vector<int> only, bool withStock, const std::string& onlyTypes,
           double maxSteal, std::map<std::string, int>* bestCounts) {
  const corvelle::engine::CpuCounts cpus = corvelle::engine::thisMachine();
  std::vector<int> counts;
  if (only.empty()) only = {1, 4, 8, cpus.physical, cpus.usable};
  for (int n : only) {
    if (n <= cpus.usable && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  const int chosen = corvelle::engine::computeThreads(0, cpus);
  // The app's own count is always swept, or "default_vs_best" would have nothing to compare.
  if (std::find(counts.begin(), counts.end(), chosen) == counts.end()) counts.push_back(chosen);
  std::sort(counts.begin(), counts.end());
  constexpr int kTokens = 32;
  const corvelle::test::TinyGgufOptions big = billionModel();
  std::string error;
  const std::string source = home.filePath(QStringLiteral("sweep-1b-Q8_0.gguf")).toStdString();
  if (!corvelle::test::writeTinyGguf(source, big, &error)) {
    std::fprintf(stderr, "cannot write the 1 B model: %s\n", error.c_str());
    return false;
  }
  std::printf(
      "sweep: %.2f B parameters, tg%d, %d rounds, usable cores %d, the app's own count %d; a round at least two "
      "below the usable cores runs every path on the same CPUs, one more than its threads, another set each round, "
      "passing over CPUs others kept busy\n",
      double(corvelle::test::tinyGgufParameterCount(big)) / 1e9, kTokens, runs, cpus.usable, chosen);
  RuntimeRegistry::instance().clearForTesting();
  registerDefaultRuntimes(RuntimeRegistry::instance());
  double worst = 0, defaultVsBest = 0;
  bool anyStock = false, anyDefault = false;
  const SweepType types[] = {{"Q4_0", quarrow::tools::WeightType::Q4_0, true},
                             {"Q8_0", quarrow::tools::WeightType::Q8_0, true},
                             {"TQ1_0", quarrow::tools::WeightType::TQ1_0, true},
                             {"PQ2_0", quarrow::tools::WeightType::PQ2_0, false},
                             {"PTQ1_0", quarrow::tools::WeightType::PTQ1_0, false}};
  const std::string prompt = "Once upon a time";
  // Pool threads poll for the next graph a while after a side's last one (stock's for about
  // a tenth of a second): each side starts once the one before it went quiet, or it would
  // time its cores shared with the other's spinners.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  for (const SweepType& t : types) {
    if (!onlyTypes.empty() && ("," + onlyTypes + ",").find("," + std::string(t.label) + ",") == std::string::npos)
      continue;
    std::string path = source;
    if (t.type != quarrow::tools::WeightType::Q8_0) {
      path = home.filePath(QStringLiteral("sweep-1b-%1.gguf").arg(t.label)).toStdString();
      quarrow::tools::ConvertOptions co;
      co.weightType = t.type;
      if (!quarrow::tools::convertGguf(source, path, co, &error)) {
        std::fprintf(stderr, "cannot convert to %s: %s\n", t.label, error.c_str());
        return false;
      }
    }
    std::map<int, double> facadeAt;
    for (int n : counts) {
      Bare bare(path, n);
      if (!bare.ok()) {
        std::printf("%s %d threads: the app's library cannot load the model\n", t.label, n);
        continue;
      }
      std::optional<NativeLoop> stock;
      if (t.stock && withStock) {
        stock.emplace(QString::fromStdString(path), n, QStringLiteral("local_decode_stock"));
        if (!stock->ok()) {
          std::fprintf(stderr, "cannot start local_decode_stock (build it: ninja local_decode)\n");
          return false;
        }
      }
      if (!loadFacadeModel(QString::fromStdString(path), n)) return false;
      std::vector<double> facade, appBare, native, facadeThreads, bareBetween;
      std::vector<double> facadeSteal, bareSteal, stockSteal;
      std::vector<RoundSteal> again;
      // A first round of each side warms the pages and the pools; then the rounds count.
      for (int run = -1; run < runs; ++run) {
        std::pair<int, double> facadeRound, stockRound;
        std::pair<std::vector<llama_token>, double> bareRound;
        int settled = 0;
        double shares[3] = {-1, -1, -1};
        const auto round = [&] {
          const std::vector<int> cpus = roundCpus(n, run + 1);
          if (cpus.size() < allowedCpus().size()) {
            confine(0, cpus);
            if (stock) confine(stock->pid(), cpus);
          }
          facadeRound =
              stealOver(&shares[0], [&] { return await(facadeRun(QString::fromStdString(prompt), kTokens)); });
          // the count the app's thread governor left the round's decodes at
          settled = corvelle::tamsel::tamselDecodeThreads(QString::fromStdString(path));
          settle();
          bareRound = stealOver(&shares[1], [&] { return bare.run(prompt, kTokens); });
          settle();
          if (stock) stockRound = stealOver(&shares[2], [&] { return stock->run(prompt, kTokens); });
          settle();
          return stock ? std::vector<double>(shares, shares + 3) : std::vector<double>(shares, shares + 2);
        };
        if (run < 0) {
          round();
          continue;
        }
        again.push_back(steadyRound(maxSteal, round));
        facade.push_back(rateOf(facadeRound.first, facadeRound.second));
        facadeThreads.push_back(settled);
        appBare.push_back(rateOf(int(bareRound.first.size()), bareRound.second));
        bareBetween.push_back(bare.betweenMs());
        facadeSteal.push_back(shares[0]);
        bareSteal.push_back(shares[1]);
        if (stock) {
          native.push_back(rateOf(stockRound.first, stockRound.second));
          stockSteal.push_back(shares[2]);
        }
      }
      unloadFacadeModel();
      confine(0, allowedCpus());
      const double f = medianOf(facade), b = medianOf(appBare), st = medianOf(native);
      facadeAt[n] = f;
      std::printf(
          "%-6s %2d threads rounds: LocalInference %s (left at %s threads) | bare %s (%.3f ms a token outside the "
          "decode) | stock %s | steal LocalInference %s, bare %s, stock %s%s\n",
          t.label, n, roundsList(facade).c_str(), roundsList(facadeThreads).c_str(), roundsList(appBare).c_str(),
          medianOf(bareBetween), stock ? roundsList(native).c_str() : "-", stealList(facadeSteal).c_str(),
          stealList(bareSteal).c_str(), stock ? stealList(stockSteal).c_str() : "-",
          againList(maxSteal, again).c_str());
      if (stock) {
        std::printf(
            "%-6s %2d threads: LocalInference %6.1f | app-library bare loop %6.1f | stock native %6.1f tok/s"
            " (medians; LocalInference over stock %.3f)\n",
            t.label, n, f, b, st, st > 0 ? f / st : 0.0);
        const double r = st > 0 ? f / st : 0.0;
        worst = anyStock ? std::min(worst, r) : r;
        anyStock = true;
      } else {
        std::printf("%-6s %2d threads: LocalInference %6.1f | app-library bare loop %6.1f tok/s (medians; %s)\n",
                    t.label, n, f, b, t.stock ? "stock left out" : "no stock type");
      }
      std::fflush(stdout);
    }
    const auto best = std::max_element(facadeAt.begin(), facadeAt.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != facadeAt.end()) (*bestCounts)[t.label] = best->first;
    if (best != facadeAt.end() && facadeAt.count(chosen) && best->second > 0) {
      double r = facadeAt[chosen] / best->second;
      std::printf("%s: fastest at %d threads; the app's own count %d gives %.3f of it\n", t.label, best->first, chosen,
                  r);
      // The cells ran minutes apart, and this machine's speed drifts between them by more
      // than the figure's margin: the two counts again in alternating rounds of their own,
      // a load each (as a change of the count is in the app).
      if (best->first != chosen) {
        const int counts2[2] = {chosen, best->first};
        std::vector<double> rates[2], steals[2];
        std::vector<RoundSteal> again;
        for (int run = -1; run < runs; ++run) {
          std::pair<int, double> sides[2];
          double shares[2] = {-1, -1};
          bool loaded = true;
          const auto round = [&] {
            for (int side = 0; side < 2 && loaded; ++side) {
              loaded = loadFacadeModel(QString::fromStdString(path), counts2[side]);
              if (!loaded) break;
              sides[side] =
                  stealOver(&shares[side], [&] { return await(facadeRun(QString::fromStdString(prompt), kTokens)); });
              unloadFacadeModel();
              settle();
            }
            return std::vector<double>(shares, shares + 2);
          };
          if (run < 0) {
            round();
          } else {
            again.push_back(steadyRound(maxSteal, round));
          }
          if (!loaded) return false;
          if (run < 0) continue;
          for (int side = 0; side < 2; ++side) {
            rates[side].push_back(rateOf(sides[side].first, sides[side].second));
            steals[side].push_back(shares[side]);
          }
        }
        const double own = medianOf(rates[0]), fastest = medianOf(rates[1]);
        r = fastest > 0 ? own / fastest : 0.0;
        std::printf(
            "%-6s alternating rounds, a load each: LocalInference %d threads %s | %d threads %s | steal %s, %s%s\n",
            t.label, chosen, roundsList(rates[0]).c_str(), best->first, roundsList(rates[1]).c_str(),
            stealList(steals[0]).c_str(), stealList(steals[1]).c_str(), againList(maxSteal, again).c_str());
        std::printf("%s: the app's own count %d gives %.3f of %d threads in alternating rounds (medians %.1f, %.1f)\n",
                    t.label, chosen, r, best->first, own, fastest);
      }
      defaultVsBest = anyDefault ? std::min(defaultVsBest, r) : r;
      anyDefault = true;
    }
    if (path != source) std::remove(path.c_str());
  }
  std::remove(source.c_str());
  std::printf("host_steal=%.3f\n", medianSteal(timedSteal()));
  std::printf("sweep_worst=%.3f\n", worst);
  std::printf("default_vs_best=%.3f\n", defaultVsBest);
  return true;
}

// Prompt processing (pp512) of the 1 B Q4_0 model through LocalInference and stock
// llama.cpp, at 4 and all usable threads, in alternating rounds; each round's prompt begins
// with another word, so that no side reuses the last one's cache. "prefill_ratio=" is the
// lower of the two counts' LocalInference over stock. Both rates count the prompt's tokens
// as stock's tokenizer does (the app's path adds at most its start token).
bool prefillRatio(const QTemporaryDir& home, int runs, double maxSteal) {
  const std::string source = home.filePath(QStringLiteral("prefill-1b-Q8_0.gguf")).toStdString();
  const std::string path = home.filePath(QStringLiteral("prefill-1b-Q4_0.gguf")).toStdString();
  std::string error;
  quarrow::tools::ConvertOptions co;
  co.weightType = quarrow::tools::WeightType::Q4_0;
  if (!corvelle::test::writeTinyGguf(source, billionModel(), &error) ||
      !quarrow::tools::convertGguf(source, path, co, &error)) {
    std::fprintf(stderr, "cannot write the 1 B Q4_0 model: %s\n", error.c_str());
    return false;
  }
  std::remove(source.c_str());
  const int usable = corvelle::engine::thisMachine().usable;
  std::vector<int> counts = {std::min(4, usable)};
  if (usable != counts[0]) counts.push_back(usable);
  double ratio = 0;
  bool any = false;
  for (int n : counts) {
    NativeLoop stock(QString::fromStdString(path), n, QStringLiteral("local_decode_stock"));
    if (!stock.ok()) {
      std::fprintf(stderr, "cannot start local_decode_stock (build it: ninja local_decode)\n");
      return false;
    }
    // About 512 of stock's tokens, whatever the vocabulary makes of the words.
    std::string body;
    for (int i = 0; i < 512; ++i) body += " word" + std::to_string(i % 97);
    int whole = 0;
    stock.prefill(body, &whole);
    if (whole <= 0) return false;
    // 500 of them, leaving room for the round's word and the start token.
    body.resize(std::min(body.size(), body.size() * 500 / size_t(whole)));
    if (!loadFacadeModel(QString::fromStdString(path), n)) return false;
    std::vector<double> facade, native, facadeSteal, stockSteal;
    std::vector<RoundSteal> again;
    int promptTokens = 0;
    // Every run of a round, one run again included, begins with a word of its own.
    int attempt = 0;
    try {
      for (int run = -1; run < runs; ++run) {
        double facadeSeconds = 0, shares[2] = {-1, -1};
        std::pair<int, double> stockRound;
        const auto round = [&] {
          const std::string prompt = "round" + std::to_string(attempt++) + body;
          facadeSeconds = stealOver(&shares[0], [&] { return await(facadePrefill(QString::fromStdString(prompt))); });
          stockRound = stealOver(&shares[1], [&] { return stock.prefill(prompt); });
          return std::vector<double>(shares, shares + 2);
        };
        if (run < 0) {
          round();
          promptTokens = stockRound.first;
          continue;
        }
        again.push_back(steadyRound(maxSteal, round));
        const auto [tokens, stockSeconds] = stockRound;
        promptTokens = tokens;
        facade.push_back(facadeSeconds > 0 ? tokens / facadeSeconds : 0.0);
        native.push_back(stockSeconds > 0 ? tokens / stockSeconds : 0.0);
        facadeSteal.push_back(shares[0]);
        stockSteal.push_back(shares[1]);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LocalInference cannot process the prompt: %s\n", e.what());
      return false;
    }
    const auto list = [](const std::vector<double>& v) {
      std::string out;
      for (double r : v) out += (out.empty() ? "" : "/") + std::to_string(int(r + 0.5));
      return out;
    };
    std::printf("Q4_0   %2d threads pp%d rounds: LocalInference %s | stock %s | steal LocalInference %s, stock %s%s\n",
                n, promptTokens, list(facade).c_str(), list(native).c_str(), stealList(facadeSteal).c_str(),
                stealList(stockSteal).c_str(), againList(maxSteal, again).c_str());
    unloadFacadeModel();
    const double f = medianOf(facade), st = medianOf(native);
    std::printf("Q4_0   %2d threads pp%d: LocalInference %7.1f | stock native %7.1f tok/s (medians; %.3f)\n", n,
                promptTokens, f, st, st > 0 ? f / st : 0.0);
    std::fflush(stdout);
    const double r = st > 0 ? f / st : 0.0;
    ratio = any ? std::min(ratio, r) : r;
    any = true;
  }
  std::remove(path.c_str());
  std::printf("prefill_ratio=%.3f\n", ratio);
  return true;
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

  if (opts.only == "Q4_0" || opts.only == "PQ2_0")
    return bandwidthShares(home, opts.runs, opts.only, {}, opts.maxSteal) ? 0 : 1;
  if (opts.sweep && opts.shared == 0 && opts.only.empty()) {
    std::map<std::string, int> bestCounts;
    if (!sweep(home, opts.runs, opts.counts, opts.stock, opts.types, opts.maxSteal, &bestCounts)) return 1;
    if (opts.bandwidth && !bandwidthShares(home, opts.runs, "", bestCounts, opts.maxSteal)) return 1;
    if (opts.stock && opts.prefill && !prefillRatio(home, opts.runs, opts.maxSteal)) return 1;
  }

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

  NativeLoop native(path, opts.threads);
  if (!native.ok()) {
    std::fprintf(stderr, "cannot start local_decode_native (build it: ninja local_decode)\n");
    return 1;
  }

  RuntimeRegistry::instance().clearForTesting();
  registerDefaultRuntimes(RuntimeRegistry::instance());
  const auto loadFacade = [&path](int threads) { return loadFacadeModel(path, threads); };

  if (opts.shared > 0) {
    // Other programs keep every core busy.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < opts.shared; ++i) {
      spinners.emplace_back([&stop] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
    const int fewer = std::max(1, opts.threads / 2);
    double bestMore = 0, bestFewer = 0, bestBare = 0;
    for (int run = 0; run < opts.runs; ++run) {
      double rates[2] = {0, 0}, bareRate = 0, shares[3] = {-1, -1, -1};
      bool loaded = true;
      const RoundSteal kept = steadyRound(opts.maxSteal, [&] {
        for (int i = 0; i < 2 && loaded; ++i) {
          if (!loadFacade(i == 0 ? opts.threads : fewer)) {
            loaded = false;
            break;
          }
          // Two replies: the second starts from the count the first settled on.
          await(facadeRun(QString::fromStdString(prompt), tokens));
          const auto [pieces, seconds] =
              stealOver(&shares[i], [&] { return await(facadeRun(QString::fromStdString(prompt), tokens)); });
          rates[i] = rateOf(pieces, seconds);
        }
        if (loaded) {
          const auto [appReply, appSeconds] = stealOver(&shares[2], [&] { return bare.run(prompt, tokens); });
          bareRate = rateOf(int(appReply.size()), appSeconds);
        }
        // A failed load ends the round at once: no share is above the limit.
        return loaded ? std::vector<double>(shares, shares + 3) : std::vector<double>{};
      });
      if (!loaded) {
        // joinable threads left at the return would end the process without its message
        stop = true;
        for (auto& t : spinners) t.join();
        return 1;
      }
      std::printf(
          "run %d: LocalInference %d threads %.1f tok/s | %d threads %.1f tok/s | app-library bare loop "
          "%d threads %.1f tok/s | steal %s%s\n",
          run + 1, opts.threads, rates[0], fewer, rates[1], opts.threads, bareRate,
          stealList(std::vector<double>(shares, shares + 3)).c_str(), againList(opts.maxSteal, {kept}).c_str());
      bestMore = std::max(bestMore, rates[0]);
      bestFewer = std::max(bestFewer, rates[1]);
      bestBare = std::max(bestBare, bareRate);
    }
    stop = true;
    for (auto& t : spinners) t.join();
    std::printf(
        "shared machine (%d spinning threads): LocalInference best %.1f tok/s at %d threads, %.1f at %d; "
        "app-library bare loop %.1f at %d\n",
        opts.shared, bestMore, opts.threads, bestFewer, fewer, bestBare, opts.threads);
    std::printf("more_over_fewer=%.3f\n", bestFewer > 0 ? bestMore / bestFewer : 0.0);
    return 0;
  }

  if (!loadFacade(opts.threads)) return 1;

  if (opts.only == "facade" || opts.only == "bare") {
    const bool facade = opts.only == "facade";
    for (int run = 0; run < opts.runs; ++run) {
      double rate = 0;
      if (facade) {
        const auto [pieces, seconds] = await(facadeRun(QString::fromStdString(prompt), tokens));
        rate = rateOf(pieces, seconds);
      } else {
        const auto [reply, seconds] = bare.run(prompt, tokens);
        rate = rateOf(int(reply.size()), seconds);
      }
      std::printf("run %d: %s %.1f tok/s\n", run + 1, facade ? "LocalInference" : "app-library bare loop", rate);
    }
    return 0;
  }

  // Interleaved runs; the best of each side is its speed with the least interference
  // from whatever else the machine runs.
  std::vector<double> facadeRates, appBareRates, bareRates;
  for (int run = 0; run < opts.runs; ++run) {
    std::pair<int, double> facadeRound, nativeRound;
    std::pair<std::vector<llama_token>, double> appRound;
    double shares[3] = {-1, -1, -1};
    int settled = 0;
    const RoundSteal kept = steadyRound(opts.maxSteal, [&] {
      facadeRound = stealOver(&shares[0], [&] { return await(facadeRun(QString::fromStdString(prompt), tokens)); });
      // The governor's count decides the app's path as much as the decode call does: a
      // round left below the bare loop's count is slower for that alone.
      settled = corvelle::tamsel::tamselDecodeThreads(path);
      appRound = stealOver(&shares[1], [&] { return bare.run(prompt, tokens); });
      nativeRound = stealOver(&shares[2], [&] { return native.run(prompt, tokens); });
      return std::vector<double>(shares, shares + 3);
    });
    const auto [pieces, facadeSeconds] = facadeRound;
    const auto& [appReply, appSeconds] = appRound;
    const auto [decoded, bareSeconds] = nativeRound;
    const double facadeRate = facadeSeconds > 0 ? (pieces - 1) / facadeSeconds : 0;
    const double appBareRate = appSeconds > 0 ? double(appReply.size() - 1) / appSeconds : 0;
    const double bareRate = bareSeconds > 0 ? (decoded - 1) / bareSeconds : 0;
    std::printf(
        "run %d: LocalInference %d tokens %.1f tok/s (left at %d threads) | app-library bare loop %zu tokens %.1f "
        "tok/s (%.3f ms a decode) | native bare loop %d tokens %.1f tok/s | steal %s%s\n",
        run + 1, pieces, facadeRate, settled, appReply.size(), appBareRate, bare.decodeMs(), decoded, bareRate,
        stealList(std::vector<double>(shares, shares + 3)).c_str(), againList(opts.maxSteal, {kept}).c_str());
    facadeRates.push_back(facadeRate);
    appBareRates.push_back(appBareRate);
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
  const double bestFacade = best(facadeRates), bestAppBare = best(appBareRates), bestBare = best(bareRates);
  std::printf("LocalInference: best %.1f tok/s, median %.1f tok/s\n", bestFacade, median(facadeRates));
  const char* (*variantOf)() = corvelle_cpu_variant;
  const std::string variant = variantOf ? variantOf() : "";
  std::printf("app-library bare loop (CPU kernels %s): best %.1f tok/s, median %.1f tok/s\n",
              variant.empty() ? "built in" : variant.c_str(), bestAppBare, median(appBareRates));
  std::printf("native bare loop: best %.1f tok/s, median %.1f tok/s\n", bestBare, median(bareRates));
  // Where the gap lies: per token, the build (kernels chosen at run time against
  // -march=native) and the facade around the same library.
  const auto msPerToken = [](double rate) { return rate > 0 ? 1000.0 / rate : 0.0; };
  std::printf("app-library bare loop over native: %.3f (%+.3f ms a token)\n",
              bestBare > 0 ? bestAppBare / bestBare : 0.0, msPerToken(bestAppBare) - msPerToken(bestBare));
  std::printf("LocalInference over app-library bare loop: %.3f (%+.3f ms a token)\n",
              bestAppBare > 0 ? bestFacade / bestAppBare : 0.0, msPerToken(bestFacade) - msPerToken(bestAppBare));

  if (opts.bandwidth && !opts.sweep && !bandwidthShares(home, opts.runs, "", {}, opts.maxSteal)) return 1;
  std::printf("ratio=%.3f\n", bestBare > 0 ? bestFacade / bestBare : 0.0);
  return 0;
}

// The Quarrow session interface over the process's llama.cpp build (which carries
// the prism types and Hadamard folding). Everything here is internal except the
// quarrow_* functions; no exception leaves them.

#include "quarrow.h"
#include "compute_pool.h"
#include "cpu_topology.h"
#include "gguf_check.h"
#include "quarrow_utf8.h"
#include "thread_calibration_file.h"
#include "thread_governor.h"
#include "utf8_stream.h"

#include "llama.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kBadArgument = -2;
constexpr int32_t kNotCreated = -3;
constexpr int32_t kNoSession = -4;
constexpr int32_t kDecodeFailed = -5;
constexpr int32_t kPromptTooLong = -6;
constexpr int32_t kTokenizeFailed = -7;

constexpr int32_t kDefaultMaxTokens = 2048;
constexpr int32_t kPenaltyWindow = 64;

struct Session {
  llama_model* model = nullptr;
  corvelle::engine::ComputePool pool;  // the context's threads, freed after it
  llama_context* ctx = nullptr;
  llama_sampler* sampler = nullptr;
  int32_t nCtx = 0;
  int32_t nCached = 0;
  std::vector<llama_token> cached;  // tokens whose keys and values sit in the KV cache
  int32_t generated = 0;
  int32_t limit = 0;
  bool active = false;
  std::atomic<bool> cancel{false};
  corvelle::engine::Utf8Stream pieces;  // holds at most an unfinished character
  std::vector<std::vector<uint8_t>> pendingImages;
  bool projector = false;
  // Token decodes on a shared machine: as many threads as still make them faster. Kept
  // across turns, so a turn starts from the count the last one settled on.
  int threads = 1;  // the context's thread count
  std::unique_ptr<corvelle::engine::ThreadGovernor> governor;
  std::unique_ptr<corvelle::engine::DecodeWatch> watch;
  std::string modelPath;  // with `threads`, what a calibration is kept under
  int keptCalibration = 0;
};

// What a calibration chose, per model file and thread count, with the fastest window seen
// at each count (ThreadGovernor::fastestWindows): a session opened again on the same model,
// in this process or after a restart (quarrow_set_calibration_file), starts from it rather
// than timing the counts again. Its entries are apart from the other engine's in the file.
std::mutex gCalibratedMutex;
corvelle::engine::ThreadCalibrations gCalibrations("prism");

int calibratedThreads(const Session& s, std::vector<double>* fastest) {
  std::lock_guard<std::mutex> lock(gCalibratedMutex);
  return gCalibrations.find(s.modelPath, s.threads, fastest);
}

void keepCalibratedThreads(Session& s) {
  const int chosen = s.governor ? s.governor->calibrated() : 0;
  if (chosen <= 0 || chosen == s.keptCalibration) return;
  s.keptCalibration = chosen;
  std::lock_guard<std::mutex> lock(gCalibratedMutex);
  gCalibrations.keep(s.modelPath, s.threads, chosen, s.governor->fastestWindows());
}

std::mutex gSessionsMutex;
std::map<int64_t, Session*> gSessions;
std::mutex gErrorsMutex;
std::map<int64_t, std::string> gErrors;
std::atomic<int64_t> gNextId{1};
std::once_flag gBackendOnce;

void initBackend() {
  std::call_once(gBackendOnce, [] { llama_backend_init(); });
}

void recordError(int64_t id, const std::string& text) {
  std::lock_guard<std::mutex> lock(gErrorsMutex);
  gErrors[id] = text;
}

Session* findSession(int64_t id) {
  std::lock_guard<std::mutex> lock(gSessionsMutex);
  const auto it = gSessions.find(id);
  return it == gSessions.end() ? nullptr : it->second;
}

void clearCache(Session& s) {
  llama_memory_clear(llama_get_memory(s.ctx), true);
  s.cached.clear();
  s.nCached = 0;
}

// Evaluates tokens in pieces of at most the context's batch size: the engine refuses
// a larger batch outright, and a prompt may be longer than one batch.
bool decodeAll(llama_context* ctx, llama_token* tokens, int32_t n) {
  const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(llama_n_batch(ctx)));
  for (int32_t at = 0; at < n; at += step) {
    const int32_t count = std::min(step, n - at);
    if (llama_decode(ctx, llama_batch_get_one(tokens + at, count)) != 0) return false;
  }
  return true;
}

llama_sampler* buildSampler(const QuarrowGenerateParams& p) {
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  if (p.repeat_penalty != 1.0f || p.frequency_penalty != 0.0f)
    llama_sampler_chain_add(chain,
                            llama_sampler_init_penalties(kPenaltyWindow, p.repeat_penalty, p.frequency_penalty, 0.0f));
  if (p.temperature <= 0.0f) {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return chain;
  }
  if (p.top_k >= 1) llama_sampler_chain_add(chain, llama_sampler_init_top_k(p.top_k));
  if (p.top_p > 0.0f && p.top_p < 1.0f) llama_sampler_chain_add(chain, llama_sampler_init_top_p(p.top_p, 1));
  if (p.min_p > 0.0f) llama_sampler_chain_add(chain, llama_sampler_init_min_p(p.min_p, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(p.temperature));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

int32_t startTurn(int64_t id, Session& s, const QuarrowGenerateParams& p) {
  s.cancel.store(false);
  s.generated = 0;
  s.pieces = {};
  s.limit = p.max_tokens < 1 ? kDefaultMaxTokens : p.max_tokens;
  if (p.reset) clearCache(s);

  const llama_vocab* vocab = llama_model_get_vocab(s.model);
  const size_t promptBytes = std::strlen(p.prompt);
  std::vector<llama_token> tokens(promptBytes + 8);
  const int32_t n = llama_tokenize(vocab, p.prompt, static_cast<int32_t>(promptBytes), tokens.data(),
                                   static_cast<int32_t>(tokens.size()), true, true);
  if (n < 1) {
    recordError(id, "start: tokenize failed");
    return kTokenizeFailed;
  }
  if (n >= s.nCtx) {
    recordError(id, "start: prompt (" + std::to_string(n) + " tokens) exceeds context " + std::to_string(s.nCtx));
    return kPromptTooLong;
  }

  // Reuse the cache as far as it matches, but always evaluate at least one token.
  size_t matched = 0;
  while (matched < s.cached.size() && matched < static_cast<size_t>(n) && s.cached[matched] == tokens[matched])
    ++matched;
  matched = std::min(matched, static_cast<size_t>(n - 1));
  const size_t cachedBefore = s.cached.size();
  size_t kept = matched;
  bool refused = false;
  if (kept > 0 && llama_memory_seq_rm(llama_get_memory(s.ctx), 0, static_cast<llama_pos>(kept), -1)) {
    // the first `kept` positions stay
  } else {
    refused = kept > 0;
    llama_memory_clear(llama_get_memory(s.ctx), true);
    kept = 0;
  }
  char line[256];
  std::snprintf(line, sizeof line, "start: reused %zu of %d prompt tokens (prefill %d; matched %zu of %zu cached%s)",
                kept, n, n - static_cast<int32_t>(kept), matched, cachedBefore,
                refused ? "; partial rollback refused, cache cleared" : "");
  std::fprintf(stderr, "quarrow: %s\n", line);

  s.cached.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kept));
  s.nCached = static_cast<int32_t>(kept);

  if (s.sampler) llama_sampler_free(s.sampler);
  s.sampler = buildSampler(p);

  if (!decodeAll(s.ctx, tokens.data() + kept, n - static_cast<int32_t>(kept))) {
    clearCache(s);
    recordError(id, "start: prompt decode failed");
    return kDecodeFailed;
  }
  s.cached.insert(s.cached.end(), tokens.begin() + static_cast<std::ptrdiff_t>(kept), tokens.begin() + n);
  s.nCached = n;
  s.active = true;
  s.pendingImages.clear();
  if (s.watch) s.watch->restart();
  return kOk;
}

int32_t nextToken(int64_t id, Session& s, char* buf, int32_t cap, int32_t* status) {
  if (!s.active) return kOk;
  if (s.cancel.load()) {
    s.active = false;
    if (status) *status = 2;
    return kOk;
  }
  if (s.generated >= s.limit || s.nCached >= s.nCtx) {
    s.active = false;
    quarrow::copyUtf8(s.pieces.finish(), buf, cap);
    return kOk;
  }

  llama_token token = llama_sampler_sample(s.sampler, s.ctx, -1);
  llama_sampler_accept(s.sampler, token);
  const llama_vocab* vocab = llama_model_get_vocab(s.model);
  if (llama_vocab_is_eog(vocab, token)) {
    s.active = false;
    quarrow::copyUtf8(s.pieces.finish(), buf, cap);
    return kOk;
  }

  char piece[256];
  const int32_t len = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
  const std::string text = s.pieces.push(std::string_view(piece, len > 0 ? static_cast<size_t>(len) : 0));

  if (s.watch) s.watch->before();
  if (llama_decode(s.ctx, llama_batch_get_one(&token, 1)) != 0) {
    s.active = false;
    recordError(id, "next: decode failed");
    return kDecodeFailed;
  }
  if (s.watch) {
    if (const int before = s.governor->threads(), next = s.watch->after(); next != before)
      llama_set_n_threads(s.ctx, next, s.threads);
    keepCalibratedThreads(s);
    corvelle::engine::setMachineShared(s.pool.get(), s.governor->machineShared());
  }
  s.cached.push_back(token);
  ++s.nCached;
  ++s.generated;
  quarrow::copyUtf8(text, buf, cap);
  if (status) *status = 0;
  return kOk;
}

void freeSession(Session* s) {
  if (s->sampler) llama_sampler_free(s->sampler);
  if (s->ctx) llama_free(s->ctx);
  s->pool.reset();
  if (s->model) llama_model_free(s->model);
  delete s;
}

}  // namespace

extern "C" {

QUARROW_API int32_t quarrow_abi_version(void) { return 1; }

QUARROW_API int32_t quarrow_available(void) { return 1; }

QUARROW_API void quarrow_set_calibration_file(const char* path) {
  try {
    std::lock_guard<std::mutex> lock(gCalibratedMutex);
    gCalibrations.setFile(path ? path : "");
  } catch (...) {
  }
}

QUARROW_API const char* quarrow_engine_version(void) {
  static const char kVersion[] = "prism-b10709-9a9394a";
  return kVersion;
}

QUARROW_API int32_t quarrow_probe_model(const char* path, char* arch_buf, int32_t arch_cap) {
  if (arch_buf && arch_cap >= 1) arch_buf[0] = '\0';
  if (!path) return kBadArgument;
  try {
    initBackend();
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    if (const auto check = corvelle::gguf_check::checkFile(path); corvelle::gguf_check::refuse(check)) {
      recordError(0, std::string("probe: cannot open ") + path +
                         ": model file refused: " + corvelle::gguf_check::describe(check));
      return kNotCreated;
    }
    llama_model* model = llama_model_load_from_file(path, mp);
    if (!model) {
      recordError(0, std::string("probe: cannot open ") + path);
      return kNotCreated;
    }
    char arch[64] = {};
    if (llama_model_meta_val_str(model, "general.architecture", arch, sizeof arch) >= 1 && arch_buf)
      quarrow::copyUtf8(arch, arch_buf, arch_cap);
    char fileType[128] = {};
    const int32_t found = llama_model_meta_val_str(model, "general.file_type", fileType, sizeof fileType);
    llama_model_free(model);
    if (found < 1) return 0;
    switch (std::atoi(fileType)) {
      case 141:  // PQ2_0
      case 142:  // PQ2_0, as earlier files label it
      case 143:  // PTQ1_0
      case 40:   // Q1_0
      case 41:   // Q2_0
        return 1;
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    recordError(0, std::string("probe: ") + e.what());
    return kNotCreated;
  }
}

QUARROW_API int64_t quarrow_session_open(const QuarrowOpenParams* params) {
  if (!params || !params->model_path) {
    recordError(0, "open: null params");
    return kBadArgument;
  }
  try {
    initBackend();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = params->n_gpu_layers;
    mp.load_mode = params->use_mmap ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
    if (const auto check = corvelle::gguf_check::checkFile(params->model_path); corvelle::gguf_check::refuse(check)) {
      recordError(0, std::string("open: load failed for ") + params->model_path +
                         ": model file refused: " + corvelle::gguf_check::describe(check));
      return kNotCreated;
    }
    llama_model* model = llama_model_load_from_file(params->model_path, mp);
    if (!model) {
      recordError(0, std::string("open: load failed for ") + params->model_path);
      return kNotCreated;
    }
    llama_context_params cp = llama_context_default_params();
    if (params->n_ctx > 0) cp.n_ctx = static_cast<uint32_t>(params->n_ctx);
    cp.n_threads = corvelle::engine::computeThreads(params->n_threads, corvelle::engine::thisMachine());
    cp.n_threads_batch = cp.n_threads;
    cp.flash_attn_type = params->flash_attn ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_AUTO;
    llama_context* ctx = llama_init_from_model(model, cp);
    if (!ctx) {
      llama_model_free(model);
      recordError(0, "open: context creation failed");
      return kNotCreated;
    }
    auto* s = new Session;
    s->model = model;
    // Token decodes start at what the other programs leave idle, read before the pool exists.
    const double idle = corvelle::engine::sampleIdleCpus();
    const int start = corvelle::engine::startingThreads(static_cast<int>(cp.n_threads), idle);
    s->pool = corvelle::engine::makeComputePool(static_cast<int>(cp.n_threads));
    if (s->pool) llama_attach_threadpool(ctx, s->pool.get(), s->pool.get());
    s->ctx = ctx;
    s->threads = static_cast<int>(cp.n_threads);
    s->governor = std::make_unique<corvelle::engine::ThreadGovernor>(s->threads, start);
    s->modelPath = params->model_path;
    std::vector<double> fastest;
    if (const int known = calibratedThreads(*s, &fastest); known > 0)
      s->governor->useCalibrated(known, fastest);
    else
      s->governor->calibrate();
    if (idle >= 0 && start <= idle + 0.5) s->governor->startQuiet();
    corvelle::engine::setMachineShared(s->pool.get(), s->governor->machineShared());
    s->watch = std::make_unique<corvelle::engine::DecodeWatch>(*s->governor);
    s->nCtx = static_cast<int32_t>(llama_n_ctx(ctx));
    s->projector = params->mmproj_path && params->mmproj_path[0] != '\0';
    const int64_t id = gNextId.fetch_add(1);
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    gSessions.emplace(id, s);
    return id;
  } catch (const std::exception& e) {
    recordError(0, std::string("open: ") + e.what());
    return kNotCreated;
  }
}

QUARROW_API int32_t quarrow_session_n_ctx(int64_t id) {
  Session* s = findSession(id);
  return s ? s->nCtx : kNoSession;
}

QUARROW_API int32_t quarrow_session_start(int64_t id, const QuarrowGenerateParams* params) {
  Session* s = findSession(id);
  if (!s) return kNoSession;
  if (!params || !params->prompt) return kBadArgument;
  try {
    return startTurn(id, *s, *params);
  } catch (const std::exception& e) {
    s->active = false;
    recordError(id, std::string("start: ") + e.what());
    return kDecodeFailed;
  }
}

QUARROW_API int32_t quarrow_session_next(int64_t id, char* buf, int32_t cap, int32_t* status) {
  if (buf && cap >= 1) buf[0] = '\0';
  if (status) *status = 1;
  Session* s = findSession(id);
  if (!s) return kNoSession;
  try {
    return nextToken(id, *s, buf, cap, status);
  } catch (const std::exception& e) {
    s->active = false;
    if (status) *status = 1;
    recordError(id, std::string("next: ") + e.what());
    return kDecodeFailed;
  }
}

QUARROW_API int32_t quarrow_session_token_count(int64_t id) {
  Session* s = findSession(id);
  return s ? s->generated : 0;
}

QUARROW_API void quarrow_session_cancel(int64_t id) {
  if (Session* s = findSession(id)) s->cancel.store(true);
}

QUARROW_API void quarrow_session_close(int64_t id) {
  Session* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    const auto it = gSessions.find(id);
    if (it == gSessions.end()) return;
    s = it->second;
    gSessions.erase(it);
  }
  freeSession(s);
  std::lock_guard<std::mutex> lock(gErrorsMutex);
  gErrors.erase(id);
}

QUARROW_API int32_t quarrow_session_add_image(int64_t id, const uint8_t* bytes, int64_t len) {
  Session* s = findSession(id);
  if (!s) return kNoSession;
  if (!s->projector) {
    recordError(id, "add_image: session opened without an mmproj");
    return kBadArgument;
  }
  if (!bytes || len <= 0) return kBadArgument;
  try {
    s->pendingImages.emplace_back(bytes, bytes + len);
    return kOk;
  } catch (const std::bad_alloc&) {
    recordError(id, "add_image: out of memory");
    return kBadArgument;
  }
}

QUARROW_API const char* quarrow_last_error(int64_t id) {
  static const char kEmpty[] = "";
  std::lock_guard<std::mutex> lock(gErrorsMutex);
  const auto it = gErrors.find(id);
  return it == gErrors.end() ? kEmpty : it->second.c_str();
}

}  // extern "C"

#include "engine.h"

#include "thread_calibration_file.h"
#include "thread_governor.h"

#include "cpu_topology.h"
#include "media.h"
#include "utf8_stream.h"

#include "ggml-backend.h"

// The CPU kernels' level the llama library loaded; empty when it has one built in.
extern "C" const char* corvelle_cpu_variant(void) __attribute__((weak));

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <set>
#include <thread>

namespace tamsel {

namespace {

constexpr int kBatch = 512;

lm_ggml_type cacheType(int code) {
  switch (code) {
    case TAMSEL_CACHE_TQ4:
    case TAMSEL_CACHE_TQ3:
      return LM_GGML_TYPE_Q4_0;
    default:
      return LM_GGML_TYPE_F16;
  }
}

bool abortIfCancelled(void* data) { return static_cast<const std::atomic<bool>*>(data)->load(); }

std::string libraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&tamsel_inference), &info) && info.dli_fname) {
    return std::filesystem::path(info.dli_fname).parent_path().string();
  }
  return ".";
}

// The compute back ends, in the log format the app's warm-up reads.
std::string backendReport() {
  std::string report = "[tamsel] Loading backends from: " + libraryFolder();
  for (size_t i = 0; i < lm_ggml_backend_dev_count(); ++i) {
    lm_ggml_backend_dev_t dev = lm_ggml_backend_dev_get(i);
    report += std::string("[NL][tamsel]  - ") + lm_ggml_backend_dev_name(dev) + " (" +
              lm_ggml_backend_dev_description(dev) + ")";
  }
  // The CPU kernels' level the library loaded for this processor, and what the back end
  // reports it was built with.
  std::string features;
  if (lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU)) {
    lm_ggml_backend_reg_t reg = lm_ggml_backend_dev_backend_reg(cpu);
    auto getFeatures = reinterpret_cast<lm_ggml_backend_get_features_t>(
        lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_get_features"));
    for (const lm_ggml_backend_feature* f = getFeatures ? getFeatures(reg) : nullptr; f && f->name; ++f) {
      if (std::string(f->value) == "1") features += std::string(" ") + f->name;
    }
  }
  const char* (*variantOf)() = corvelle_cpu_variant;
  const std::string variant = variantOf ? variantOf() : "";
  if (!variant.empty() || !features.empty())
    report += "[NL][tamsel]  - CPU variant: " + (variant.empty() ? std::string("built in") : variant) + features;
  return report;
}

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};

// Raw logits of the candidates and the top tokens at the last output, as the header describes.
std::string logprobsJson(llama_context* ctx, const llama_vocab* vocab, int nProbs, const std::string& candidates) {
  const float* logits = llama_get_logits_ith(ctx, -1);
  const int nVocab = llama_vocab_n_tokens(vocab);
  if (!logits || nVocab <= 0) return {};
  const float maxLogit = *std::max_element(logits, logits + nVocab);
  double sum = 0.0;
  for (int i = 0; i < nVocab; ++i) sum += std::exp(double(logits[i]) - maxLogit);
  const double logZ = double(maxLogit) + std::log(sum);

  std::vector<std::pair<std::string, float>> entries;
  std::set<std::string> seen;
  size_t start = 0;
  while (!candidates.empty() && start <= candidates.size()) {
    const size_t comma = std::min(candidates.find(',', start), candidates.size());
    const std::string text = candidates.substr(start, comma - start);
    start = comma + 1;
    if (text.empty() || seen.count(text)) continue;
    const auto tokens = tokenize(vocab, text, false, false);
    if (tokens.empty()) continue;
    seen.insert(text);
    entries.emplace_back(text, logits[tokens.front()]);
  }
  if (nProbs > 0) {
    std::vector<int> order(static_cast<size_t>(nVocab));
    std::iota(order.begin(), order.end(), 0);
    const int n = std::min(nProbs, nVocab);
    std::partial_sort(order.begin(), order.begin() + n, order.end(),
                      [logits](int a, int b) { return logits[a] > logits[b]; });
    for (int i = 0; i < n; ++i) {
      // A byte token's piece is no text of its own: it goes by its vocabulary name.
      std::string text = tokenPiece(vocab, order[size_t(i)], true);
      if (!isValidUtf8(text)) text = llama_vocab_get_text(vocab, order[size_t(i)]);
      if (seen.insert(text).second) entries.emplace_back(text, logits[order[size_t(i)]]);
    }
  }
  std::string json = "\"logprobs\":{\"candidates\":{";
  for (size_t i = 0; i < entries.size(); ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%.6g", double(entries[i].second));
    json += (i ? "," : "") + jsonEscape(entries[i].first) + ":" + value;
  }
  char z[32];
  std::snprintf(z, sizeof z, "%.9g", logZ);
  json += std::string("},\"logZ\":") + z + "}";
  return json;
}

// The greedy choice of the last output and its probability.
std::pair<llama_token, float> greedyWithProbability(llama_context* ctx, int nVocab) {
  const float* logits = llama_get_logits_ith(ctx, -1);
  const float* best = std::max_element(logits, logits + nVocab);
  double sum = 0.0;
  for (int i = 0; i < nVocab; ++i) sum += std::exp(double(logits[i]) - *best);
  return {llama_token(best - logits), float(1.0 / sum)};
}

}  // namespace

void Job::log(const std::string& text) const {
  if (logger) logger(text.c_str());
}

ModelSlot::~ModelSlot() {
  closeProjector(media);
  draftCtx.reset();
  draft.reset();
  ctx.reset();
  pool.reset();
  model.reset();
}

namespace {

// What a calibration chose, per model file and thread count (the cores the process may use
// at the time): a model loaded again, or with its pool made anew, starts from it.
std::mutex gCalibratedMutex;
corvelle::engine::ThreadCalibrations gCalibrations;
// A lock of its own: the settings screen asks for the count while a request's end may be
// writing the calibration file (waiting for its lock, syncing it) under the one above.
std::mutex gDecodeThreadsMutex;
std::map<std::string, int> gDecodeThreads;  // per model file: the count its last request settled on

}  // namespace

void setCalibrationFile(const std::string& path) {
  std::lock_guard lock(gCalibratedMutex);
  gCalibrations.setFile(path);
}

int calibratedThreads(const std::string& path, int threads, std::vector<double>* fastest) {
  std::lock_guard lock(gCalibratedMutex);
  return gCalibrations.find(path, threads, fastest);
}

void keepCalibratedThreads(const std::string& path, int threads, int chosen, const std::vector<double>& fastest) {
  std::lock_guard lock(gCalibratedMutex);
  gCalibrations.keep(path, threads, chosen, fastest);
}

void keepDecodeThreads(const std::string& path, int count) {
  std::lock_guard lock(gDecodeThreadsMutex);
  gDecodeThreads[path] = count;
}

int decodeThreadsInUse(const std::string& path) {
  std::lock_guard lock(gDecodeThreadsMutex);
  const auto it = gDecodeThreads.find(path);
  return it == gDecodeThreads.end() ? 0 : it->second;
}

Engine& Engine::instance() {
  // Never destroyed: the library may be unloaded while a generation thread still
  // lives, and tamsel_shutdown is the orderly end.
  static Engine* engine = new Engine();
  return *engine;
}

void Engine::submit(std::shared_ptr<Job> job) {
  // More threads than the process has cores only makes each decode wait on the others.
  job->threads = corvelle::engine::computeThreads(job->threads, corvelle::engine::thisMachine());
  std::unique_lock lock(_queueMutex);
  if (_stopping) {
    lock.unlock();
    job->callback("Error: the engine has shut down", "", 1);
    return;
  }
  if (!_thread.joinable()) _thread = std::thread([this] { loop(); });
  _live[job->id] = job;
  _queue.push_back(std::move(job));
  _queueCv.notify_one();
}

void Engine::cancel(int32_t id) {
  std::lock_guard lock(_queueMutex);
  auto it = _live.find(id);
  if (it != _live.end()) it->second->cancelled = true;
}

void Engine::loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(_queueMutex);
      _queueCv.wait(lock, [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) return;
      job = _queue.front();
      _queue.pop_front();
    }
    try {
      run(*job);
    } catch (const std::exception& e) {
      job->callback((std::string("Error: ") + e.what()).c_str(), "", 1);
    } catch (...) {
      job->callback("Error: unknown failure", "", 1);
    }
    std::lock_guard lock(_queueMutex);
    _live.erase(job->id);
  }
}

void Engine::shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(_queueMutex);
    _stopping = true;
    for (auto& entry : _live) entry.second->cancelled = true;
    _queueCv.notify_all();
    thread = std::move(_thread);
  }
  if (thread.joinable()) thread.join();
  // Requests still queued end now, each with its done call.
  std::deque<std::shared_ptr<Job>> rest;
  {
    std::lock_guard lock(_queueMutex);
    rest.swap(_queue);
    _live.clear();
  }
  for (auto& job : rest) job->callback("Error: the engine has shut down", "", 1);
  {
    std::lock_guard lock(_slotsMutex);
    _slots.clear();
    _vocabs.clear();
  }
  freeEmbedding();
}

std::shared_ptr<ModelSlot> Engine::findSlot(const std::string& path) {
  std::lock_guard lock(_slotsMutex);
  auto it = _slots.find(path);
  return it == _slots.end() ? nullptr : it->second;
}

std::shared_ptr<ModelSlot> Engine::slotFor(const Job& job, std::string* error) {
  if (auto slot = findSlot(job.modelPath)) return slot;
  auto model = loadModel(job.modelPath, job.gpuLayers, false, error);
  if (!model) return nullptr;
  // A request cancelled while its model loaded (a warm-up that timed out, whose caller
  // then freed the path) must not leave the model behind.
  if (job.cancelled) return nullptr;
  auto slot = std::make_shared<ModelSlot>();
  slot->path = job.modelPath;
  slot->model = std::move(model);
  job.log(backendReport());
  std::lock_guard lock(_slotsMutex);
  _slots[job.modelPath] = slot;
  return slot;
}

bool Engine::ensureContext(ModelSlot& slot, const Job& job, std::string* error) {
  ContextKey key;
  key.nCtx = job.contextSize > 0 ? job.contextSize : llama_model_n_ctx_train(slot.model.get());
  key.typeK = job.cacheTypeK;
  key.typeV = job.cacheTypeV;
  key.flashAttn = job.flashAttn;
  if (slot.ctx && slot.key == key) return true;

  slot.ctx.reset();
  slot.cached.clear();
  slot.draftCached.clear();
  slot.draftCtx.reset();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = uint32_t(key.nCtx);
  params.n_batch = kBatch;
  params.n_ubatch = kBatch;
  params.n_seq_max = 1;
  params.n_threads = job.threads;
  params.n_threads_batch = params.n_threads;
  params.flash_attn_type = key.flashAttn ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
  params.type_k = cacheType(key.typeK);
  // A quantised value cache needs flash attention.
  params.type_v = key.flashAttn ? cacheType(key.typeV) : LM_GGML_TYPE_F16;
  params.no_perf = false;
  takeThreadErrors();
  slot.ctx.reset(llama_init_from_model(slot.model.get(), params));
  if (!slot.ctx && (params.type_k != LM_GGML_TYPE_F16 || params.type_v != LM_GGML_TYPE_F16)) {
    // Heads narrower than a 4-bit block cannot hold a compressed cache: 16 bits then.
    job.log("[tamsel] the model's heads do not fit the compressed cache; using a 16-bit cache");
    params.type_k = LM_GGML_TYPE_F16;
    params.type_v = LM_GGML_TYPE_F16;
    takeThreadErrors();
    slot.ctx.reset(llama_init_from_model(slot.model.get(), params));
  }
  if (!slot.ctx) {
    *error = "Failed to create a context of " + std::to_string(key.nCtx) + " tokens (n_ctx)";
    const std::string why = takeThreadErrors();
    if (!why.empty()) *error += ": " + why;
    return false;
  }
  slot.key = key;
  return true;
}

bool Engine::ensureDraft(ModelSlot& slot, const Job& job, std::string* error) {
  if (job.draftModelPath.empty() || job.nDraft <= 0) return true;
  if (slot.draftCtx && slot.draftPath == job.draftModelPath) return true;
  slot.draftCtx.reset();
  slot.draft.reset();
  slot.draftCached.clear();
  slot.draftPath.clear();
  auto draft = loadModel(job.draftModelPath, job.draftGpuLayers, false, error);
  if (!draft) return false;
  const llama_vocab* target = llama_model_get_vocab(slot.model.get());
  const llama_vocab* dv = llama_model_get_vocab(draft.get());
  if (llama_vocab_n_tokens(target) != llama_vocab_n_tokens(dv) || llama_vocab_bos(target) != llama_vocab_bos(dv) ||
      llama_vocab_eos(target) != llama_vocab_eos(dv)) {
    // Not an error of the request: it runs without a draft.
    job.log("[tamsel] draft model " + job.draftModelPath + " does not share the target's vocabulary; not used");
    return true;
  }
  llama_context_params params = llama_context_default_params();
  params.n_ctx = uint32_t(slot.key.nCtx);
  params.n_batch = kBatch;
  params.n_ubatch = kBatch;
  params.n_seq_max = 1;
  params.n_threads = job.threads;
  params.n_threads_batch = params.n_threads;
  params.flash_attn_type = slot.key.flashAttn ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
  ContextPtr ctx(llama_init_from_model(draft.get(), params));
  if (!ctx) {
    *error = "Failed to create the draft model's context";
    return false;
  }
  slot.draft = std::move(draft);
  slot.draftCtx = std::move(ctx);
  slot.draftPath = job.draftModelPath;
  return true;
}

void Engine::run(Job& job) {
  const auto fail = [&job](const std::string& message) { job.callback(("Error: " + message).c_str(), "", 1); };
  if (job.cancelled) {
    job.callback("", "", 1);
    return;
  }
  std::string error;
  Timer loadTimer;
  auto slot = slotFor(job, &error);
  if (!slot) {
    if (job.cancelled) return job.callback("", "", 1);
    return fail(error);
  }
  std::unique_lock lock(slot->mutex);
  if (!ensureContext(*slot, job, &error)) return fail(error);
  if (!ensureDraft(*slot, job, &error)) return fail(error);

  llama_context* ctx = slot->ctx.get();
  const llama_vocab* vocab = llama_model_get_vocab(slot->model.get());
  const int nCtx = int(llama_n_ctx(ctx));
  // A small context has a smaller batch than asked for (the engine caps it at the
  // requested size); a larger one would abort the process.
  const int decodeBatch = std::min(kBatch, int(llama_n_batch(ctx)));
  const int threads = job.threads;
  if (slot->poolThreads != threads) {
    if (slot->pool) {
      llama_detach_threadpool(ctx);
      if (slot->draftCtx) llama_detach_threadpool(slot->draftCtx.get());
      slot->pool.reset();
    }
    // Token decodes start at what the other programs leave idle, read while no pool of
    // this model's exists.
    const double idle = corvelle::engine::sampleIdleCpus();
    const int start = corvelle::engine::startingThreads(threads, idle);
    slot->pool = corvelle::engine::makeComputePool(threads);
    slot->poolThreads = threads;
    slot->governor.emplace(threads, start);
    std::vector<double> fastest;
    if (const int known = calibratedThreads(slot->path, threads, &fastest); known > 0)
      slot->governor->useCalibrated(known, fastest);
    else
      slot->governor->calibrate();
    if (idle >= 0 && start <= idle + 0.5) slot->governor->startQuiet();
  } else if (!slot->pool) {
    slot->pool = corvelle::engine::makeComputePool(threads);
  }
  // Attached on every request: a context made anew since holds no pool yet.
  if (slot->pool) {
    llama_attach_threadpool(ctx, slot->pool.get(), slot->pool.get());
    if (slot->draftCtx) llama_attach_threadpool(slot->draftCtx.get(), slot->pool.get(), slot->pool.get());
  }
  // Token decodes start where the last request of this model left off on a shared machine.
  corvelle::engine::ThreadGovernor governor = slot->governor.value_or(corvelle::engine::ThreadGovernor(threads));
  corvelle::engine::DecodeWatch decodeWatch(governor);
  llama_set_n_threads(ctx, governor.threads(), threads);
  bool shared = governor.machineShared();
  corvelle::engine::setMachineShared(slot->pool.get(), shared);
  // Kept before the last callback: whoever is told the reply ended may ask for the count next.
  struct GovernorKeep {
    ModelSlot& slot;
    const corvelle::engine::ThreadGovernor& governor;
    bool kept = false;
    void keep() {
      if (kept) return;
      kept = true;
      slot.governor = governor.handedOn();
      if (const int chosen = governor.calibrated(); chosen > 0)
        keepCalibratedThreads(slot.path, governor.maxThreads(), chosen, governor.fastestWindows());
      keepDecodeThreads(slot.path, governor.kept());
    }
    ~GovernorKeep() { keep(); }
  } governorKeep{*slot, governor};
  if (corvelle::engine::DecodeWatch::trace())
    std::fprintf(stderr, "governor: request at %d of %d threads\n", governor.threads(), threads);
  llama_set_abort_callback(ctx, abortIfCancelled, &job.cancelled);
  struct AbortReset {
    llama_context* ctx;
    ~AbortReset() { llama_set_abort_callback(ctx, nullptr, nullptr); }
  } abortReset{ctx};

  auto sampler = makeSampler(vocab, job.sampling, &error);
  if (!sampler) return fail(error);
  const int nVocab = llama_vocab_n_tokens(vocab);
  // Greedy without penalties is the largest logit: no candidate list of the whole
  // vocabulary per token.
  const bool plainGreedy = isPlainGreedy(job.sampling);
  const auto sample = [&](int32_t idx) {
    if (plainGreedy) {
      if (const llama_token token = greedyToken(ctx, idx, nVocab); token != LLAMA_TOKEN_NULL) return token;
    }
    return llama_sampler_sample(sampler.get(), ctx, idx);
  };

  // The prompt: text tokens with the cache reused as far as they match, or media
  // evaluated from scratch.
  MediaPrompt media;
  bool hasMedia = false;
  if (!parseMediaPrompt(job.input, &media, &hasMedia, &error)) return fail(error);
  Timer promptTimer;
  int promptTokens = 0;
  int nPast = 0;
  if (hasMedia) {
    if (job.mmprojPath.empty()) return fail("the prompt holds media but the request names no projector");
    if (!slot->media || slot->mmprojPath != job.mmprojPath) {
      closeProjector(slot->media);
      slot->media = nullptr;
      slot->mmprojPath.clear();
      slot->media = openProjector(job.mmprojPath, slot->model.get(), threads, &error);
      if (!slot->media) return fail(error);
      slot->mmprojPath = job.mmprojPath;
    }
    llama_memory_clear(llama_get_memory(ctx), true);
    slot->cached.clear();
    if (!evalMediaPrompt(slot->media, ctx, media, decodeBatch, &nPast, &error)) {
      llama_memory_clear(llama_get_memory(ctx), true);
      return fail(error);
    }
    promptTokens = nPast;
  } else {
    // A prompt far beyond the context is refused before all of it is read, and a cancel
    // stops a long tokenization: the engine serves one request at a time.
    std::vector<llama_token> tokens;
    switch (tokenizeWithin(vocab, job.input, true, true, size_t(nCtx - 1), &job.cancelled, &tokens)) {
      case PromptFit::Fits:
        break;
      case PromptFit::Cancelled:
        job.callback("", "", 1);
        return;
      case PromptFit::TooLong:
        return fail("the prompt (more than " + std::to_string(nCtx - 1) +
                    " tokens) does not fit the context size (n_ctx " + std::to_string(nCtx) + ")");
      case PromptFit::Failed:
        return fail("the prompt has no tokens");
    }
    if (job.freshPrompt) slot->cached.clear();
    const size_t keep = reusePrefix(ctx, slot->cached, tokens);
    const int status =
        decodeTokens(ctx, tokens.data() + keep, tokens.size() - keep, int(keep), decodeBatch, &job.cancelled);
    if (status != 0) {
      llama_memory_seq_rm(llama_get_memory(ctx), 0, llama_pos(keep), -1);
      if (status == 2 || job.cancelled) {
        job.callback("", "", 1);
        return;
      }
      return fail("decoding the prompt failed (status " + std::to_string(status) + ")");
    }
    slot->cached = tokens;
    promptTokens = int(tokens.size() - keep);
    nPast = int(tokens.size());
  }
  const double promptMs = promptTimer.ms();
  const long long promptUs = std::llround(promptMs * 1000.0);
  const int promptTotal = nPast;
  // The media prompt's positions are not tokens the cache could be matched against.
  const bool trackTokens = !hasMedia;

  std::string logprobs;
  if (job.nProbs > 0 || !job.probsCandidates.empty())
    logprobs = logprobsJson(ctx, vocab, job.nProbs, job.probsCandidates);

  // Generation. Each accepted token is emitted with the whole text so far.
  Timer genTimer;
  std::string text;
  corvelle::engine::Utf8Stream pieces;
  int generated = 0;
  bool failed = false;
  // Every call says how many tokens the text so far is: a piece that completes a character
  // may stand for several.
  const auto counts = [&]() {
    return "\"tokens_predicted\":" + std::to_string(generated) +
           ",\"tokens_evaluated\":" + std::to_string(promptTotal) + ",\"prompt_n\":" + std::to_string(promptTokens) +
           ",\"prompt_us\":" + std::to_string(promptUs);
  };
  const auto emit = [&](llama_token token) {
    ++generated;
    const std::string ready = pieces.push(tokenPiece(vocab, token, false));
    if (ready.empty()) return;  // half a character: it goes out with the rest of it
    text += ready;
    job.callback(text.c_str(), ("{" + counts() + "}").c_str(), 0);
  };
  const bool useDraft = slot->draftCtx && job.nDraft > 0 && !hasMedia;
  llama_batch batch = llama_batch_init(std::max(job.nDraft, 0) + 1, 0, 1);
  struct BatchFree {
    llama_batch& b;
    ~BatchFree() { llama_batch_free(b); }
  } batchFree{batch};

  llama_token last = sample(-1);
  while (!job.cancelled && generated < job.maxTokens) {
    if (llama_vocab_is_eog(vocab, last)) break;
    emit(last);
    if (generated >= job.maxTokens || nPast + 1 >= nCtx) break;

    std::vector<llama_token> draft;
    if (useDraft) {
      // Bring the draft's cache to the target's tokens plus `last`, then let it propose.
      std::vector<llama_token> context = slot->cached;
      context.push_back(last);
      llama_context* dctx = slot->draftCtx.get();
      const size_t keep = reusePrefix(dctx, slot->draftCached, context);
      if (decodeTokens(dctx, context.data() + keep, context.size() - keep, int(keep),
                       std::min(decodeBatch, int(llama_n_batch(dctx))), nullptr) == 0) {
        slot->draftCached = context;
        const int room = std::min({job.nDraft, job.maxTokens - generated, nCtx - nPast - 2, decodeBatch - 1});
        for (int i = 0; i < room; ++i) {
          const auto [token, p] = greedyWithProbability(dctx, nVocab);
          if (p < job.draftPMin || llama_vocab_is_eog(vocab, token)) break;
          draft.push_back(token);
          if (decodeTokens(dctx, &token, 1, int(slot->draftCached.size()), 1, nullptr) != 0) break;
          slot->draftCached.push_back(token);
        }
      } else {
        slot->draftCached.clear();
        llama_memory_clear(llama_get_memory(dctx), true);
      }
    }

    batch.n_tokens = int32_t(draft.size() + 1);
    for (int i = 0; i < batch.n_tokens; ++i) {
      batch.token[i] = i == 0 ? last : draft[size_t(i - 1)];
      batch.pos[i] = nPast + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = 1;
    }
    const bool oneToken = batch.n_tokens == 1;
    if (oneToken) decodeWatch.before();
    const int status = llama_decode(ctx, batch);
    if (oneToken && status == 0) {
      const int before = governor.threads();
      if (const int next = decodeWatch.after(); next != before) llama_set_n_threads(ctx, next, threads);
      if (const bool nowShared = governor.machineShared(); nowShared != shared) {
        shared = nowShared;
        corvelle::engine::setMachineShared(slot->pool.get(), shared);
      }
    }
    if (status != 0) {
      if (status == 2 || job.cancelled) break;
      failed = true;
      text = "Error: decoding failed (status " + std::to_string(status) + ")";
      break;
    }
    if (trackTokens) slot->cached.push_back(last);
    ++nPast;
    // Keep the draft's tokens while the target samples the same ones; the first
    // difference (or the token after the last draft) becomes the next `last`.
    size_t accepted = 0;
    llama_token next = sample(0);
    while (accepted < draft.size() && next == draft[accepted] && generated < job.maxTokens &&
           !llama_vocab_is_eog(vocab, next)) {
      emit(next);
      if (trackTokens) slot->cached.push_back(next);
      ++nPast;
      ++accepted;
      next = sample(int32_t(accepted));
    }
    if (!draft.empty()) llama_memory_seq_rm(llama_get_memory(ctx), 0, nPast, -1);
    last = next;
    if (generated >= job.maxTokens) break;
  }
  if (!trackTokens) slot->cached.clear();
  // A character the reply ended inside shows as U+FFFD, streamed like any piece.
  if (const std::string rest = failed ? std::string() : pieces.finish(); !rest.empty()) {
    text += rest;
    job.callback(text.c_str(), ("{" + counts() + "}").c_str(), 0);
  }

  if (!failed) {
    const double genMs = genTimer.ms();
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "[PERF SUMMARY] load+prompt %d tokens in %.1f ms (%.1f t/s), generated %d tokens in %.1f ms "
                  "(%.1f t/s), %d threads (%d kept for the next request)",
                  promptTokens, promptMs, promptMs > 0 ? promptTokens * 1000.0 / promptMs : 0.0, generated, genMs,
                  genMs > 0 ? generated * 1000.0 / genMs : 0.0, threads, governor.kept());
    job.log(summary);
  }
  (void)loadTimer;
  std::string json;
  if (!failed && !logprobs.empty())
    json = "{\"choices\":[{\"text\":" + jsonEscape(text) + "," + logprobs + "}]," + counts() + "}";
  else if (!failed)
    json = "{" + counts() + "}";
  governorKeep.keep();
  job.callback(text.c_str(), json.c_str(), 1);
}

void Engine::freeModel(const std::string& path) {
  std::shared_ptr<ModelSlot> slot;
  {
    std::lock_guard lock(_slotsMutex);
    auto it = _slots.find(path);
    if (it == _slots.end()) return;
    slot = it->second;
    _slots.erase(it);
  }
  // A generation on the model ends now rather than keep its caller waiting here.
  {
    std::lock_guard lock(_queueMutex);
    for (auto& entry : _live) {
      if (entry.second->modelPath == path) entry.second->cancelled = true;
    }
  }
  // The generation holds the slot until it ends; it lets go of it just after, on its own
  // thread. Wait that moment out (bounded), so the model is freed here before this returns:
  // a caller loading the next model does not hold both, and a process ending right after
  // does not free it while its libraries are being unloaded.
  { std::lock_guard wait(slot->mutex); }
  for (int i = 0; i < 2000 && slot.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int32_t Engine::saveState(const std::string& path, const std::string& statePath) {
  auto slot = findSlot(path);
  if (!slot) return 0;
  std::lock_guard lock(slot->mutex);
  if (!slot->ctx || slot->cached.empty()) return 0;
  const std::string temp = statePath + ".tmp";
  if (!llama_state_save_file(slot->ctx.get(), temp.c_str(), slot->cached.data(), slot->cached.size())) {
    std::remove(temp.c_str());
    return 0;
  }
  std::error_code ec;
  std::filesystem::rename(temp, statePath, ec);
  if (ec) {
    std::remove(temp.c_str());
    return 0;
  }
  return 1;
}

int32_t Engine::loadState(const std::string& path, const std::string& statePath) {
  auto slot = findSlot(path);
  if (!slot) return -1;
  std::lock_guard lock(slot->mutex);
  if (!slot->ctx) return -1;
  std::vector<llama_token> tokens(size_t(llama_n_ctx(slot->ctx.get())));
  size_t count = 0;
  if (!llama_state_load_file(slot->ctx.get(), statePath.c_str(), tokens.data(), tokens.size(), &count)) {
    llama_memory_clear(llama_get_memory(slot->ctx.get()), true);
    slot->cached.clear();
    return -1;
  }
  tokens.resize(count);
  slot->cached = std::move(tokens);
  return int32_t(count);
}

std::shared_ptr<const llama_vocab> Engine::vocabFor(const std::string& path) {
  if (std::shared_ptr<ModelSlot> slot = findSlot(path))
    return std::shared_ptr<const llama_vocab>(slot, llama_model_get_vocab(slot->model.get()));
  std::lock_guard lock(_slotsMutex);
  auto it = _vocabs.find(path);
  if (it == _vocabs.end()) {
    std::string error;
    auto model = loadModel(path, 0, true, &error);
    if (!model) return nullptr;
    it = _vocabs.emplace(path, std::shared_ptr<llama_model>(std::move(model))).first;
  }
  return std::shared_ptr<const llama_vocab>(it->second, llama_model_get_vocab(it->second.get()));
}

int64_t Engine::tokenCount(const std::string& path, const std::string& input, const std::function<bool()>& stop) {
  const auto held = vocabFor(path);
  if (!held) return -1;
  const llama_vocab* vocab = held.get();
  // The vocabulary is read-only once loaded, so counting needs no lock on the slot.
  if (stop) return countTokens(vocab, input, true, true, stop);
  const int n = llama_tokenize(vocab, input.data(), int32_t(input.size()), nullptr, 0, true, true);
  if (n == INT32_MIN) return -1;
  return n < 0 ? -int64_t(n) : int64_t(n);
}

int32_t Engine::tokenIds(const std::string& path, const std::string& input, int32_t* out, int32_t capacity) {
  const auto held = vocabFor(path);
  if (!held) return -1;
  const llama_vocab* vocab = held.get();
  std::vector<llama_token> tokens(input.size() + 8);
  int n =
      llama_tokenize(vocab, input.data(), int32_t(input.size()), tokens.data(), int32_t(tokens.size()), false, true);
  if (n < 0) {
    if (n == INT32_MIN) return -1;
    tokens.resize(size_t(-n));
    n = llama_tokenize(vocab, input.data(), int32_t(input.size()), tokens.data(), int32_t(tokens.size()), false, true);
    if (n < 0) return -1;
  }
  if (out)
    for (int i = 0; i < std::min(n, capacity); ++i) out[i] = tokens[size_t(i)];
  return n;
}

int32_t Engine::embed(const std::string& path, const std::string& input, int normalize, float* out, int maxValues) {
  if (!out || maxValues <= 0) return 0;
  std::lock_guard lock(_embedMutex);
  if (!_embedCtx || _embedPath != path) {
    _embedCtx.reset();
    _embedModel.reset();
    _embedPath.clear();
    std::string error;
    auto model = loadModel(path, 0, false, &error);
    if (!model) return 0;
    const int nCtx = std::min(llama_model_n_ctx_train(model.get()), 2048);
    llama_context_params params = llama_context_default_params();
    params.n_ctx = uint32_t(nCtx);
    params.n_batch = uint32_t(nCtx);
    params.n_ubatch = uint32_t(nCtx);
    params.n_seq_max = 1;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    _embedCtx.reset(llama_init_from_model(model.get(), params));
    if (!_embedCtx) return 0;
    _embedModel = std::move(model);
    _embedPath = path;
  }
  llama_context* ctx = _embedCtx.get();
  const llama_vocab* vocab = llama_model_get_vocab(_embedModel.get());
  auto tokens = tokenize(vocab, input, true, false);
  if (tokens.empty()) return 0;
  tokens.resize(std::min(tokens.size(), size_t(llama_n_ctx(ctx))));
  llama_memory_clear(llama_get_memory(ctx), true);
  llama_batch batch = llama_batch_init(int32_t(tokens.size()), 0, 1);
  batch.n_tokens = int32_t(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = llama_pos(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = 1;
  }
  const int status = llama_decode(ctx, batch);
  llama_batch_free(batch);
  if (status != 0) return 0;
  const float* embedding = llama_get_embeddings_seq(ctx, 0);
  if (!embedding) return 0;
  const int n = std::min(llama_model_n_embd_out(_embedModel.get()), maxValues);
  double norm = 1.0;
  if (normalize == 2) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += double(embedding[i]) * embedding[i];
    norm = sum > 0 ? std::sqrt(sum) : 1.0;
  }
  for (int i = 0; i < n; ++i) out[i] = float(embedding[i] / norm);
  return n;
}

void Engine::freeEmbedding() {
  std::lock_guard lock(_embedMutex);
  _embedCtx.reset();
  _embedModel.reset();
  _embedPath.clear();
}

}  // namespace tamsel

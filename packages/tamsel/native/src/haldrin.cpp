// The expert-streaming engine: sessions over memory-mapped mixture-of-experts models.
#include "haldrin.h"
#include "compute_pool.h"
#include "cpu_topology.h"
#include "thread_governor.h"
#include "utf8_stream.h"

#include "gguf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tamsel {

namespace {

// Generates text on models held open as sessions, and reads a model file's expert count without
// loading it. openSession files a session under an integer handle, by which the other calls find
// it in one shared map. generate tokenizes the prompt, decodes what the context does not already
// hold, then samples token by token and streams text to the callback, holding the session's mutex
// meanwhile. Cancelling and closing reach a running generation through atomic flags; closing then
// waits on the mutex.
struct Session {
  // Declared before the context so that it is destroyed after it.
  ModelPtr model;
  corvelle::engine::ComputePool pool;  // outlives the context that uses it
  ContextPtr ctx;
  std::mutex mutex;  // one generation at a time; close waits for it
  std::atomic<bool> closing{false};
  // Set by a cancel or a close; the running generation stops before its next token.
  std::atomic<bool> stop{false};
  // Tokens whose state the context holds, in position order; its size is the next position to
  // decode at.
  std::vector<llama_token> cached;
  int threads = 1;  // the context's thread count
  // Token decodes' count on a shared machine, as the last generation left it (none: all).
  std::optional<corvelle::engine::ThreadGovernor> governor;
};

std::mutex g_sessionsMutex;
std::map<int32_t, std::shared_ptr<Session>> g_sessions;
int32_t g_nextHandle = 1;

std::shared_ptr<Session> findSession(int32_t handle) {
  std::lock_guard lock(g_sessionsMutex);
  auto it = g_sessions.find(handle);
  return it == g_sessions.end() ? nullptr : it->second;
}

}  // namespace

// Returns the expert count, 0 when the file names none, or -1 when it cannot be opened; the
// architecture name goes to the buffer.
int32_t probeModel(const char* path, char* buffer, int32_t bufferSize) {
  if (buffer && bufferSize > 0) std::memset(buffer, 0, size_t(bufferSize));
  if (!path) return -1;
  lm_gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  lm_gguf_context* gguf = lm_gguf_init_from_file(path, params);
  if (!gguf) return -1;
  std::string arch;
  const int64_t archKey = lm_gguf_find_key(gguf, "general.architecture");
  if (archKey >= 0 && lm_gguf_get_kv_type(gguf, archKey) == LM_GGUF_TYPE_STRING)
    arch = lm_gguf_get_val_str(gguf, archKey);
  int64_t experts = 0;
  const int64_t key = arch.empty() ? -1 : lm_gguf_find_key(gguf, (arch + ".expert_count").c_str());
  if (key >= 0) {
    switch (lm_gguf_get_kv_type(gguf, key)) {
      case LM_GGUF_TYPE_UINT32:
        experts = lm_gguf_get_val_u32(gguf, key);
        break;
      case LM_GGUF_TYPE_INT32:
        experts = lm_gguf_get_val_i32(gguf, key);
        break;
      case LM_GGUF_TYPE_UINT64:
        experts = int64_t(lm_gguf_get_val_u64(gguf, key));
        break;
      case LM_GGUF_TYPE_INT64:
        experts = lm_gguf_get_val_i64(gguf, key);
        break;
      case LM_GGUF_TYPE_UINT16:
        experts = lm_gguf_get_val_u16(gguf, key);
        break;
      default:
        break;
    }
  }
  lm_gguf_free(gguf);
  if (buffer && bufferSize > 0) {
    // One byte is left for the terminator set by the memset: with a buffer of 4, "llama" becomes
    // "lla".
    const size_t n = std::min(arch.size(), size_t(bufferSize - 1));
    std::memcpy(buffer, arch.data(), n);
  }
  return int32_t(std::clamp<int64_t>(experts, 0, INT32_MAX));
}

// Returns the new handle, or 0 on failure; handles count from 1, so 0 stays free for that.
int32_t openSession(const haldrin_open_request& request) {
  if (!request.model_path) return 0;
  std::string error;
  auto model = loadModel(request.model_path, 0, false, &error);
  if (!model) return 0;
  llama_context_params params = llama_context_default_params();
  params.n_ctx = uint32_t(request.context_size > 0 ? request.context_size : 4096);
  params.n_batch = 512;
  params.n_ubatch = 512;
  params.n_seq_max = 1;
  params.n_threads = corvelle::engine::computeThreads(request.num_threads, corvelle::engine::thisMachine());
  params.n_threads_batch = params.n_threads;
  ContextPtr ctx(llama_init_from_model(model.get(), params));
  if (!ctx) return 0;
  auto session = std::make_shared<Session>();
  session->model = std::move(model);
  // Token decodes start at what the other programs leave idle, read before the pool exists.
  session->governor.emplace(int(params.n_threads), corvelle::engine::startingThreads(
                                                       int(params.n_threads), corvelle::engine::sampleIdleCpus()));
  session->pool = corvelle::engine::makeComputePool(int(params.n_threads));
  if (session->pool) llama_attach_threadpool(ctx.get(), session->pool.get(), session->pool.get());
  session->ctx = std::move(ctx);
  session->threads = int(params.n_threads);
  // The session enters the map only once complete, so no other call finds a half-built one.
  std::lock_guard lock(g_sessionsMutex);
  const int32_t handle = g_nextHandle++;
  g_sessions[handle] = std::move(session);
  return handle;
}

// Blocks until done. With a callback given, every path ends in one call whose last argument is 1,
// carrying either an error or empty texts.
void generate(int32_t handle, const haldrin_generate_request& request, haldrin_piece_callback callback) {
  if (!callback) return;
  const auto fail = [callback](const std::string& message) { callback("", ("Error: " + message).c_str(), 1); };
  auto session = findSession(handle);
  if (!session) return fail("no such session");
  if (!request.prompt) return fail("no prompt");
  std::lock_guard lock(session->mutex);
  // A cancel that came before this generation does not stop it.
  session->stop = session->closing.load();
  if (session->stop) return callback("", "", 1);
  llama_context* ctx = session->ctx.get();
  const llama_vocab* vocab = llama_model_get_vocab(session->model.get());
  const int nCtx = int(llama_n_ctx(ctx));
  SamplingValues values;
  values.temperature = request.temperature;
  values.topP = request.top_p;
  values.topK = request.top_k;
  values.minP = 0.0f;
  values.penaltyRepeat = 1.0f;
  std::string error;
  auto sampler = makeSampler(vocab, values, &error);
  if (!sampler) return fail(error.empty() ? "the sampler could not be made" : error);
  // Token decodes on a shared machine: as many threads as still make them faster, starting
  // where the last generation of this session left off. Set before the prompt, whose
  // decode of a single token runs at this count too.
  corvelle::engine::ThreadGovernor governor =
      session->governor.value_or(corvelle::engine::ThreadGovernor(session->threads));
  corvelle::engine::DecodeWatch watch(governor);
  llama_set_n_threads(ctx, governor.threads(), session->threads);
  // Stores the governor's state on every way out, errors included; declared after the lock, it
  // runs before the mutex is released.
  struct GovernorKeep {
    Session& session;
    const corvelle::engine::ThreadGovernor& governor;
    ~GovernorKeep() { session.governor = governor.handedOn(); }
  } governorKeep{*session, governor};
  std::vector<llama_token> tokens;
  // A prompt of nCtx - 1 tokens can still yield one token, since the last sampled token is sent
  // without being decoded.
  switch (tokenizeWithin(vocab, request.prompt, true, true, size_t(nCtx - 1), &session->stop, &tokens)) {
    case PromptFit::Fits:
      break;
    case PromptFit::Cancelled:
      return callback("", "", 1);
    case PromptFit::TooLong:
      return fail("the prompt (more than " + std::to_string(nCtx - 1) +
                  " tokens) does not fit the context size (n_ctx " + std::to_string(nCtx) + ")");
    case PromptFit::Failed:
      return fail("the prompt has no tokens");
  }
  // With 100 cached tokens and a prompt sharing the first 80, decoding starts at position 80; a
  // prompt of 50 tokens held entirely keeps 49, since sampling needs fresh logits from the last.
  const size_t keep = reusePrefix(ctx, session->cached, tokens);
  const int batch = std::min(512, int(llama_n_batch(ctx)));
  if (const int status =
          decodeTokens(ctx, tokens.data() + keep, tokens.size() - keep, int(keep), batch, &session->stop);
      status != 0) {
    // Batches before the failing one may already be in memory; dropping everything from keep on
    // makes the memory match cached again.
    llama_memory_seq_rm(llama_get_memory(ctx), 0, llama_pos(keep), -1);
    session->cached.resize(std::min(session->cached.size(), keep));
    if (session->stop) return callback("", "", 1);
    return fail("decoding the prompt failed (status " + std::to_string(status) + ")");
  }
  session->cached = tokens;
  corvelle::engine::Utf8Stream pieces;
  for (int i = 0; i < request.max_tokens && !session->stop; ++i) {
    const llama_token token = llama_sampler_sample(sampler.get(), ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    if (const std::string piece = pieces.push(tokenPiece(vocab, token, false)); !piece.empty()) {
      callback(piece.c_str(), "", 0);
    }
    // With nCtx 4096 and 4090 cached tokens, six tokens are sent and five decoded before this
    // stops the loop.
    if (int(session->cached.size()) + 1 >= nCtx) break;
    watch.before();
    // The token's position is the cached count, so it is appended below only after a successful
    // decode.
    if (const int status = decodeTokens(ctx, &token, 1, int(session->cached.size()), 1, &session->stop); status != 0) {
      if (session->stop) break;
      return fail("decoding failed (status " + std::to_string(status) + ")");
    }
    if (const int before = governor.threads(), next = watch.after(); next != before)
      llama_set_n_threads(ctx, next, session->threads);
    session->cached.push_back(token);
  }
  // Text still held by the stream goes out before the final call, after a cancel too.
  if (const std::string rest = pieces.finish(); !rest.empty()) callback(rest.c_str(), "", 0);
  callback("", "", 1);
}

// Does not take the session's mutex, which a running generation holds until it ends.
void cancelSession(int32_t handle) {
  if (auto session = findSession(handle)) session->stop = true;
}

// Returns once any running generation has ended, so it must not be called from that generation's
// callback; an unknown handle is ignored.
void closeSession(int32_t handle) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(g_sessionsMutex);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end()) return;
    session = it->second;
    g_sessions.erase(it);
  }
  // Unlike stop, closing is never reset, so a generation still queued on the mutex sees it.
  session->closing = true;
  session->stop = true;
  std::lock_guard wait(session->mutex);
}

void closeAllSessions() {
  std::map<int32_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(g_sessionsMutex);
    // Emptying the map under the lock and waiting outside it keeps lookups from blocking on a long
    // generation.
    sessions.swap(g_sessions);
  }
  for (auto& entry : sessions) {
    entry.second->closing = true;
    entry.second->stop = true;
    std::lock_guard wait(entry.second->mutex);
  }
}

}  // namespace tamsel

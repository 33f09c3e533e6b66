// The router engine over the process's llama.cpp build. Everything here is internal except
// the snorrel_* functions; no exception leaves them.

#include "snorrel.h"
#include "compute_pool.h"
#include "cpu_topology.h"
#include "gguf_check.h"
#include "snorrel_grammar.h"
#include "thread_governor.h"

#include "llama.h"
#include "platform/json_depth.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kBadArgument = -2;
constexpr int32_t kNoModel = -3;
constexpr int32_t kDecodeFailed = -4;
constexpr int32_t kPromptTooLong = -5;
constexpr int32_t kNotBound = -6;
constexpr int32_t kBufferTooSmall = -7;
constexpr int32_t kNoGrammar = -8;
constexpr int32_t kInternal = -9;

constexpr int32_t kMaxTokens = 256;
constexpr int32_t kMinOutput = 64;
constexpr size_t kMaxFactsBytes = 16 * 1024;
constexpr size_t kMaxToolsBytes = 512 * 1024;
constexpr size_t kMaxQueryBytes = 16 * 1024;
constexpr size_t kMaxPathBytes = 4096;
constexpr int kMaxToolsDepth = 64;
constexpr uint32_t kMaxContext = 4096;
constexpr uint64_t kMaxModelBytes = uint64_t(8) << 30;
// The index file: at most this much is read, whatever the file claims.
constexpr uint64_t kMaxIndexBytes = uint64_t(512) << 20;
constexpr char kIndexMagic[8] = {'S', 'N', 'R', 'L', 'I', 'D', 'X', '2'};

struct SamplerFree {
  void operator()(llama_sampler* s) const {
    if (s) llama_sampler_free(s);
  }
};

struct Engine {
  llama_model* model = nullptr;
  std::string fingerprint;  // what an index file must have been written for
  corvelle::engine::ComputePool pool;
  llama_context* ctx = nullptr;
  int threads = 1;
  std::unique_ptr<corvelle::engine::ThreadGovernor> governor;
  std::unique_ptr<corvelle::engine::DecodeWatch> watch;
  uint32_t nCtx = 0;

  bool bound = false;
  std::string facts;
  std::string tools;
  std::unique_ptr<llama_sampler, SamplerFree> sampler;
  std::vector<llama_token> prefix;  // the bound prompt (tools, then facts), evaluated in the context
  size_t evaluated = 0;             // positions of the context that hold the prefix
  // The tools part of the prompt at the start of the context. It outlives a change of the facts,
  // which carry the time and so change every minute.
  std::string toolsPrompt;
  bool toolsHeld = false;
};

std::mutex gMutex;
// Never destroyed: at exit the back end's registry may be gone before it, and a worker thread
// may still be inside a call.
Engine& gEngine = *new Engine;
std::once_flag gBackendOnce;

// The log callback is the process's: the chat engine in the same process sets it.
void initBackend() {
  std::call_once(gBackendOnce, [] { llama_backend_init(); });
}

void unbind(Engine& e) {
  e.bound = false;
  e.facts.clear();
  e.tools.clear();
  e.sampler.reset();
  e.prefix.clear();
  e.evaluated = 0;
  e.toolsPrompt.clear();
  e.toolsHeld = false;
}

void freeModel(Engine& e) {
  unbind(e);
  e.watch.reset();
  e.governor.reset();
  if (e.ctx) llama_free(e.ctx);
  e.ctx = nullptr;
  e.pool.reset();
  if (e.model) llama_model_free(e.model);
  e.model = nullptr;
  e.fingerprint.clear();
}

// Loads the file and makes its context; the engine keeps the model it had on failure.
bool loadFile(Engine& e, const std::string& path, const std::string& fingerprint, bool mmap) {
  initBackend();
  if (corvelle::gguf_check::refuse(corvelle::gguf_check::checkFile(path))) return false;
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  mp.load_mode = mmap ? LLAMA_LOAD_MODE_MMAP : LLAMA_LOAD_MODE_NONE;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (!model) return false;
  llama_context_params cp = llama_context_default_params();
  const int32_t trained = llama_model_n_ctx_train(model);
  cp.n_ctx = trained > 0 ? std::min<uint32_t>(uint32_t(trained), kMaxContext) : kMaxContext;
  cp.n_batch = std::min<uint32_t>(cp.n_ctx, 512);
  cp.n_ubatch = cp.n_batch;
  cp.n_seq_max = 1;
  cp.no_perf = true;
  // The router shares the machine with the chat model: as many threads as there are cores,
  // and the governor takes them back while other work keeps the cores busy.
  cp.n_threads = corvelle::engine::computeThreads(0, corvelle::engine::thisMachine());
  cp.n_threads_batch = cp.n_threads;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) {
    llama_model_free(model);
    return false;
  }
  freeModel(e);
  e.model = model;
  e.ctx = ctx;
  e.nCtx = llama_n_ctx(ctx);
  e.threads = int(cp.n_threads);
  const int start = corvelle::engine::startingThreads(e.threads, corvelle::engine::sampleIdleCpus());
  e.pool = corvelle::engine::makeComputePool(e.threads);
  if (e.pool) llama_attach_threadpool(ctx, e.pool.get(), e.pool.get());
  e.governor = std::make_unique<corvelle::engine::ThreadGovernor>(e.threads, start);
  e.watch = std::make_unique<corvelle::engine::DecodeWatch>(*e.governor);
  llama_set_n_threads(ctx, e.governor->threads(), e.threads);
  e.fingerprint =
      fingerprint + "|ctx=" + std::to_string(e.nCtx) + "|params=" + std::to_string(llama_model_n_params(model));
  return true;
}

bool loadFromEnvironment(Engine& e) {
  const char* path = std::getenv("SNORREL_MODEL_PATH");
  if (!path || !*path || std::strlen(path) > kMaxPathBytes) return false;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string fingerprint = std::string("file:") + path + "|size=" + std::to_string(st.st_size) +
                                  "|mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                                  std::to_string(st.st_mtim.tv_nsec);
  return loadFile(e, path, fingerprint, true);
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial) {
  std::vector<llama_token> tokens(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()),
                             addSpecial, false);
  if (n < 0) {
    tokens.resize(size_t(-n));
    n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), addSpecial,
                       false);
  }
  tokens.resize(n > 0 ? size_t(n) : 0);
  return tokens;
}

// Evaluates tokens from position `at`, in batches of the context's size.
bool decodeFrom(llama_context* ctx, llama_token* tokens, size_t count, size_t at) {
  const size_t step = std::max<size_t>(1, llama_n_batch(ctx));
  llama_batch batch = llama_batch_init(int32_t(step), 0, 1);
  bool ok = true;
  for (size_t i = 0; i < count && ok; i += step) {
    const size_t n = std::min(step, count - i);
    batch.n_tokens = int32_t(n);
    for (size_t j = 0; j < n; ++j) {
      batch.token[j] = tokens[i + j];
      batch.pos[j] = llama_pos(at + i + j);
      batch.n_seq_id[j] = 1;
      batch.seq_id[j][0] = 0;
      batch.logits[j] = (i + j == count - 1) ? 1 : 0;
    }
    ok = llama_decode(ctx, batch) == 0;
  }
  llama_batch_free(batch);
  return ok;
}

std::string promptTools(const nlohmann::json& tools) {
  std::string out =
      "You turn the user's request into calls of the tools below. Answer with one JSON object "
      "{\"function_calls\":[{\"name\":...,\"arguments\":{...}}]} and nothing else; an empty list when no tool "
      "fits.\nTools:\n";
  for (const auto& tool : tools) out += tool.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return out;
}

std::string promptFacts(const std::string& facts) { return "Facts: " + facts + "\n"; }

std::string promptQuery(const std::string& query) { return "Request: " + query + "\nAnswer: "; }

// FNV-1a over the index file after its magic and checksum: the evaluated state is read back
// as it stands, so a damaged byte in it would steer every plan until the tools change.
uint64_t checksum(const char* data, size_t n) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ uint8_t(data[i])) * 1099511628211ull;
  return hash;
}

void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Reads the fields of an index file in turn; any read past its end fails.
struct Reader {
  const std::string& data;
  size_t at = 0;
  bool take(void* to, size_t n) {
    if (n > data.size() - at) return false;
    std::memcpy(to, data.data() + at, n);
    at += n;
    return true;
  }
  bool text(std::string* out, size_t cap) {
    uint32_t n = 0;
    if (!take(&n, sizeof n) || n > cap || n > data.size() - at) return false;
    out->assign(data.data() + at, n);
    at += n;
    return true;
  }
};

// The tool prompt's evaluated state from the index file, when the file was written for this
// model and this very prompt. Anything else leaves the context empty.
bool loadIndex(Engine& e, const std::string& path, const std::string& prompt, const std::vector<llama_token>& want) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || uint64_t(size) > kMaxIndexBytes) return false;
  in.seekg(0);
  std::string data(size_t(size), '\0');
  if (!in.read(data.data(), size)) return false;
  Reader r{data};
  char magic[sizeof kIndexMagic];
  std::string fingerprint, text;
  if (!r.take(magic, sizeof magic) || std::memcmp(magic, kIndexMagic, sizeof magic) != 0) return false;
  uint64_t sum = 0;
  if (!r.take(&sum, sizeof sum) || sum != checksum(data.data() + r.at, data.size() - r.at)) return false;
  if (!r.text(&fingerprint, kMaxPathBytes * 2) || fingerprint != e.fingerprint) return false;
  if (!r.text(&text, kMaxFactsBytes + kMaxToolsBytes * 2) || text != prompt) return false;
  uint32_t count = 0;
  if (!r.take(&count, sizeof count) || count != want.size()) return false;
  std::vector<llama_token> tokens(count);
  if (!r.take(tokens.data(), size_t(count) * sizeof(llama_token)) || tokens != want) return false;
  uint64_t stateBytes = 0;
  if (!r.take(&stateBytes, sizeof stateBytes) || stateBytes != data.size() - r.at || stateBytes == 0) return false;
  llama_memory_clear(llama_get_memory(e.ctx), true);
  const size_t read =
      llama_state_seq_set_data(e.ctx, reinterpret_cast<const uint8_t*>(data.data() + r.at), size_t(stateBytes), 0);
  if (read == 0) {
    llama_memory_clear(llama_get_memory(e.ctx), true);
    return false;
  }
  return true;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void saveIndex(const Engine& e, const std::string& path, const std::string& prompt,
               const std::vector<llama_token>& tokens) {
  const size_t stateBytes = llama_state_seq_get_size(e.ctx, 0);
  if (stateBytes == 0 || stateBytes > kMaxIndexBytes) return;
  std::string out(kIndexMagic, sizeof kIndexMagic);
  put64(out, 0);  // the checksum, once the rest is written
  const size_t body = out.size();
  put32(out, uint32_t(e.fingerprint.size()));
  out += e.fingerprint;
  put32(out, uint32_t(prompt.size()));
  out += prompt;
  put32(out, uint32_t(tokens.size()));
  out.append(reinterpret_cast<const char*>(tokens.data()), tokens.size() * sizeof(llama_token));
  put64(out, stateBytes);
  const size_t head = out.size();
  out.resize(head + stateBytes);
  const size_t written = llama_state_seq_get_data(e.ctx, reinterpret_cast<uint8_t*>(out.data() + head), stateBytes, 0);
  if (written != stateBytes) return;
  const uint64_t sum = checksum(out.data() + body, out.size() - body);
  std::memcpy(out.data() + sizeof kIndexMagic, &sum, sizeof sum);
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return;
    const bool ok =
        std::fwrite(out.data(), 1, out.size(), f) == out.size() && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    if (std::fclose(f) != 0 || !ok) {
      std::remove(temp.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
}

// Drops everything after the bound prompt from the context; re-evaluates it when the
// context cannot drop a tail.
bool rewindToPrefix(Engine& e) {
  llama_memory_t mem = llama_get_memory(e.ctx);
  if (e.evaluated == e.prefix.size() && llama_memory_seq_rm(mem, 0, llama_pos(e.prefix.size()), -1)) return true;
  llama_memory_clear(mem, true);
  e.evaluated = 0;
  if (!decodeFrom(e.ctx, e.prefix.data(), e.prefix.size(), 0)) return false;
  e.evaluated = e.prefix.size();
  return true;
}

int32_t bind(Engine& e, const char* facts, const char* toolsJson, const char* indexPath) {
  const size_t factsBytes = std::strlen(facts);
  const size_t toolsBytes = std::strlen(toolsJson);
  if (factsBytes > kMaxFactsBytes || toolsBytes > kMaxToolsBytes) return kBadArgument;
  if (indexPath && std::strlen(indexPath) > kMaxPathBytes) return kBadArgument;
  // The prompt is written by walking the schemas, which recurses as deep as they nest.
  if (corvelle::platform::jsonNestsDeeperThan(std::string_view(toolsJson, toolsBytes), kMaxToolsDepth))
    return kBadArgument;
  const nlohmann::json tools = nlohmann::json::parse(toolsJson, toolsJson + toolsBytes, nullptr, false);
  if (tools.is_discarded()) return kBadArgument;
  const auto specs = snorrel::readTools(tools, nullptr);
  if (!specs) return kBadArgument;
  if (e.bound && e.facts == facts && e.tools == toolsJson) return int32_t(specs->size());

  e.bound = false;
  const llama_vocab* vocab = llama_model_get_vocab(e.model);
  const std::string grammar = snorrel::buildGrammar(*specs);
  std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler* constrained = llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
  if (!constrained) return kNoGrammar;
  llama_sampler_chain_add(chain.get(), constrained);
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());

  const std::string toolsPrompt = promptTools(tools);
  const std::vector<llama_token> toolTokens = tokenize(vocab, toolsPrompt, true);
  std::vector<llama_token> factTokens = tokenize(vocab, promptFacts(facts), false);
  if (toolTokens.empty()) return kBadArgument;
  // Room for a query and a whole answer after the prompt.
  if (toolTokens.size() + factTokens.size() + size_t(kMaxTokens) * 2 >= e.nCtx) return kPromptTooLong;

  // The tools part stays evaluated while only the facts change; else it comes from the index
  // file, or is evaluated and written there.
  llama_memory_t mem = llama_get_memory(e.ctx);
  const bool kept =
      e.toolsHeld && e.toolsPrompt == toolsPrompt && llama_memory_seq_rm(mem, 0, llama_pos(toolTokens.size()), -1);
  if (!kept) {
    e.toolsHeld = false;
    e.toolsPrompt.clear();
    const bool useIndex = indexPath && *indexPath;
    if (!useIndex || !loadIndex(e, indexPath, toolsPrompt, toolTokens)) {
      llama_memory_clear(mem, true);
      if (!decodeFrom(e.ctx, const_cast<llama_token*>(toolTokens.data()), toolTokens.size(), 0)) return kDecodeFailed;
      if (useIndex) saveIndex(e, indexPath, toolsPrompt, toolTokens);
    }
    e.toolsHeld = true;
    e.toolsPrompt = toolsPrompt;
  }
  if (!decodeFrom(e.ctx, factTokens.data(), factTokens.size(), toolTokens.size())) return kDecodeFailed;
  e.prefix = toolTokens;
  e.prefix.insert(e.prefix.end(), factTokens.begin(), factTokens.end());
  e.evaluated = e.prefix.size();
  e.sampler = std::move(chain);
  e.facts = facts;
  e.tools = toolsJson;
  e.bound = true;
  return int32_t(specs->size());
}

// Writes the reply into the buffer, always a whole object. A plan that does not fit is not
// cut to the calls that do: half a plan could act without its later steps.
int32_t answer(const nlohmann::json& reply, char* out, int32_t outSize) {
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  int32_t calls = int32_t(reply.at("function_calls").size());
  if (text.size() >= size_t(outSize)) {
    nlohmann::json refused = {{"success", false},
                              {"error", "the plan does not fit the reply buffer"},
                              {"error_code", "too_long"},
                              {"function_calls", nlohmann::json::array()}};
    text = refused.dump();
    calls = 0;
  }
  if (text.size() >= size_t(outSize)) text = "{\"function_calls\":[]}";
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return calls;
}

int32_t plan(Engine& e, const char* query, int32_t maxTokens, char* out, int32_t outSize) {
  const size_t queryBytes = std::strlen(query);
  if (queryBytes > kMaxQueryBytes) return kPromptTooLong;
  maxTokens = std::clamp(maxTokens, 1, kMaxTokens);
  const llama_vocab* vocab = llama_model_get_vocab(e.model);
  std::vector<llama_token> tokens = tokenize(vocab, promptQuery(query), false);
  if (tokens.empty()) return kBadArgument;
  if (e.prefix.size() + tokens.size() + size_t(maxTokens) + 1 >= e.nCtx) return kPromptTooLong;

  const auto started = std::chrono::steady_clock::now();
  if (!rewindToPrefix(e) || !decodeFrom(e.ctx, tokens.data(), tokens.size(), e.prefix.size())) {
    rewindToPrefix(e);
    return kDecodeFailed;
  }
  const auto prefilled = std::chrono::steady_clock::now();
  llama_sampler_reset(e.sampler.get());
  std::string text;
  size_t pos = e.prefix.size() + tokens.size();
  int generated = 0;
  bool complete = false;
  while (generated < maxTokens) {
    // (Sampling also advances the grammar past the token.)
    llama_token token = llama_sampler_sample(e.sampler.get(), e.ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    char piece[256];
    int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
    if (n > 0) {
      text.append(piece, size_t(n));
    } else if (n < 0) {
      // A piece longer than the buffer: the engine says how long.
      std::string longer(size_t(-n), '\0');
      n = llama_token_to_piece(vocab, token, longer.data(), int32_t(longer.size()), 0, false);
      if (n > 0) text.append(longer.data(), size_t(n));
    }
    ++generated;
    // The grammar's object ends with "]}": once it parses, nothing more may follow.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "]}") == 0 && nlohmann::json::accept(text)) {
      complete = true;
      break;
    }
    if (generated >= maxTokens) break;
    if (e.watch) e.watch->before();
    if (!decodeFrom(e.ctx, &token, 1, pos)) {
      rewindToPrefix(e);
      return kDecodeFailed;
    }
    ++pos;
    if (e.watch) {
      if (const int before = e.governor->threads(), next = e.watch->after(); next != before)
        llama_set_n_threads(e.ctx, next, e.threads);
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  const double prefillSeconds = std::chrono::duration<double>(prefilled - started).count();
  const double decodeSeconds = std::chrono::duration<double>(ended - prefilled).count();

  nlohmann::json reply = nlohmann::json::object();
  nlohmann::json parsed = complete ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  if (parsed.is_object() && parsed.contains("function_calls") && parsed["function_calls"].is_array()) {
    reply["success"] = true;
    reply["function_calls"] = std::move(parsed["function_calls"]);
  } else {
    // Cut off at the token limit: no call is trusted.
    reply["success"] = false;
    reply["error"] = "the plan did not end within " + std::to_string(maxTokens) + " tokens";
    reply["error_code"] = "incomplete";
    reply["function_calls"] = nlohmann::json::array();
  }
  reply["prefill_tps"] = prefillSeconds > 0 ? double(tokens.size()) / prefillSeconds : 0.0;
  reply["decode_tps"] = decodeSeconds > 0 ? double(generated) / decodeSeconds : 0.0;
  return answer(reply, out, outSize);
}

}  // namespace

extern "C" {

SNORREL_API int32_t snorrel_probe(void) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gEngine.model) loadFromEnvironment(gEngine);
    return gEngine.model ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

SNORREL_API int32_t snorrel_init(const char* facts, const char* tools_json, const char* index_path) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!facts || !tools_json) {
      unbind(gEngine);
      return kBadArgument;
    }
    if (!gEngine.model && !loadFromEnvironment(gEngine)) return kNoModel;
    // A failed bind leaves no tools bound: queries must not be planned over the ones before.
    const int32_t bound = bind(gEngine, facts, tools_json, index_path);
    if (bound < 0) unbind(gEngine);
    return bound;
  } catch (const std::bad_alloc&) {
    unbind(gEngine);
    return kInternal;
  } catch (...) {
    unbind(gEngine);
    return kInternal;
  }
}

SNORREL_API int32_t snorrel_complete(const char* query, int32_t max_tokens, char* out, int32_t out_size) {
  if (out && out_size > 0) out[0] = '\0';
  if (!out || out_size < kMinOutput) return kBufferTooSmall;
  if (!query) return kBadArgument;
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gEngine.model) return kNoModel;
    if (!gEngine.bound) return kNotBound;
    return plan(gEngine, query, max_tokens, out, out_size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snorrel: complete failed: %s\n", e.what());
    out[0] = '\0';
    return kInternal;
  } catch (...) {
    out[0] = '\0';
    return kInternal;
  }
}

SNORREL_API void snorrel_reset(void) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gEngine.ctx && gEngine.bound) rewindToPrefix(gEngine);
  } catch (...) {
  }
}

SNORREL_API int32_t snorrel_load(const uint8_t* bytes, uint64_t len) {
  if (!bytes || len == 0 || len > kMaxModelBytes) return kBadArgument;
  try {
    // The loader reads files: the bytes go to a private file that is gone once loaded.
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/snorrel-model-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return kInternal;
    uint64_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(fd, bytes + done, size_t(std::min<uint64_t>(len - done, uint64_t(1) << 30)));
      if (n <= 0) break;
      done += uint64_t(n);
    }
    ::close(fd);
    if (done != len) {
      ::unlink(path.c_str());
      return kInternal;
    }
    uint64_t hash = 1469598103934665603ull;
    for (uint64_t i = 0; i < len; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    std::lock_guard<std::mutex> lock(gMutex);
    const bool loaded = loadFile(gEngine, path, "bytes:" + std::to_string(len) + "|fnv=" + std::to_string(hash), false);
    ::unlink(path.c_str());
    return loaded ? 0 : kNoModel;
  } catch (...) {
    return kInternal;
  }
}

}  // extern "C"

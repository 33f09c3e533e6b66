// libtamsel through its exported functions, on the tiny model: generation with its
// callback contract, cancel, grammar, log-probabilities, draft decoding, tokenize,
// embeddings, state files, expert-streaming sessions and bad input.

#include "compute_pool.h"
#include "llama.h"
#include "tamsel.h"
#include "tiny_gguf.h"
#include "utf8_stream.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The response callback carries no context: one request at a time is collected here.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::string json;
  int doneCalls = 0;
  int callsAfterDone = 0;
  int cancelAfter = -1;      // cancel the request once this many texts arrived
  bool cancelOnLog = false;  // cancel the request at its first log text
  int32_t requestId = 0;
  std::vector<std::string> logs;
  std::string model;             // of the request running
  int decodeThreadsAtDone = -1;  // what the engine said it uses, asked inside the done call

  void reset() {
    std::lock_guard lock(mutex);
    texts.clear();
    json.clear();
    doneCalls = 0;
    callsAfterDone = 0;
    cancelAfter = -1;
    cancelOnLog = false;
    logs.clear();
  }
} g;

void onResponse(const char* response, const char* json, uint8_t done) {
  bool cancel = false;
  {
    std::lock_guard lock(g.mutex);
    if (g.doneCalls > 0) ++g.callsAfterDone;
    g.texts.emplace_back(response ? response : "");
    if (done == 1) {
      g.json = json ? json : "";
      ++g.doneCalls;
      g.decodeThreadsAtDone = tamsel_decode_threads(g.model.c_str());
    }
    cancel = g.cancelAfter >= 0 && int(g.texts.size()) == g.cancelAfter;
  }
  if (cancel) tamsel_inference_cancel(g.requestId);
  g.cv.notify_all();
}

void onLog(const char* text) {
  bool cancel = false;
  {
    std::lock_guard lock(g.mutex);
    g.logs.emplace_back(text ? text : "");
    cancel = g.cancelOnLog;
  }
  if (cancel) tamsel_inference_cancel(g.requestId);
}

struct Request {
  std::string input = "Once upon a time";
  std::string model = corvelle::test::tinyGgufPath();
  std::string grammar;
  std::string candidates;
  std::string draft;
  int maxTokens = 16;
  int nProbs = 0;
  int nDraft = 0;
  float temperature = 0.0f;
  int cache = 0;
  int contextSize = 256;
  bool logger = false;
};

tamsel_inference_request toNative(const Request& r, int32_t id) {
  tamsel_inference_request req{};
  req.request_id = id;
  req.context_size = r.contextSize;
  req.input = r.input.c_str();
  req.max_tokens = r.maxTokens;
  req.model_path = r.model.c_str();
  req.num_threads = 2;
  req.temperature = r.temperature;
  req.top_p = 0.95f;
  req.top_k = 40;
  req.min_p = 0.05f;
  req.penalty_repeat = 1.0f;
  req.grammar = r.grammar.empty() ? nullptr : r.grammar.c_str();
  req.logger = r.logger ? onLog : nullptr;
  req.cache_type_k = r.cache;
  req.cache_type_v = r.cache;
  req.flash_attn = TAMSEL_FLASH_ATTN_ON;
  req.draft_model_path = r.draft.empty() ? nullptr : r.draft.c_str();
  req.n_draft = r.nDraft;
  req.n_probs = r.nProbs;
  req.probs_candidates = r.candidates.empty() ? nullptr : r.candidates.c_str();
  return req;
}

// Runs one request to its done call; returns the final text.
std::string run(const Request& r, int cancelAfter = -1, bool cancelOnLog = false) {
  static int32_t nextId = 1;
  g.reset();
  {
    std::lock_guard lock(g.mutex);
    g.cancelAfter = cancelAfter;
    g.cancelOnLog = cancelOnLog;
    g.requestId = nextId;
    g.model = r.model;
    g.decodeThreadsAtDone = -1;
  }
  tamsel_inference(toNative(r, nextId++), onResponse);
  std::unique_lock lock(g.mutex);
  const bool done = g.cv.wait_for(lock, std::chrono::seconds(60), [] { return g.doneCalls > 0; });
  EXPECT_TRUE(done) << "no done call";
  return g.texts.empty() ? std::string() : g.texts.back();
}

int64_t tokenCount(const std::string& text, const std::string& model = corvelle::test::tinyGgufPath()) {
  tamsel_tokenize_request req{text.c_str(), model.c_str()};
  return static_cast<int64_t>(tamsel_tokenize(req));
}

class TamselNative : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() / ("tamsel_test_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
  }
  void TearDown() override { fs::remove_all(tmp); }
  fs::path tmp;
};

TEST_F(TamselNative, StreamsCumulativeTextThenOneDoneCall) {
  Request r;
  r.logger = true;
  const std::string final = run(r);
  std::lock_guard lock(g.mutex);
  ASSERT_GE(g.texts.size(), 2u);
  EXPECT_EQ(g.doneCalls, 1);
  EXPECT_EQ(g.callsAfterDone, 0);
  for (size_t i = 1; i + 1 < g.texts.size(); ++i) {
    EXPECT_EQ(g.texts[i].rfind(g.texts[i - 1], 0), 0u) << "each text extends the one before";
  }
  EXPECT_EQ(final, g.texts[g.texts.size() - 2]);
  EXPECT_FALSE(final.empty());
  EXPECT_EQ(final.find("Error:"), std::string::npos);
  bool sawBackend = false, sawFolder = false, sawPerf = false;
  for (const auto& line : g.logs) {
    sawFolder |= line.find("[tamsel] Loading backends from: ") != std::string::npos;
    sawBackend |= line.find("[NL][tamsel]  - CPU") != std::string::npos;
    sawPerf |= line.rfind("[PERF SUMMARY] ", 0) == 0;
  }
  EXPECT_TRUE(sawFolder && sawBackend && sawPerf);
}

// A caller told a reply ended may ask at once for the thread count it settled on (a screen
// shows it): the count is stored before the done call, from the first reply of a model on.
TEST_F(TamselNative, TheDecodeThreadCountStandsWhenTheDoneCallComes) {
  Request r;
  r.model = (tmp / "count.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(r.model, {}, &error)) << error;
  r.logger = true;
  EXPECT_EQ(tamsel_decode_threads(r.model.c_str()), 0) << "no reply yet";
  for (int reply = 0; reply < 2; ++reply) {
    SCOPED_TRACE(reply);
    run(r);
    std::lock_guard lock(g.mutex);
    int kept = 0;
    for (const auto& line : g.logs)
      if (const auto at = line.find("threads ("); line.rfind("[PERF SUMMARY] ", 0) == 0 && at != std::string::npos)
        kept = std::atoi(line.c_str() + at + 9);
    ASSERT_GE(kept, 1) << "no summary with the kept count";
    EXPECT_EQ(g.decodeThreadsAtDone, kept);
    EXPECT_EQ(tamsel_decode_threads(r.model.c_str()), kept);
  }
  tamsel_free_model(r.model.c_str());
}

TEST_F(TamselNative, GreedyOutputIsRepeatableWhateverTheCacheHolds) {
  Request r;
  const std::string first = run(r);
  Request other;
  other.input = "A different prompt entirely";
  run(other);
  EXPECT_EQ(run(r), first);
  // Same prompt, compressed cache: a fresh context, still a full answer.
  r.cache = TAMSEL_CACHE_TQ4;
  EXPECT_FALSE(run(r).empty());
}

TEST_F(TamselNative, CancelEndsTheRequestWithItsDoneCall) {
  Request r;
  r.maxTokens = 200;
  r.temperature = 0.8f;
  run(r, 3);
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.doneCalls, 1);
  EXPECT_LT(g.texts.size(), 200u);
  tamsel_inference_cancel(987654);  // unknown ids are ignored
}

TEST_F(TamselNative, FreeingAModelEndsItsRunningGeneration) {
  const std::string model = (tmp / "busy.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, {}, &error)) << error;
  g.reset();
  Request r;
  r.model = model;
  r.maxTokens = 240;
  r.temperature = 0.8f;
  tamsel_inference(toNative(r, 4242), onResponse);
  {
    std::unique_lock lock(g.mutex);
    ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(60), [] { return !g.texts.empty(); }));
  }
  tamsel_free_model(model.c_str());
  std::unique_lock lock(g.mutex);
  ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(60), [] { return g.doneCalls > 0; }));
  EXPECT_EQ(g.doneCalls, 1);
  EXPECT_LT(g.texts.size(), 241u);
}

TEST_F(TamselNative, GrammarConstrainsTheOutput) {
  Request r;
  r.grammar = "root ::= (\"yes\" | \"no\") \".\"";
  r.temperature = 0.9f;
  r.maxTokens = 12;
  for (int i = 0; i < 3; ++i) {
    const std::string text = run(r);
    EXPECT_TRUE(text == "yes." || text == "no.") << text;
  }
  r.grammar = "root ::= (";
  EXPECT_EQ(run(r).rfind("Error:", 0), 0u);
}

TEST_F(TamselNative, ReportsLogitsOfCandidatesAndTopTokens) {
  Request r;
  r.maxTokens = 1;
  r.nProbs = 3;
  r.candidates = "T,N";
  run(r);
  std::string jsonText;
  {
    std::lock_guard lock(g.mutex);
    jsonText = g.json;
  }
  const auto json = nlohmann::json::parse(jsonText);
  const auto& lp = json.at("choices").at(0).at("logprobs");
  const auto& candidates = lp.at("candidates");
  ASSERT_TRUE(candidates.contains("T") && candidates.contains("N"));
  EXPECT_GE(candidates.size(), 3u);
  const double logZ = lp.at("logZ").get<double>();
  double mass = 0;
  for (const auto& [key, value] : candidates.items()) {
    EXPECT_LT(value.get<double>(), logZ + 1e-6) << key;
    mass += std::exp(value.get<double>() - logZ);
  }
  EXPECT_LE(mass, 1.0 + 1e-6);
  EXPECT_EQ(json.at("tokens_predicted"), 1);
  Request plain;
  plain.maxTokens = 5;
  run(plain);
  std::lock_guard lock(g.mutex);
  const auto counts = nlohmann::json::parse(g.json);
  EXPECT_FALSE(counts.contains("choices")) << "no probabilities asked, none reported";
  EXPECT_LE(counts.at("tokens_predicted").get<int>(), 5);
  EXPECT_GT(counts.at("tokens_evaluated").get<int>(), 0);
}

TEST_F(TamselNative, DraftModelKeepsTheGreedyText) {
  Request r;
  r.maxTokens = 24;
  const std::string plain = run(r);
  r.draft = corvelle::test::tinyGgufPath();
  r.nDraft = 4;
  EXPECT_EQ(run(r), plain);
}

// The library's own greedy sampler in a chain over the same model and context settings:
// the text of up to `maxTokens` tokens, through the same UTF-8 stream as the engine's.
std::string chainGreedyText(const std::string& prompt, int maxTokens) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(corvelle::test::tinyGgufPath().c_str(), mp);
  EXPECT_NE(model, nullptr);
  if (!model) return {};
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_batch = 256;
  cp.n_ubatch = 256;
  cp.n_seq_max = 1;
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* ctx = llama_init_from_model(model, cp);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> tokens(prompt.size() + 8);
  tokens.resize(size_t(std::max(0, llama_tokenize(vocab, prompt.data(), int32_t(prompt.size()), tokens.data(),
                                                  int32_t(tokens.size()), true, true))));
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_greedy());
  corvelle::engine::Utf8Stream pieces;
  std::string text;
  int status = llama_decode(ctx, llama_batch_get_one(tokens.data(), int32_t(tokens.size())));
  for (int n = 0; status == 0 && n < maxTokens; ++n) {
    llama_token token = llama_sampler_sample(chain, ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    char buf[64];
    const int len = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
    text += pieces.push(std::string(buf, size_t(std::max(len, 0))));
    if (n + 1 < maxTokens) status = llama_decode(ctx, llama_batch_get_one(&token, 1));
  }
  text += pieces.finish();
  llama_sampler_free(chain);
  llama_free(ctx);
  llama_model_free(model);
  return text;
}

TEST_F(TamselNative, GreedyTextIsTheGreedySamplersText) {
  // Temperature 0 without penalties takes the largest logit straight from the logits.
  for (const char* prompt : {"Once upon a time", "Hello", "Zebra 12"}) {
    Request r;
    r.input = prompt;
    r.maxTokens = 40;
    const std::string expected = chainGreedyText(prompt, r.maxTokens);
    EXPECT_FALSE(expected.empty()) << prompt;
    EXPECT_EQ(run(r), expected) << prompt;
  }
}

// The logits of `steps` greedy token decodes on a context with a pool of four threads,
// each decode at the thread count `countAt` gives for it.
template <typename CountAt>
std::vector<std::vector<float>> greedyLogits(int steps, CountAt countAt) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(corvelle::test::tinyGgufPath().c_str(), mp);
  if (!model) return {};
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_batch = 256;
  cp.n_ubatch = 256;
  cp.n_threads = 4;
  cp.n_threads_batch = 4;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* ctx = llama_init_from_model(model, cp);
  auto pool = corvelle::engine::makeComputePool(4);
  if (pool) llama_attach_threadpool(ctx, pool.get(), pool.get());
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int nVocab = llama_vocab_n_tokens(vocab);
  std::vector<llama_token> tokens(64);
  tokens.resize(size_t(std::max(0, llama_tokenize(vocab, "Once upon a time", 16, tokens.data(), 64, true, true))));
  std::vector<std::vector<float>> out;
  int status = llama_decode(ctx, llama_batch_get_one(tokens.data(), int32_t(tokens.size())));
  for (int i = 0; status == 0 && i < steps; ++i) {
    const float* logits = llama_get_logits_ith(ctx, -1);
    out.emplace_back(logits, logits + nVocab);
    llama_token token = llama_token(std::max_element(logits, logits + nVocab) - logits);
    llama_set_n_threads(ctx, countAt(i), 4);
    status = llama_decode(ctx, llama_batch_get_one(&token, 1));
  }
  llama_free(ctx);
  pool.reset();
  llama_model_free(model);
  return out;
}

TEST_F(TamselNative, ThreadCountChangedBetweenTokensKeepsTheLogits) {
  // The thread governor changes the count mid-generation on the pool made for the full
  // count: every token must come out exactly as at a fixed count.
  const auto fixed = greedyLogits(24, [](int) { return 4; });
  const auto changing = greedyLogits(24, [](int i) { return std::vector<int>{1, 3, 2, 4, 1, 2}[size_t(i) % 6]; });
  ASSERT_EQ(fixed.size(), 24u);
  ASSERT_EQ(changing.size(), fixed.size());
  for (size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(changing[i], fixed[i]) << "token " << i;
}

TEST_F(TamselNative, PoolThreadsLeftOutOfTheDecodesDoNotSpin) {
  // The governor runs token decodes on one thread of a pool of four: the three left out
  // must sleep between decodes, not poll for work on cores the one at work needs. Their
  // run time is then a small part of the working thread's; polling threads run as long as
  // the scheduler lets them. (Run time per thread, as the kernel counts it: the process's
  // CPU over wall time hides the polling on busy cores, where it starves the working
  // thread instead. A model large enough that waking the three costs little beside it.)
  corvelle::test::TinyGgufOptions options;
  options.layers = 4;
  options.embeddingWidth = 512;
  options.heads = 8;
  options.kvHeads = 8;
  options.feedForwardWidth = 1024;
  options.tensorType = corvelle::test::TinyTensorType::Q8_0;
  const std::string path = (tmp / "wide.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(path, options, &error)) << error;
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  ASSERT_NE(model, nullptr);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 512;
  cp.n_batch = 64;
  cp.n_ubatch = 64;
  cp.n_threads = 1;
  cp.n_threads_batch = 4;
  llama_context* ctx = llama_init_from_model(model, cp);
  ASSERT_NE(ctx, nullptr);
  // The pool's three threads are the ones it adds to the process.
  const auto threadIds = [] {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename().string());
    return ids;
  };
  const std::set<std::string> before = threadIds();
  auto pool = corvelle::engine::makeComputePool(4);
  if (!pool) GTEST_SKIP() << "the CPU back end gives no pool";
  std::vector<std::string> workers;
  for (const std::string& id : threadIds())
    if (!before.count(id)) workers.push_back("/proc/self/task/" + id + "/schedstat");
  ASSERT_EQ(workers.size(), 3u);
  llama_attach_threadpool(ctx, pool.get(), pool.get());
  // Nanoseconds on a CPU ("<run ns> <wait ns> <slices>"); -1 where the kernel does not say.
  const auto runNs = [](const std::string& file) {
    std::ifstream in(file);
    double ns = -1;
    return in >> ns ? ns : -1.0;
  };
  const auto workersNs = [&] {
    double sum = 0;
    for (const auto& file : workers) sum += std::max(0.0, runNs(file));
    return sum;
  };
  if (runNs("/proc/thread-self/schedstat") < 0) GTEST_SKIP() << "the kernel gives no run times";
  llama_token token = 1;
  // The prompt-sized batch on all four; from then on single tokens on one.
  std::vector<llama_token> prompt(16, token);
  ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), int32_t(prompt.size()))), 0);
  ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&token, 1)), 0);
  const double workersStart = workersNs();
  const double ownStart = runNs("/proc/thread-self/schedstat");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&token, 1)), 0);
  const double own = runNs("/proc/thread-self/schedstat") - ownStart;
  const double left = workersNs() - workersStart;
  EXPECT_LT(left, 0.5 * own) << "the three left out ran " << left / 1e6 << " ms, the working one " << own / 1e6
                             << " ms";
  llama_free(ctx);
  pool.reset();
  llama_model_free(model);
}

TEST_F(TamselNative, APoolFreedAfterItsDetachIsNotTouchedAgain) {
  // A change of thread count replaces a model's pool: the old one is detached and freed,
  // and the next decode runs on the new one. That decode must not reach the freed pool
  // (the CPU back end used to pause it then, writing into memory that may hold anything
  // by now). The freed block, taken back from the allocator and zeroed, shows a write.
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(corvelle::test::tinyGgufPath().c_str(), mp);
  ASSERT_NE(model, nullptr);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  llama_context* ctx = llama_init_from_model(model, cp);
  ASSERT_NE(ctx, nullptr);
  auto old = corvelle::engine::makeComputePool(2);
  if (!old) GTEST_SKIP() << "the CPU back end gives no pool";
  llama_attach_threadpool(ctx, old.get(), old.get());
  llama_token token = 1;
  ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&token, 1)), 0);
  auto fresh = corvelle::engine::makeComputePool(2);  // made first: it cannot take the old one's memory
  llama_detach_threadpool(ctx);
  const auto oldAddress = reinterpret_cast<uintptr_t>(old.get());
  const size_t size = malloc_usable_size(old.get());
  old.reset();
  std::vector<void*> blocks;
  unsigned char* reused = nullptr;
  for (int i = 0; i < 64 && !reused; ++i) {
    blocks.push_back(std::malloc(size));
    std::memset(blocks.back(), 0, size);
    if (reinterpret_cast<uintptr_t>(blocks.back()) == oldAddress) reused = static_cast<unsigned char*>(blocks.back());
  }
  if (reused) {
    llama_attach_threadpool(ctx, fresh.get(), fresh.get());
    token = 2;
    ASSERT_EQ(llama_decode(ctx, llama_batch_get_one(&token, 1)), 0);
    EXPECT_EQ(std::count(reused, reused + size, 0), std::ptrdiff_t(size)) << "the freed pool was written to";
  }
  for (void* block : blocks) std::free(block);
  llama_free(ctx);
  fresh.reset();
  llama_model_free(model);
  if (!reused) GTEST_SKIP() << "the allocator did not hand the freed pool's memory out again";
}

TEST_F(TamselNative, TokenizeCountsWhatTheEngineAdds) {
  const int64_t empty = tokenCount("");
  EXPECT_EQ(empty, 1) << "beginning of text";
  EXPECT_EQ(tokenCount("abc") - empty, 3) << "one byte token each";
  EXPECT_LT(tokenCount("x", (tmp / "missing.gguf").string()), 0);
}

// A long text counted in chunks (so a cancel can stop it between them) gets the count of
// the whole text: cuts through merges, characters and special tokens are made good.
TEST_F(TamselNative, ChunkedCountsMatchTheWholeCountAndStopWhenAsked) {
  const std::string model = corvelle::test::tinyGgufPath();
  const auto repeat = [](const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"words and blanks", repeat("the cat saw the  dog ", 300000)},
      {"lines", repeat("the quick line\n", 300000)},
      {"no blank at all", std::string(300000, 'a')},
      {"characters of two to four bytes", repeat("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", 300000)},
      // Whole, many special tokens take long to find: just past two cuts.
      {"special tokens", repeat("x</s>y<s>", 150000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tamsel_tokenize_request req{c.text.c_str(), model.c_str()};
    const size_t whole = tamsel_tokenize(req);
    ASSERT_NE(whole, size_t(-1));
    EXPECT_EQ(tamsel_tokenize_stoppable(req, nullptr, nullptr), whole);
  }

  struct Asker {
    int asked = 0;
    int stopAt = 0;
  };
  const auto ask = [](void* data) -> int32_t {
    auto* asker = static_cast<Asker*>(data);
    return ++asker->asked >= asker->stopAt ? 1 : 0;
  };
  const std::string text = std::string(1 << 20, 'a');
  tamsel_tokenize_request req{text.c_str(), model.c_str()};
  Asker never{0, 1 << 30};
  EXPECT_EQ(tamsel_tokenize_stoppable(req, ask, &never), size_t(text.size() + 1));
  // 64 KiB chunks, but the last 256 KiB without a word break are counted in one piece.
  EXPECT_GE(never.asked, 13) << "asked before every chunk";
  Asker third{0, 3};
  EXPECT_EQ(tamsel_tokenize_stoppable(req, ask, &third), size_t(-2));
  EXPECT_EQ(third.asked, 3);
}

// Where pairs of characters merge, which pairs form inside a run without a word break
// depends on where the run began, however far back: a cut inside such a run, or a window
// around a cut that ends inside one, counts other pairs than the whole text has.
TEST_F(TamselNative, ChunkedCountsMatchTheWholeCountInsideLongRuns) {
  const std::string model = (tmp / "pairs.gguf").string();
  corvelle::test::TinyGgufOptions options;
  options.extraPieces = {"aa", "aaaa", "ab", "ba"};
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, options, &error)) << error;
  const size_t chunk = 64 * 1024;
  const auto repeat = [](const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  for (const std::string lead : {"", "b", "bb", "x y"}) {
    for (const size_t tail : {size_t(1), size_t(2), size_t(701), chunk + 3}) {
      cases.push_back({"a run after '" + lead + "', " + std::to_string(tail) + " past the chunk",
                       lead + std::string(chunk - lead.size() + tail, 'a')});
    }
  }
  for (const size_t lead : {0, 1, 2, 3}) {
    const std::string word = std::string(lead, 'b') + std::string(1999, 'a');
    cases.push_back({"long words on lines, " + std::to_string(lead), repeat(word + "\n", 3 * chunk)});
    cases.push_back({"long words, " + std::to_string(lead), repeat(word + " ", 3 * chunk)});
  }
  cases.push_back({"blanks", "x" + std::string(chunk + 7, ' ') + "a"});
  cases.push_back({"special tokens in runs", repeat("aa</s>aaa <s>aaa ", 3 * chunk)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tamsel_tokenize_request req{c.text.c_str(), model.c_str()};
    const size_t whole = tamsel_tokenize(req);
    ASSERT_NE(whole, size_t(-1));
    EXPECT_EQ(tamsel_tokenize_stoppable(req, nullptr, nullptr), whole);
  }
}

// A model freed while a tokenize reads its vocabulary stays until the tokenize is done.
TEST_F(TamselNative, TokenizeDuringUnloadKeepsTheVocabulary) {
  const std::string model = (tmp / "tokenize.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, {}, &error)) << error;
  const std::string text(4 << 20, 'a');
  for (int round = 0; round < 3; ++round) {
    Request r;  // a generation puts the model in a slot, which tokenize then reads
    r.model = model;
    r.maxTokens = 1;
    run(r);
    std::atomic<bool> started{false};
    int64_t counted = 0;
    std::thread counting([&] {
      started = true;
      counted = tokenCount(text, model);
    });
    while (!started) std::this_thread::yield();
    tamsel_free_model(model.c_str());
    counting.join();
    EXPECT_EQ(counted, int64_t(text.size()) + 1) << "round " << round;
  }
}

TEST_F(TamselNative, EmbeddingHasTheModelWidthAndUnitLength) {
  std::vector<float> out(4096, 0.0f);
  const int32_t n = tamsel_embedding(corvelle::test::tinyGgufPath().c_str(), "hello world", 2, out.data(), 4096);
  ASSERT_EQ(n, 64);
  double norm = 0;
  for (int i = 0; i < n; ++i) norm += double(out[size_t(i)]) * out[size_t(i)];
  EXPECT_NEAR(norm, 1.0, 1e-4);
  EXPECT_EQ(tamsel_embedding(corvelle::test::tinyGgufPath().c_str(), "hello", 2, out.data(), 10), 10);
  tamsel_embedding_free();
  tamsel_embedding_free();  // nothing loaded: no effect
  EXPECT_LE(tamsel_embedding((tmp / "missing.gguf").c_str(), "x", 2, out.data(), 4096), 0);
}

TEST_F(TamselNative, StateSavedAndLoadedContinuesWithTheSameToken) {
  const std::string model = (tmp / "state-model.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, {}, &error)) << error;
  Request r;
  r.model = model;
  r.input = "The state of the cache";
  r.maxTokens = 6;
  const std::string first = run(r);
  const std::string state = (tmp / "chat.llmstate").string();
  ASSERT_EQ(tamsel_state_save(model.c_str(), state.c_str()), 1);
  EXPECT_FALSE(fs::exists(state + ".tmp"));

  // A fresh model in the engine: the restored state carries the tokens of the chat.
  tamsel_free_model(model.c_str());
  Request other = r;
  other.input = "zzz";
  run(other);
  const int32_t restored = tamsel_state_load(model.c_str(), state.c_str());
  EXPECT_GT(restored, int32_t(tokenCount(r.input, model)) - 1);
  EXPECT_EQ(run(r), first);

  // Damaged files and unknown models fail without harm.
  const std::string bad = (tmp / "bad.llmstate").string();
  std::ofstream(bad) << "not a state file";
  EXPECT_EQ(tamsel_state_load(model.c_str(), bad.c_str()), -1);
  EXPECT_EQ(run(r), first);
  EXPECT_EQ(tamsel_state_save((tmp / "none.gguf").c_str(), state.c_str()), 0);
  EXPECT_EQ(tamsel_state_load((tmp / "none.gguf").c_str(), state.c_str()), -1);
  tamsel_free_model(model.c_str());
  tamsel_free_model(model.c_str());
}

TEST_F(TamselNative, MissingOrDamagedModelEndsWithAnError) {
  Request r;
  r.model = (tmp / "missing.gguf").string();
  std::string text = run(r);
  EXPECT_NE(text.find("Error:"), std::string::npos);
  EXPECT_NE(text.find("Failed"), std::string::npos);
  const fs::path damaged = tmp / "damaged.gguf";
  std::ofstream(damaged) << "GGUF but not really";
  r.model = damaged.string();
  text = run(r);
  EXPECT_NE(text.find("Failed to load model"), std::string::npos) << text;
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.doneCalls, 1);
}

// Far beyond the context, a prompt is refused before it is all counted: by its length
// where the vocabulary bounds a token's bytes, else by its first chunk's tokens.
TEST_F(TamselNative, PromptLongerThanTheContextFails) {
  struct Case {
    size_t bytes;
    int contextSize;
    bool countedWhole;
  };
  for (const Case c : {Case{600, 256, true}, Case{8u << 20, 256, false}, Case{90u << 10, 16384, false}}) {
    Request r;
    r.input = std::string(c.bytes, 'a');
    r.contextSize = c.contextSize;
    r.maxTokens = 1;
    const std::string text = run(r);
    EXPECT_EQ(text.rfind("Error:", 0), 0u) << c.bytes;
    EXPECT_NE(text.find("does not fit the context size"), std::string::npos) << text;
    if (!c.countedWhole) EXPECT_EQ(text.find(std::to_string(c.bytes + 1)), std::string::npos) << text;
  }
}

// A cancel that comes after the model loaded but before its prompt is read ends the
// request as cancelled: the prompt is not tokenized to the end first.
TEST_F(TamselNative, CancelBeforeThePromptIsReadEndsWithoutAFailure) {
  const std::string model = (tmp / "cancel.gguf").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, {}, &error)) << error;
  Request r;
  r.model = model;
  r.logger = true;  // a fresh model logs its back ends once loaded
  r.input = std::string(4u << 20, 'a');
  EXPECT_EQ(run(r, -1, true), "");
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.doneCalls, 1);
  EXPECT_FALSE(g.logs.empty());
  tamsel_free_model(model.c_str());
}

// Expert streaming.
std::vector<std::string> g_pieces;
int g_haldrinDone = 0;
void onPiece(const char* piece, const char*, uint8_t done) {
  if (done) {
    ++g_haldrinDone;
    return;
  }
  g_pieces.emplace_back(piece ? piece : "");
}

TEST_F(TamselNative, ProbeReadsArchitectureAndExpertCount) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_LT(haldrin_probe_model(corvelle::test::tinyGgufPath().c_str(), buffer, 64), 1);
  EXPECT_STREQ(buffer, "llama");
  char tiny[3];
  haldrin_probe_model(corvelle::test::tinyGgufPath().c_str(), tiny, 3);
  EXPECT_STREQ(tiny, "ll");
  EXPECT_LT(haldrin_probe_model((tmp / "missing.gguf").c_str(), buffer, 64), 1);
}

TEST_F(TamselNative, SessionStreamsPiecesThenDone) {
  const std::string model = corvelle::test::tinyGgufPath();
  const std::string dense = "anon";
  haldrin_open_request open{};
  open.model_path = model.c_str();
  open.context_size = 256;
  open.num_threads = 2;
  open.cache_mb = -1;
  open.cache_ceil_mb = 4000;
  open.io_threads = 4;
  open.dense_weights = dense.c_str();
  open.overlap = 1;
  open.o_direct = 1;
  const int32_t handle = haldrin_session_open(open);
  ASSERT_GT(handle, 0);
  const std::string prompt = "Hello";
  haldrin_generate_request gen{};
  gen.prompt = prompt.c_str();
  gen.max_tokens = 8;
  gen.temperature = 0.0f;
  gen.top_p = 0.95f;
  gen.top_k = 40;
  gen.fixed_u32 = 0xFFFFFFFFu;
  gen.fixed_flag_b = 1;
  g_pieces.clear();
  g_haldrinDone = 0;
  haldrin_session_generate(handle, gen, onPiece);
  EXPECT_EQ(g_haldrinDone, 1);
  EXPECT_FALSE(g_pieces.empty());
  haldrin_session_close(handle);
  g_haldrinDone = 0;
  haldrin_session_generate(handle, gen, onPiece);  // closed: only the done call
  EXPECT_EQ(g_haldrinDone, 1);
  open.model_path = "/nonexistent/model.gguf";
  EXPECT_LE(haldrin_session_open(open), 0);
}

// A model that recites bytes: whole characters split over byte tokens, a byte that is
// no UTF-8, a NUL and a character cut short. Every text the engine hands out is valid
// UTF-8 and the last one holds every character, the broken ones (and the NUL, which
// would end a C string) as U+FFFD.
TEST_F(TamselNative, SplitAndBrokenCharactersComeOutWhole) {
  const std::string model = (tmp / "recite.gguf").string();
  corvelle::test::TinyGgufOptions opts;
  for (const unsigned char b : std::string("H\xC3\xA9\xE6\x97\xA5\xFF\xE2\x82x\xF0\x9F\x98\x80!\0z", 17))
    opts.script.push_back(corvelle::test::kTinyFirstByteToken + b);
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(model, opts, &error)) << error;
  const std::string expected = "H\xC3\xA9\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBDx\xF0\x9F\x98\x80!\xEF\xBF\xBDz";
  const auto valid = [](const std::string& text) {
    corvelle::engine::Utf8Stream check;
    return check.push(text) == text && check.finish().empty();
  };

  Request r;
  r.model = model;
  r.maxTokens = 64;
  EXPECT_EQ(run(r), expected);
  {
    std::lock_guard lock(g.mutex);
    for (const auto& text : g.texts) EXPECT_TRUE(valid(text)) << text;
  }
  // Cut inside the last character: it is not lost but marked.
  r.maxTokens = 12;
  EXPECT_EQ(run(r), "H\xC3\xA9\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD");
  tamsel_free_model(model.c_str());

  haldrin_open_request open{};
  open.model_path = model.c_str();
  open.context_size = 256;
  open.num_threads = 2;
  open.cache_mb = -1;
  open.cache_ceil_mb = 4000;
  open.io_threads = 4;
  const int32_t handle = haldrin_session_open(open);
  ASSERT_GT(handle, 0);
  const std::string prompt = "Hello";
  haldrin_generate_request gen{};
  gen.prompt = prompt.c_str();
  gen.max_tokens = 64;
  gen.top_k = 40;
  gen.top_p = 0.95f;
  gen.fixed_u32 = 0xFFFFFFFFu;
  g_pieces.clear();
  haldrin_session_generate(handle, gen, onPiece);
  std::string joined;
  for (const auto& piece : g_pieces) {
    EXPECT_TRUE(valid(piece)) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, expected);
  haldrin_session_close(handle);
}

}  // namespace

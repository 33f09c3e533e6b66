// The shared llama.cpp/ggml library, end to end on the tiny model: load,
// tokenise, decode, sample; and bad files fail cleanly.

#include "ggml-backend.h"
#include "llama-cpp.h"
#include "llama.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using corvelle::test::TinyGgufOptions;
using corvelle::test::TinyTensorType;

namespace {

using ModelPtr = llama_model_ptr;
using ContextPtr = llama_context_ptr;
using SamplerPtr = llama_sampler_ptr;

// Keep the library's chatter out of the test log; errors still show.
void quietLog(lm_ggml_log_level level, const char* text, void*) {
  // Messages at other levels are dropped here, so a failing test shows just the error text. The
  // text is written as it comes, with no newline added.
  if (level == LM_GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// gtest calls SetUp once before the first test and TearDown once after the last, so the tests
// share one initialised back end and none of them has to start or free it.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The callback goes in before the back end starts, so that start-up messages pass through
    // quietLog too.
    llama_log_set(quietLog, nullptr);
    llama_backend_init();
  }
  void TearDown() override { llama_backend_free(); }
};
// Registration has to happen before the tests run, so it is done while the globals are
// initialised. gtest takes ownership of the object; deleting it here would free it twice.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A failed load comes back as an empty pointer. The tests on good files assert on that before they
// go on, and the tests on bad files expect it.
ModelPtr loadModel(const std::string& path) {
  llama_model_params p = llama_model_default_params();
  // Keeps the model's layers on the CPU, so the result does not depend on a GPU in the test
  // machine.
  p.n_gpu_layers = 0;
  return ModelPtr(llama_model_load_from_file(path.c_str(), p));
}

// The limits are small because the prompts are: prompt and generated tokens together must fit in
// 128 positions, and a prompt goes to llama_decode in one call, so it may not exceed the 64 tokens
// of a batch. An empty pointer means the context could not be made.
ContextPtr newContext(llama_model* model) {
  llama_context_params p = llama_context_default_params();
  p.n_ctx = 128;
  p.n_batch = 64;
  p.n_threads = 2;
  p.n_threads_batch = 2;
  return ContextPtr(llama_init_from_model(model, p));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial) {
  // A first guess of one token a byte, with 8 spare for special tokens: "the cat" has 7 bytes and
  // gets 15 slots.
  std::vector<llama_token> tokens(text.size() + 8);
  int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), addSpecial, /*parse_special=*/false);
  // A negative result is the number of slots needed, negated: -20 means 20 tokens did not fit, so
  // the buffer grows to 20 and the call is repeated.
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), addSpecial, false);
  }
  // Cuts the buffer to the tokens really written. A failure in the second call ends as an empty
  // list, not as a list padded with zeros.
  tokens.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tokens;
}

std::string detokenize(const llama_vocab* vocab, const std::vector<llama_token>& tokens) {
  // Room for 8 bytes a token plus 16, so 3 tokens get 40 bytes. There is no second try: if the
  // text does not fit, the result is negative and the function returns an empty string, which a
  // comparison with the source text then catches.
  std::string out(tokens.size() * 8 + 16, '\0');
  int n = llama_detokenize(vocab, tokens.data(), static_cast<int32_t>(tokens.size()), out.data(),
                           static_cast<int32_t>(out.size()), /*remove_special=*/true, /*unparse_special=*/false);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Decodes the prompt, then samples `count` tokens one at a time with `sampler`.
std::vector<llama_token> generate(llama_model* model, llama_sampler* sampler, const std::string& prompt, int count) {
  // A new context for each call starts with no remembered tokens, so two runs on one model cannot
  // affect each other. The sampler belongs to the caller and keeps its state between calls.
  ContextPtr ctx = newContext(model);
  if (!ctx) return {};
  std::vector<llama_token> tokens = tokenize(llama_model_get_vocab(model), prompt, true);
  // The batch only points at the vector's storage, so the vector must live until the decode
  // returns. Any failure gives an empty list, which callers detect by checking the size.
  if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) != 0) return {};
  std::vector<llama_token> out;
  for (int i = 0; i < count; ++i) {
    // Index -1 takes the logits of the last decoded token: the end of the prompt in the first
    // pass, the token just sampled in later ones.
    llama_token t = llama_sampler_sample(sampler, ctx.get(), -1);
    out.push_back(t);
    // Feeding the token back produces the logits for the next pass. The loop does not stop at an
    // end-of-sequence token, so success means exactly `count` tokens; for 8 tokens there are 9
    // decodes, the prompt's included.
    if (llama_decode(ctx.get(), llama_batch_get_one(&t, 1)) != 0) return {};
  }
  return out;
}

SamplerPtr greedy() {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The chain takes ownership of the samplers added to it and frees them with itself, so only the
  // chain needs a smart pointer.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  return chain;
}

SamplerPtr seeded(uint32_t seed) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The order matters: top-k keeps the 50 likeliest tokens, the temperature of 1.5 flattens their
  // distribution so that unlikely ones get a real chance, and the last stage draws one token with
  // the seed. The drawing stage must come last because it makes the choice.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(50));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(1.5f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
  return chain;
}

std::string metaString(const llama_model* model, const char* key) {
  char buf[256];
  int n = llama_model_meta_val_str(model, key, buf, sizeof buf);
  return n < 0 ? std::string("<missing>") : std::string(buf, static_cast<size_t>(n));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "llama-tests-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the pattern
    // holds the real name only after success. On failure _path stays empty.
    if (::mkdtemp(pattern.data())) _path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there and does not throw, which
    // matters in a destructor.
    fs::remove_all(_path, ec);
  }
  // Only joins the path and creates nothing, so it also serves for files that must not exist. An
  // empty name gives the folder itself.
  std::string file(const std::string& name) const { return (_path / name).string(); }

 private:
  fs::path _path;
};

}  // namespace

TEST(TinyModel, LoadsWithTheShapeItWasWrittenWith) {
  ModelPtr model = loadModel(corvelle::test::tinyGgufPath());
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  EXPECT_EQ(llama_vocab_n_tokens(vocab), corvelle::test::tinyGgufVocabSize());
  EXPECT_EQ(llama_vocab_bos(vocab), corvelle::test::kTinyBosToken);
  EXPECT_EQ(llama_vocab_eos(vocab), corvelle::test::kTinyEosToken);
  EXPECT_EQ(llama_model_n_layer(model.get()), TinyGgufOptions{}.layers);
  EXPECT_EQ(llama_model_n_embd(model.get()), TinyGgufOptions{}.embeddingWidth);
  EXPECT_EQ(llama_model_n_ctx_train(model.get()), TinyGgufOptions{}.contextLength);
  EXPECT_EQ(llama_model_n_params(model.get()), corvelle::test::tinyGgufParameterCount(TinyGgufOptions{}));
  EXPECT_EQ(metaString(model.get(), "general.name"), "corvelle-tiny");
  // A null name asks for the default template; the default tiny model is expected to carry none.
  EXPECT_EQ(llama_model_chat_template(model.get(), nullptr), nullptr);
  EXPECT_LT(fs::file_size(corvelle::test::tinyGgufPath()), 1u << 20);
}

TEST(TinyModel, AnyTextTokenisesAndComesBackUnchanged) {
  ModelPtr model = loadModel(corvelle::test::tinyGgufPath());
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  // Plain ASCII, accents, an emoji (4-byte UTF-8), control characters, spaces.
  for (const std::string text : {"the cat", "Hello, world!", "Grüße, señor", "emoji \xF0\x9F\x98\x80 ok",
                                 "tab\tand\nnewline", "  two leading spaces"}) {
    SCOPED_TRACE(text);
    std::vector<llama_token> tokens = tokenize(vocab, text, /*addSpecial=*/false);
    ASSERT_FALSE(tokens.empty());
    // An unknown token would mean that some byte, such as one of the emoji's four, has no token of
    // its own to fall back on.
    for (llama_token t : tokens) EXPECT_NE(t, corvelle::test::kTinyUnkToken);
    EXPECT_EQ(detokenize(vocab, tokens), text);
  }
  // The BOS token is added on request, and the merges are used: " the" is one token.
  std::vector<llama_token> withBos = tokenize(vocab, "the", true);
  ASSERT_EQ(withBos.size(), 2u);
  EXPECT_EQ(withBos[0], corvelle::test::kTinyBosToken);
  char piece[32];
  // The piece is not null-terminated, so its length comes from n. The 0 tells the call to strip no
  // leading spaces: the space in " the" was put there by the tokeniser, as the input has none.
  int n = llama_token_to_piece(vocab, withBos[1], piece, sizeof piece, 0, false);
  EXPECT_EQ(std::string(piece, n > 0 ? n : 0), " the");
}

TEST(TinyModel, DecodesAPromptToFiniteLogits) {
  ModelPtr model = loadModel(corvelle::test::tinyGgufPath());
  ASSERT_TRUE(model);
  ContextPtr ctx = newContext(model.get());
  ASSERT_TRUE(ctx);
  std::vector<llama_token> tokens = tokenize(llama_model_get_vocab(model.get()), "Once upon a time", true);
  ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))), 0);
  const float* logits = llama_get_logits_ith(ctx.get(), -1);
  ASSERT_NE(logits, nullptr);
  float lo = logits[0], hi = logits[0];
  for (int i = 0; i < corvelle::test::tinyGgufVocabSize(); ++i) {
    // Checked before the minimum and maximum, since a NaN would make those comparisons
    // meaningless.
    ASSERT_TRUE(std::isfinite(logits[i])) << "logit " << i;
    lo = std::min(lo, logits[i]);
    hi = std::max(hi, logits[i]);
  }
  EXPECT_LT(lo, hi) << "random weights must not give a flat distribution";
}

TEST(TinyModel, SamplingIsReproducible) {
  ModelPtr model = loadModel(corvelle::test::tinyGgufPath());
  ASSERT_TRUE(model);
  const std::string prompt = "The quick brown fox";

  auto g1 = greedy(), g2 = greedy();
  std::vector<llama_token> a = generate(model.get(), g1.get(), prompt, 8);
  std::vector<llama_token> b = generate(model.get(), g2.get(), prompt, 8);
  // Two failed runs would both be empty and compare equal, so the length is checked first.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a, b);

  // Each run gets its own sampler because drawing advances the random state: a second run on s1
  // would continue its sequence and not repeat it.
  auto s1 = seeded(1234), s2 = seeded(1234), s3 = seeded(99);
  std::vector<llama_token> c = generate(model.get(), s1.get(), prompt, 8);
  std::vector<llama_token> d = generate(model.get(), s2.get(), prompt, 8);
  std::vector<llama_token> e = generate(model.get(), s3.get(), prompt, 8);
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c, d) << "same seed, same tokens";
  EXPECT_NE(c, e) << "the seed must matter";
}

// Each weight type and a non-default shape (GQA 8:2, 3 layers) runs through the
// whole path; the chat template and name reach the model's metadata.
TEST(TinyModel, EveryTensorTypeLoadsAndGenerates) {
  TempDir dir;
  const struct {
    TinyTensorType type;
    const char* label;
  } cases[] = {{TinyTensorType::F32, "f32"}, {TinyTensorType::F16, "f16"}, {TinyTensorType::Q8_0, "q8_0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TinyGgufOptions opts;
    opts.tensorType = c.type;
    opts.layers = 3;
    // The shape has to suit all three types: 96 / 8 gives an even head width of 12, 8 / 2 lets
    // four heads share one key-value head, and 96 is three whole Q8_0 blocks of 32.
    opts.embeddingWidth = 96;
    opts.heads = 8;
    opts.kvHeads = 2;
    opts.feedForwardWidth = 160;
    opts.name = std::string("tiny-") + c.label;
    opts.chatTemplate = "{% for m in messages %}{{ m.content }}{% endfor %}";
    const std::string path = dir.file(std::string(c.label) + ".gguf");
    std::string error;
    ASSERT_TRUE(corvelle::test::writeTinyGguf(path, opts, &error)) << error;

    ModelPtr model = loadModel(path);
    ASSERT_TRUE(model);
    EXPECT_EQ(llama_model_n_params(model.get()), corvelle::test::tinyGgufParameterCount(opts));
    EXPECT_EQ(metaString(model.get(), "general.name"), opts.name);
    const char* tmpl = llama_model_chat_template(model.get(), nullptr);
    // Must stop the test on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(std::string(tmpl), opts.chatTemplate);

    auto g = greedy();
    EXPECT_EQ(generate(model.get(), g.get(), "abc", 4).size(), 4u);
  }
}

TEST(TinyModelWriter, SameOptionsSameBytesAndTheSeedMatters) {
  TempDir dir;
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TinyGgufOptions opts;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(dir.file("a.gguf"), opts, nullptr));
  ASSERT_TRUE(corvelle::test::writeTinyGguf(dir.file("b.gguf"), opts, nullptr));
  opts.seed = 43;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(dir.file("c.gguf"), opts, nullptr));
  EXPECT_EQ(bytes(dir.file("a.gguf")), bytes(dir.file("b.gguf")));
  EXPECT_NE(bytes(dir.file("a.gguf")), bytes(dir.file("c.gguf")));
  // The seed may change the values of the weights but not the layout, so the sizes stay equal.
  EXPECT_EQ(bytes(dir.file("a.gguf")).size(), bytes(dir.file("c.gguf")).size());
}

TEST(TinyModelWriter, RejectsBadOptionsWithAReasonAndWritesNothing) {
  TempDir dir;
  const struct {
    const char* label;
    void (*change)(TinyGgufOptions&);
  } cases[] = {
      {"no layers", [](TinyGgufOptions& o) { o.layers = 0; }},
      {"width not a multiple of heads", [](TinyGgufOptions& o) { o.heads = 5; }},
      {"odd head width",
       [](TinyGgufOptions& o) {
         // 12 is a multiple of 4, so the width rule holds and only the head width of 3 is wrong.
         o.embeddingWidth = 12;
         o.heads = 4;
       }},
      {"heads not a multiple of kv heads", [](TinyGgufOptions& o) { o.kvHeads = 3; }},
      {"no context", [](TinyGgufOptions& o) { o.contextLength = 0; }},
      {"q8_0 width not a multiple of 32",
       [](TinyGgufOptions& o) {
         o.tensorType = TinyTensorType::Q8_0;
         // 48 / 4 gives an even head width of 12, so what fails is the block rule: 48 leaves 16
         // over after one block of 32.
         o.embeddingWidth = 48;
         o.heads = 4;
       }},
      {"unknown tensor type", [](TinyGgufOptions& o) { o.tensorType = static_cast<TinyTensorType>(7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh defaults for each case, so one case's change cannot leak into the next.
    TinyGgufOptions opts;
    c.change(opts);
    std::string error;
    const std::string path = dir.file("bad.gguf");
    EXPECT_FALSE(corvelle::test::writeTinyGguf(path, opts, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(path));
  }

  std::string error;
  EXPECT_FALSE(corvelle::test::writeTinyGguf(dir.file("no/such/dir/m.gguf"), TinyGgufOptions{}, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(TinyModel, UnusableFilesFailToLoadCleanly) {
  TempDir dir;
  const std::string good = corvelle::test::tinyGgufPath();
  std::ifstream in(good, std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), {});
  // Makes sure that the cuts below really shorten the file: 64 bytes and half of it are both well
  // under the full size.
  ASSERT_GT(model.size(), 4096u);

  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "this is not a model\n"},
      {"gguf magic only", "GGUF"},
      {"header cut short", model.substr(0, 64)},
      {"tensor data cut off", model.substr(0, model.size() / 2)},
      {"garbage after the magic", "GGUF" + std::string(4096, '\xAB')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file("bad.gguf");
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the load. Truncation matters because the cases share one path, and a shorter one must not
    // keep the tail of a longer one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_FALSE(loadModel(path));
  }
  EXPECT_FALSE(loadModel(dir.file("missing.gguf")));
  EXPECT_FALSE(loadModel(dir.file("")));  // a folder, not a file
}

#if defined(__linux__)
namespace {
// The flags line of the mapping in /proc/self/smaps that holds `address`; empty when none.
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    // a mapping's first line starts with its address range; its fields are "Name: value"
    if (line.find(':') > line.find(' ') && std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      // The end address is exclusive: it already belongs to whatever is mapped next. The flag
      // holds for the field lines that follow, until the next range line sets it again.
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}
}  // namespace

// A decode reads every weight once a token: large buffers ask for 2 MiB pages (small ones
// keep the allocator's own), where the system has them.
TEST(CpuBuffers, LargeBuffersAskForHugePages) {
  // The kernel puts the active mode in brackets, as in "always [madvise] never". If the file
  // cannot be read, the line stays empty and the test is skipped.
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(thp, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "no transparent huge pages here";
  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  lm_ggml_backend_buffer_type_t type = lm_ggml_backend_dev_buffer_type(cpu);
  lm_ggml_backend_buffer_t large = lm_ggml_backend_buft_alloc_buffer(type, size_t(32) << 20);
  ASSERT_NE(large, nullptr);
  void* base = lm_ggml_backend_buffer_get_base(large);
  // The buffer is 32 MiB, room for 16 huge pages, and a huge page can only map memory that starts
  // on a 2 MiB boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % (size_t(2) << 20), 0u);
  const std::string flags = mappingFlags(base);
  // The hg flag marks a mapping for which huge pages were requested with madvise. It shows the
  // request, not that the kernel granted such pages.
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  lm_ggml_backend_buffer_free(large);
}
#endif

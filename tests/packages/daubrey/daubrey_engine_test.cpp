// The engine's parts on their own: the weights reader on good and damaged files, the
// tokenizer, the noise schedule and the PNG writer.

#include "clip_text.h"
#include "clip_tokenizer.h"
#include "model_tensors.h"
#include "png_writer.h"
#include "sampler.h"
#include "tiny_diffusion.h"
#include "weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvelle::test::TinyDiffusionOptions;

// Checks the engine's parts one at a time against results worked out apart from them. The fixture
// gives each test a temporary folder, where hand-built byte strings or a tiny generated model
// become files for the code under test to open. Results are then held against known values, a
// second file format, or plain loops and hand arithmetic done in the test itself. Cases that must
// fail look for a refusal and, where the call reports one, a message.
class EngineParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process share the path, so TearDown has to empty it between them.
    dir = fs::temp_directory_path() / ("daubrey-parts-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path. Truncation lets a loop reuse one name with shorter contents.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.string();
  }
  std::string bytesOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir;
};

// Lays out a length of 8 bytes, the JSON header, then zeros as data. The data size is given apart
// from the header, so a test can make the two disagree. The length is copied in host order, which
// matches the format on a little-endian machine.
std::string safetensors(const std::string& header, std::size_t dataBytes) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + std::string(dataBytes, '\0');
}

TEST_F(EngineParts, BothFormatsListTheSameTensorsWithTheirValues) {
  TinyDiffusionOptions options;
  options.type = TinyDiffusionOptions::Type::F32;
  options.withDiffusion = false;
  const std::string st = (dir / "m.safetensors").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(st, options, &error)) << error;
  // The same options go on to the second file, so withDiffusion stays false and both files hold
  // the same set of tensors; the size comparison below depends on that.
  options.format = TinyDiffusionOptions::Format::Gguf;
  options.type = TinyDiffusionOptions::Type::Q8_0;
  options.mergesInFile = true;
  const std::string gg = (dir / "m.gguf").string();
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(gg, options, &error)) << error;

  const auto a = daubrey::WeightsReader::open(st, &error);
  ASSERT_TRUE(a) << error;
  const auto b = daubrey::WeightsReader::open(gg, &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(a->format(), daubrey::WeightsReader::Format::Safetensors);
  EXPECT_EQ(b->format(), daubrey::WeightsReader::Format::Gguf);
  ASSERT_EQ(a->tensors().size(), b->tensors().size());
  // A row of this tensor is 64 values, two whole Q8_0 blocks of 32, so it can be stored quantised.
  const std::string fc1 = std::string(daubrey::kClipPrefix) + "encoder.layers.1.mlp.fc1.weight";
  const daubrey::TensorInfo* ta = a->find(fc1);
  const daubrey::TensorInfo* tb = b->find(fc1);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->type, LM_GGML_TYPE_F32);
  EXPECT_EQ(tb->type, LM_GGML_TYPE_Q8_0);
  EXPECT_EQ(ta->ne[0], 64);  // innermost first: [256 rows][64 inputs]
  EXPECT_EQ(ta->ne[1], 256);
  EXPECT_EQ(tb->ne[0], 64);
  EXPECT_EQ(tb->ne[1], 256);
  const auto va = a->readFloats(fc1);
  const auto vb = b->readFloats(fc1);
  ASSERT_TRUE(va && vb);
  float worst = 0.0f;
  for (std::size_t i = 0; i < va->size(); ++i) worst = std::max(worst, std::fabs((*va)[i] - (*vb)[i]));
  EXPECT_LT(worst, 0.01f);  // Q8_0 rounding only
  EXPECT_EQ(b->metaStrings("tokenizer.ggml.merges"), corvelle::test::tinyClipMerges());
  EXPECT_FALSE(a->has("no.such.tensor"));

  // Into a ggml context, converted to F32 on request; a quantised type is no target for F32 data.
  lm_ggml_init_params params{};
  // no_alloc stays false, so the tensor's data lives inside this context: 64 x 256 floats take 64
  // KiB of the 4 MiB.
  params.mem_size = 4u << 20;
  lm_ggml_context* ctx = lm_ggml_init(params);
  lm_ggml_tensor* t = b->create(ctx, fc1, LM_GGML_TYPE_F32);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type, LM_GGML_TYPE_F32);
  // Exact equality holds because both sides decode the same Q8_0 bytes; the rounding against the
  // F32 file plays no part here.
  EXPECT_EQ(static_cast<const float*>(t->data)[5], (*vb)[5]);
  EXPECT_FALSE(a->create(ctx, fc1, LM_GGML_TYPE_Q8_0));
  // This also releases the memory behind t, which must not be read afterwards.
  lm_ggml_free(ctx);
}

TEST_F(EngineParts, DamagedFilesAreRefusedCleanly) {
  // Consistent in itself: 2 x 2 floats of 4 bytes fill the range 0 to 16. The cases below can then
  // fail for their own damage alone.
  const std::string tensor = R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})";
  std::string gguf = "GGUF";
  const auto put32 = [&](uint32_t v) { gguf.append(reinterpret_cast<const char*>(&v), 4); };
  const auto put64 = [&](uint64_t v) { gguf.append(reinterpret_cast<const char*>(&v), 8); };
  put32(3);
  put64(1);  // one tensor
  put64(0);
  // The length of the name that follows, "w.xx".
  put64(4);
  gguf += "w.xx";
  put32(2);
  // Two dimensions of 4 in F32 call for 64 bytes of data, and none are written.
  put64(4);
  put64(4);
  put32(0);  // F32
  put64(0);  // data at 0, but the file ends here
  std::string ggufHuge = "GGUF";
  // The explicit count matters: without it append would stop at the first zero byte of the
  // literal.
  ggufHuge.append("\x03\0\0\0", 4);
  ggufHuge.append(8, '\xff');  // 2^64 - 1 tensors
  ggufHuge.append(8, '\0');
  ggufHuge.append(16, '\0');
  std::string longName = "GGUF";
  longName.append("\x03\0\0\0", 4);
  // No tensors and one metadata entry, which leads the reader straight to the key length below.
  longName.append("\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 16);
  longName.append("\xff\xff\xff\x7f\0\0\0\0", 8);  // a key of two gigabytes
  longName.append(64, 'k');

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks one rule. A shape of [2,3] needs 24 bytes where the range gives 16;
  // 4294967296 squared is 2^64, which wraps to 0 in 64 bits; the five dimensions of 1 do match
  // their 4 bytes, so the number of dimensions is what must be refused.
  const std::vector<Case> cases = {
      {"data past the end", safetensors("{" + tensor + "}", 8)},
      {"shape and range disagree", safetensors(R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,16]}})", 16)},
      {"reversed range", safetensors(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[16,0]}})", 16)},
      {"unknown dtype", safetensors(R"({"w":{"dtype":"Q9","shape":[2],"data_offsets":[0,2]}})", 2)},
      {"unterminated header", safetensors(R"({"w":{"dtype":"F32","shape":[2,2)", 16)},
      {"duplicate name", safetensors("{" + tensor + "," + tensor + "}", 16)},
      {"five dimensions", safetensors(R"({"w":{"dtype":"F32","shape":[1,1,1,1,1],"data_offsets":[0,4]}})", 4)},
      {"overflowing shape",
       safetensors(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]}})", 16)},
      {"gguf data past the end", gguf},
      {"gguf tensor count", ggufHuge},
      {"gguf key length", longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a message left by an earlier case cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(daubrey::WeightsReader::open(write("bad.bin", c.bytes), &error));
    EXPECT_FALSE(error.empty());
  }
  // The good form of the first case reads, and integer tensors are checked but not listed.
  const auto ok = daubrey::WeightsReader::open(
      write("ok.safetensors",
            safetensors("{" + tensor + R"(,"ids":{"dtype":"I64","shape":[2],"data_offsets":[16,32]}})", 32)));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->has("w"));
  EXPECT_FALSE(ok->has("ids"));
}

TEST_F(EngineParts, TokenizerSplitsLowerCasesAndPads) {
  const auto tokenizer = daubrey::ClipTokenizer::fromMerges(corvelle::test::tinyClipMerges());
  ASSERT_TRUE(tokenizer);
  // Finds a token's id by walking the vocabulary; a text that is not in it gives -1, which is no
  // valid index.
  const auto id = [&](const std::string& text) {
    for (int32_t i = 0; i < tokenizer->vocabSize(); ++i)
      if (tokenizer->tokenText(i) == text) return i;
    return -1;
  };
  EXPECT_EQ(tokenizer->vocabSize(), corvelle::test::tinyClipVocabSize());
  EXPECT_EQ(tokenizer->tokenText(tokenizer->startToken()), "<|startoftext|>");
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // The mark </w> belongs to the last piece of a word. "cat</w>" therefore matches "cat" but not
  // the start of "cats", which stays "ca", "t", "s</w>". "!!" is one word of two pieces, while
  // each digit is a word of its own.
  const std::vector<Case> cases = {
      {"A  Cat", {"a</w>", "cat</w>"}},
      {"  RED\tdog!! ", {"red</w>", "dog</w>", "!", "!</w>"}},
      {"cat's 42", {"cat</w>", "'", "s</w>", "4</w>", "2</w>"}},
      {"cats", {"ca", "t", "s</w>"}},
      {"\xc3\xa9", {"\xc3\x83", "\xc2\xa9</w>"}},  // é: its two byte symbols, merged by no rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> expected;
    for (const std::string& t : c.tokens) expected.push_back(id(t));
    EXPECT_EQ(tokenizer->encode(c.text), expected);
  }
  const std::vector<int32_t> ids = tokenizer->tokenize77("a cat");
  ASSERT_EQ(ids.size(), 77u);
  EXPECT_EQ(ids[0], tokenizer->startToken());
  EXPECT_EQ(ids[1], id("a</w>"));
  // The start token and two words fill places 0 to 2, the end token follows at 3, and the same
  // token pads up to place 76.
  EXPECT_EQ(ids[3], tokenizer->endToken());
  EXPECT_EQ(ids[76], tokenizer->endToken());
  std::string longPrompt;
  for (int i = 0; i < 200; ++i) longPrompt += "cat ";
  const std::vector<int32_t> cut = tokenizer->tokenize77(longPrompt);
  ASSERT_EQ(cut.size(), 77u);
  // Place 75 is the last one open to the prompt: 77 less the start and end tokens leaves 75 of the
  // 200 words.
  EXPECT_EQ(cut[75], id("cat</w>"));
  EXPECT_EQ(cut[76], tokenizer->endToken());
  // A word of 100,000 letters ends in bounded time with 75 tokens kept.
  EXPECT_EQ(tokenizer->tokenize77(std::string(100000, 'c')).size(), 77u);
  // In windows: each holds the next 75 tokens between start and end; an empty text has one.
  const auto windows = tokenizer->tokenizeWindows(longPrompt, 8);
  ASSERT_EQ(windows.size(), 3u);  // 200 tokens: 75, 75 and 50
  EXPECT_EQ(windows[0], cut);
  for (const auto& w : windows) {
    ASSERT_EQ(w.size(), 77u);
    EXPECT_EQ(w[0], tokenizer->startToken());
    EXPECT_EQ(w[1], id("cat</w>"));
  }
  // The third window holds the remaining 50 tokens in places 1 to 50, so its end token comes at
  // 51.
  EXPECT_EQ(windows[2][50], id("cat</w>"));
  EXPECT_EQ(windows[2][51], tokenizer->endToken());
  EXPECT_EQ(tokenizer->tokenizeWindows("a cat", 8), std::vector<std::vector<int32_t>>{ids});
  EXPECT_EQ(tokenizer->tokenizeWindows("", 8), std::vector<std::vector<int32_t>>{tokenizer->tokenize77("")});
  // The second argument caps the number of windows: eight hold at most 8 x 75 = 600 tokens,
  // however long the text.
  EXPECT_EQ(tokenizer->tokenizeWindows(std::string(100000, 'c'), 8).size(), 8u);

  std::string error;
  // "ab" has no space, so it names no pair to merge.
  EXPECT_FALSE(daubrey::ClipTokenizer::fromMergesText("#version: 0.2\nab\n", &error));
  EXPECT_FALSE(error.empty());
  // Windows line ends are accepted, and the error pointer may be left out.
  EXPECT_TRUE(daubrey::ClipTokenizer::fromMergesText("#version: 0.2\r\nc a\r\n"));
}

// The text encoder's graph against plain loops over the same weights: two heads, so
// the head split, the causal mask and the layer order all show.
TEST_F(EngineParts, TextEncoderMatchesAPlainForwardPass) {
  TinyDiffusionOptions options;
  options.type = TinyDiffusionOptions::Type::F32;
  options.withDiffusion = false;
  // A width of 128 yields the two heads asserted below, 64 values each.
  options.clipHidden = 128;
  const std::string path = (dir / "clip.safetensors").string();
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(path, options, &error)) << error;
  // Held as a shared pointer because the test goes on reading raw weights from it after the model
  // source is built on it.
  std::shared_ptr<const daubrey::WeightsReader> reader = daubrey::WeightsReader::open(path, &error);
  ASSERT_TRUE(reader) << error;
  auto source = daubrey::ModelTensors::create(reader, &error);
  ASSERT_TRUE(source) << error;
  const auto encoder = daubrey::ClipTextEncoder::load(*source, &error);
  ASSERT_TRUE(encoder) << error;
  const daubrey::ClipTextConfig& c = encoder->config();
  ASSERT_EQ(c.heads, 2);
  ASSERT_EQ(c.layers, 2);

  const auto tokenizer = daubrey::ClipTokenizer::fromMerges(corvelle::test::tinyClipMerges());
  const std::vector<int32_t> ids = tokenizer->tokenize77("a red dog");
  std::vector<float> got;
  // The loops below run both layers and the final norm, so that is the output expected for -1.
  ASSERT_TRUE(encoder->encode(ids, -1, &got, 2, {}, &error)) << error;

  const int T = 77, H = c.hidden, heads = c.heads, hd = H / heads, F = c.intermediate;
  const auto w = [&](const std::string& name) { return *reader->readFloats(c.prefix + name); };
  // Normalises each position over its own H values, then applies gain and bias. Values 1 and 3
  // have mean 2 and variance 1 and become about -1 and 1. Taking x by value leaves the caller's
  // copy intact for the residual sums.
  const auto layerNorm = [&](std::vector<float> x, const std::vector<float>& g, const std::vector<float>& b) {
    for (int t = 0; t < T; ++t) {
      double mean = 0, var = 0;
      for (int i = 0; i < H; ++i) mean += x[t * H + i];
      mean /= H;
      for (int i = 0; i < H; ++i) var += (x[t * H + i] - mean) * (x[t * H + i] - mean);
      var /= H;
      for (int i = 0; i < H; ++i)
        x[t * H + i] = static_cast<float>((x[t * H + i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i]);
    }
    return x;
  };
  // The matrix is stored by rows, one per output with its inputs side by side. Summing in double
  // keeps the reference's own rounding small.
  const auto linear = [&](const std::vector<float>& x, int in, const std::vector<float>& m, const std::vector<float>& b,
                          int out) {
    std::vector<float> y(static_cast<std::size_t>(T) * out);
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < out; ++o) {
        double acc = b[o];
        for (int i = 0; i < in; ++i) acc += double(m[o * in + i]) * x[t * in + i];
        y[t * out + o] = static_cast<float>(acc);
      }
    return y;
  };
  const std::vector<float> tok = w("embeddings.token_embedding.weight");
  const std::vector<float> pos = w("embeddings.position_embedding.weight");
  std::vector<float> x(static_cast<std::size_t>(T) * H);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < H; ++i) x[t * H + i] = tok[ids[t] * H + i] + pos[t * H + i];
  for (int l = 0; l < c.layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    std::vector<float> n = layerNorm(x, w(p + "layer_norm1.weight"), w(p + "layer_norm1.bias"));
    // Queries, keys and values are all made from the normalised copy, while x waits unchanged for
    // the residual sum.
    const auto q = linear(n, H, w(p + "self_attn.q_proj.weight"), w(p + "self_attn.q_proj.bias"), H);
    const auto k = linear(n, H, w(p + "self_attn.k_proj.weight"), w(p + "self_attn.k_proj.bias"), H);
    const auto v = linear(n, H, w(p + "self_attn.v_proj.weight"), w(p + "self_attn.v_proj.bias"), H);
    std::vector<float> a(static_cast<std::size_t>(T) * H, 0.0f);
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < T; ++i) {
        // Position i scores positions 0 to i and no later ones, which is the causal mask without
        // any infinities. Position 0 sees itself alone, with weight 1.
        std::vector<double> s(i + 1);
        double top = -1e30, sum = 0;
        for (int j = 0; j <= i; ++j) {
          double d = 0;
          // Each head reads its own slice of the row: with 64 values per head, head 1 covers
          // columns 64 to 127.
          for (int e = 0; e < hd; ++e) d += double(q[i * H + h * hd + e]) * k[j * H + h * hd + e];
          s[j] = d / std::sqrt(double(hd));
          top = std::max(top, s[j]);
        }
        // Subtracting the top score keeps exp at 1 or below without changing the ratios: scores
        // 1000 and 999 become 1 and 0.368, giving weights of 0.731 and 0.269.
        for (int j = 0; j <= i; ++j) sum += (s[j] = std::exp(s[j] - top));
        for (int j = 0; j <= i; ++j)
          for (int e = 0; e < hd; ++e) a[i * H + h * hd + e] += static_cast<float>(s[j] / sum * v[j * H + h * hd + e]);
      }
    const auto o = linear(a, H, w(p + "self_attn.out_proj.weight"), w(p + "self_attn.out_proj.bias"), H);
    // This sum has to come before the second norm, which reads the updated x.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    n = layerNorm(x, w(p + "layer_norm2.weight"), w(p + "layer_norm2.bias"));
    auto f = linear(n, H, w(p + "mlp.fc1.weight"), w(p + "mlp.fc1.bias"), F);
    // The quick form of GELU, x times sigmoid(1.702 x): an input of 1 gives about 0.846, and 0
    // stays 0.
    for (float& e : f) e = e / (1.0f + std::exp(-1.702f * e));
    const auto g = linear(f, F, w(p + "mlp.fc2.weight"), w(p + "mlp.fc2.bias"), H);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += g[i];
  }
  x = layerNorm(x, w("final_layer_norm.weight"), w("final_layer_norm.bias"));
  ASSERT_EQ(got.size(), x.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(got[i] - x[i]));
  // Recorded ahead of the check, so the figure is in the report whether or not the bound holds.
  RecordProperty("largest_difference", std::to_string(worst));
  EXPECT_LT(worst, 2e-3f);
}

TEST_F(EngineParts, ScheduleMatchesTheScaledLinearBetas) {
  const daubrey::NoiseSchedule schedule;
  // The SD 1.x extremes.
  EXPECT_NEAR(schedule.sigmaAt(999), 14.6146, 1e-3);
  EXPECT_NEAR(schedule.sigmaAt(0), 0.0292, 1e-4);
  const std::vector<float> one = schedule.sigmas(1);
  // n steps give n + 1 sigmas, the last of them zero.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_FLOAT_EQ(one[1], 0.0f);
  const std::vector<float> four = schedule.sigmas(4);
  ASSERT_EQ(four.size(), 5u);
  // Four steps are spread evenly over the timesteps 999, 666, 333 and 0.
  EXPECT_NEAR(four[1], schedule.sigmaAt(666), 1e-4);
  // timestepFor must invert sigmaAt between whole timesteps too, hence 1.5 and 998.25.
  for (float t : {0.0f, 1.5f, 333.0f, 998.25f, 999.0f}) EXPECT_NEAR(schedule.timestepFor(schedule.sigmaAt(t)), t, 1e-2);

  daubrey::SeededNoise a(9);
  daubrey::SeededNoise b(9);
  std::vector<float> x(4097);
  std::vector<float> y(4097);
  a.fill(x);
  b.fill(y);
  EXPECT_EQ(x, y);
  double mean = 0;
  double square = 0;
  for (float v : x) {
    mean += v;
    square += v * v;
  }
  // For 4097 normal draws the mean strays by about 1/64 = 0.016 and the mean square by about
  // 0.022, so both bounds leave more than three times that. The fixed seed makes the outcome
  // repeatable.
  EXPECT_NEAR(mean / x.size(), 0.0, 0.06);
  EXPECT_NEAR(square / x.size(), 1.0, 0.08);
}

// Each sampler over sigmas 2, 1, 0 with a denoiser that halves its input, against the
// steps worked out by hand (n is the first noise draw of the seed).
TEST_F(EngineParts, SamplersTakeTheirStepsOverTheSigmas) {
  std::vector<float> first(1);
  daubrey::SeededNoise(5).fill(first);
  const float n = first[0];
  struct Case {
    daubrey::SampleMethod method;
    float expected;
  };
  // The ancestral step from 2 to 1 splits the target sigma into fresh noise of sqrt(1 x (4 - 1) /
  // 4) = sqrt(0.75) and a remainder of 0.5. The slope is (1 - 0.5) / 2 = 0.25, so x moves to 1 +
  // 0.25 x (0.5 - 2) = 0.625 before the noise is added.
  const float up = std::sqrt(0.75f);
  // Euler goes from 1 to 1 + 0.25 x (1 - 2) = 0.75. Lcm takes the denoised 0.5 and adds noise at
  // sigma 1. The last step, to sigma 0, adds no noise and lands on the denoised value, which
  // halves each result.
  const Case cases[] = {
      {daubrey::SampleMethod::Euler, 0.375f},
      {daubrey::SampleMethod::EulerAncestral, 0.5f * (0.625f + up * n)},
      {daubrey::SampleMethod::Lcm, 0.5f * (0.5f + n)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    std::vector<float> x{1.0f};
    // A new generator for each case, so that the first draw is n again.
    daubrey::SeededNoise noise(5);
    std::vector<std::pair<int, int>> steps;
    const bool ok = daubrey::sample(
        c.method, {2.0f, 1.0f, 0.0f}, x, noise,
        [](const std::vector<float>& in, float, std::vector<float>* out) {
          (*out)[0] = 0.5f * in[0];
          return true;
        },
        [&](int step, int count, float) {
          steps.emplace_back(step, count);
          return true;
        });
    ASSERT_TRUE(ok);
    EXPECT_NEAR(x[0], c.expected, 1e-5f);
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  }
  // A step hook that says stop ends the run after that step.
  std::vector<float> x{1.0f};
  daubrey::SeededNoise noise(5);
  int calls = 0;
  EXPECT_FALSE(daubrey::sample(
      daubrey::SampleMethod::Euler, {2.0f, 1.0f, 0.0f}, x, noise,
      [&](const std::vector<float>& in, float, std::vector<float>* out) {
        ++calls;
        (*out)[0] = in[0];
        return true;
      },
      [](int, int, float) { return false; }));
  // Two steps were due; a single denoiser call shows that the second never began.
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineParts, PngWriterReplacesAtomicallyAndLeavesNothingOnFailure) {
  // Two rows of four pixels with three channels: 12 bytes a row, which is the stride passed below.
  const std::vector<uint8_t> pixels(4 * 3 * 2, 200);
  const std::string path = (dir / "p.png").string();
  write("p.png", "old contents");
  ASSERT_TRUE(daubrey::writePng(path, 4, 2, 3, pixels.data(), 12));
  // A PNG file starts with one non-text byte, then these three letters.
  EXPECT_EQ(bytesOf(path).substr(1, 3), "PNG");
  EXPECT_FALSE(daubrey::writePng((dir / "none" / "p.png").string(), 4, 2, 3, pixels.data(), 12));
  EXPECT_FALSE(daubrey::writePng(path, 4, 2, 5, pixels.data(), 12));  // no such channel count
  EXPECT_FALSE(daubrey::writePng(path, 4, 2, 3, pixels.data(), 8));   // stride shorter than a row
  // The refused calls must leave the image written earlier in place.
  EXPECT_EQ(bytesOf(path).substr(1, 3), "PNG");
  // p.png is the sole entry, so neither the successful write nor the failed ones left a temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace

// The CPU kernels chosen at run time: which levels a processor gets, in which order,
// the next one when a level does not load, and the same greedy tokens on every level
// this machine runs (each in a process of its own, as the library loads one level).

#include "cpu_variants.h"
#include "level_child.h"
#include "llama-cpp.h"
#include "llama.h"
#include "prism_gguf.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using corvelle::llama_cpu::CpuFeatures;

CpuFeatures features(const std::string& list) {
  CpuFeatures f;
  const auto has = [&](const char* name) {
    return (" " + list + " ").find(std::string(" ") + name + " ") != std::string::npos;
  };
  f.sse42 = has("sse42");
  f.avx = has("avx");
  f.avx2 = has("avx2");
  f.fma = has("fma");
  f.f16c = has("f16c");
  f.bmi2 = has("bmi2");
  f.avx512 = has("avx512");
  f.avx512vnni = has("vnni");
  f.avx512bf16 = has("bf16");
  return f;
}

TEST(CpuVariants, FeaturesPickTheLevelsBestFirst) {
  const std::string v3 = "sse42 avx avx2 fma f16c bmi2";
  struct Case {
    std::string cpu;
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {"", {}},                                             // no SSE4.2: nothing this build runs
      {"sse42", {"x64_v2"}},                                // an older x86-64
      {"sse42 avx", {"x64_v2"}},                            // AVX without AVX2 stays on SSE
      {"sse42 avx avx2 fma f16c", {"x64_v2"}},              // no BMI2: not the AVX2 build
      {v3, {"avx2", "x64_v2"}},                             // x86-64-v3
      {v3 + " avx512", {"avx512", "avx2", "x64_v2"}},       // x86-64-v4
      {v3 + " avx512 vnni", {"avx512", "avx2", "x64_v2"}},  // VNNI without BF16
      {v3 + " avx512 vnni bf16", {"avx512_vnni", "avx512", "avx2", "x64_v2"}},
      {"sse42 avx512 vnni bf16", {"x64_v2"}},  // the wide registers without AVX2 (the OS does not save them)
  };
  for (const Case& c : cases) EXPECT_EQ(corvelle::llama_cpu::usableVariants(features(c.cpu)), c.levels) << c.cpu;
}

TEST(CpuVariants, ALevelThatFailsToLoadGivesWayToTheNext) {
  std::vector<std::string> tried;
  const auto loadOnly = [&tried](std::vector<std::string> good) {
    return [&tried, good](const std::string& name) {
      tried.push_back(name);
      return std::find(good.begin(), good.end(), name) != good.end();
    };
  };
  const std::vector<std::string> levels = {"avx512_vnni", "avx512", "avx2", "x64_v2"};
  EXPECT_EQ(corvelle::llama_cpu::loadFirst(levels, loadOnly({"avx2", "x64_v2"})), "avx2");
  EXPECT_EQ(tried, (std::vector<std::string>{"avx512_vnni", "avx512", "avx2"}));
  tried.clear();
  EXPECT_EQ(corvelle::llama_cpu::loadFirst(levels, loadOnly({})), "");
  EXPECT_EQ(tried, levels);
}

#if defined(__x86_64__)
// Run in a child process by the test below: decodes greedily and prints the level and tokens.
TEST(CpuVariants, ChildDecode) {
  const char* model = std::getenv("CORVELLE_VARIANT_TEST_MODEL");
  if (!model) GTEST_SKIP() << "only as the child of EveryLevelGivesTheSameGreedyTokens";
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  llama_model_ptr m(llama_model_load_from_file(model, mp));
  ASSERT_TRUE(m);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 128;
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  llama_context_ptr ctx(llama_init_from_model(m.get(), cp));
  ASSERT_TRUE(ctx);
  const llama_vocab* vocab = llama_model_get_vocab(m.get());
  std::vector<llama_token> tokens(64);
  const std::string prompt = "Once upon a time";
  const int n = llama_tokenize(vocab, prompt.data(), int32_t(prompt.size()), tokens.data(), 64, true, false);
  ASSERT_GT(n, 0);
  tokens.resize(size_t(n));
  std::string out = std::string("level=") + corvelle_cpu_variant() + " tokens=";
  const int nVocab = llama_vocab_n_tokens(vocab);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), int32_t(tokens.size()))), 0);
    const float* logits = llama_get_logits_ith(ctx.get(), -1);
    const llama_token next = llama_token(std::max_element(logits, logits + nVocab) - logits);
    out += std::to_string(next) + ",";
    tokens = {next};
  }
  std::printf("\n%s\n", out.c_str());
}

// The tiny model in Q8_0, and a wider one converted to Q4_0, to PTQ1_0 and to PQ2_0
// (plain and folded): every level from AVX2 up multiplies Q4_0 and PQ2_0 in their
// interleaved row layouts, and at this width a decode step's rows go to the two threads
// in pieces that shrink down to the smallest. PTQ1_0's and PQ2_0's kernels are the prism
// library's, chosen for the processor whatever the level (the prism kernel tests hold
// each of their forms to the portable one); here the levels differ in everything around
// them.
TEST(CpuVariants, EveryLevelGivesTheSameGreedyTokens) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cpu_variants_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  corvelle::test::TinyGgufOptions opts;
  opts.tensorType = corvelle::test::TinyTensorType::Q8_0;
  std::string error;
  const std::string q8 = (dir / "tiny.gguf").string(), wide = (dir / "wide.gguf").string(),
                    q4 = (dir / "wide-q4_0.gguf").string(), ternary = (dir / "wide-ptq1_0.gguf").string(),
                    pq2 = (dir / "wide-pq2_0.gguf").string(), pq2Folded = (dir / "wide-pq2_0-folded.gguf").string();
  ASSERT_TRUE(corvelle::test::writeTinyGguf(q8, opts, &error)) << error;
  corvelle::test::TinyGgufOptions wideOpts = opts;
  wideOpts.embeddingWidth = 1024;
  wideOpts.feedForwardWidth = 4096;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(wide, wideOpts, &error)) << error;
  quarrow::tools::ConvertOptions convert;
  convert.weightType = quarrow::tools::WeightType::Q4_0;
  ASSERT_TRUE(quarrow::tools::convertGguf(wide, q4, convert, &error)) << error;
  convert.weightType = quarrow::tools::WeightType::PTQ1_0;
  ASSERT_TRUE(quarrow::tools::convertGguf(wide, ternary, convert, &error)) << error;
  // PQ2_0 in the interleaved layout; folded, the products read the row's rotation instead
  convert.weightType = quarrow::tools::WeightType::PQ2_0;
  ASSERT_TRUE(quarrow::tools::convertGguf(wide, pq2, convert, &error)) << error;
  convert.fold.blockSize = 128;
  convert.fold.explicitSigns = true;
  ASSERT_TRUE(quarrow::tools::convertGguf(wide, pq2Folded, convert, &error)) << error;
  const auto levels = corvelle::llama_cpu::usableVariants(corvelle::llama_cpu::detectCpuFeatures());
  ASSERT_FALSE(levels.empty());
  for (const std::string& model : {q8, q4, ternary, pq2, pq2Folded}) {
    SCOPED_TRACE(model);
    std::string reference;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {  // the baseline first
      const auto [status, output] = corvelle::test::runTestAtLevel(*it, "CpuVariants.ChildDecode",
                                                                   "CORVELLE_VARIANT_TEST_MODEL='" + model + "' ");
      ASSERT_EQ(status, 0) << output;
      const size_t at = output.find("level=");
      ASSERT_NE(at, std::string::npos) << output;
      const std::string line = output.substr(at, output.find('\n', at) - at);
      EXPECT_EQ(line.substr(0, line.find(' ')), "level=" + *it) << output;
      const std::string tokens = line.substr(line.find(' ') + 1);
      if (reference.empty()) reference = tokens;
      EXPECT_EQ(tokens, reference) << *it;
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace

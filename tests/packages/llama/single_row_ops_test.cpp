// The element-wise steps of a decode token on one activation row, through the CPU back
// end: the gated activation split over threads by columns must write every column once,
// each as the undivided row does; the norm's sum of squares must take every element once.
// Outputs start as NaN, so that a column no thread writes shows. The vector width differs
// between CPU levels: on x86-64 each level this machine runs gets the same cases.

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
#include "cpu_variants.h"
#include "level_child.h"
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

// One graph of `build` over inputs of `n` floats each, at `threads` threads; its output.
std::vector<float> compute(
    int n, int threads, const std::vector<std::vector<float>>& inputs,
    const std::function<lm_ggml_tensor*(lm_ggml_context*, std::vector<lm_ggml_tensor*>&)>& build) {
  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_NE(cpu, nullptr);
  if (!cpu) return {};
  lm_ggml_backend_t backend = lm_ggml_backend_dev_init(cpu, nullptr);
  auto setThreads = reinterpret_cast<lm_ggml_backend_set_n_threads_t>(
      lm_ggml_backend_reg_get_proc_address(lm_ggml_backend_dev_backend_reg(cpu), "lm_ggml_backend_set_n_threads"));
  if (setThreads) setThreads(backend, threads);
  lm_ggml_init_params p{};
  p.mem_size = 16 * lm_ggml_tensor_overhead() + lm_ggml_graph_overhead();
  p.no_alloc = true;
  lm_ggml_context* ctx = lm_ggml_init(p);
  std::vector<lm_ggml_tensor*> in;
  for (size_t i = 0; i < inputs.size(); ++i) in.push_back(lm_ggml_new_tensor_1d(ctx, LM_GGML_TYPE_F32, n));
  lm_ggml_tensor* out = build(ctx, in);
  lm_ggml_backend_buffer_t buf = lm_ggml_backend_alloc_ctx_tensors(ctx, backend);
  std::vector<float> result(size_t(lm_ggml_nelements(out)), std::numeric_limits<float>::quiet_NaN());
  if (buf) {
    for (size_t i = 0; i < inputs.size(); ++i)
      lm_ggml_backend_tensor_set(in[i], inputs[i].data(), 0, inputs[i].size() * sizeof(float));
    lm_ggml_backend_tensor_set(out, result.data(), 0, result.size() * sizeof(float));
    lm_ggml_cgraph* gf = lm_ggml_new_graph(ctx);
    lm_ggml_build_forward_expand(gf, out);
    EXPECT_EQ(lm_ggml_backend_graph_compute(backend, gf), LM_GGML_STATUS_SUCCESS);
    lm_ggml_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));
  }
  lm_ggml_backend_buffer_free(buf);
  lm_ggml_free(ctx);
  lm_ggml_backend_free(backend);
  return result;
}

std::vector<float> randomRow(int n, std::mt19937& rng, float spread) {
  std::uniform_real_distribution<float> value(-spread, spread);
  std::vector<float> row(static_cast<size_t>(n));
  for (float& v : row) v = value(rng);
  return row;
}

TEST(SingleRowOps, GatedActivationOverThreadsEqualsTheUndividedRow) {
  // widths: a decode's feed-forward row, one with a vector tail, fewer columns than one
  // thread's piece, a single column
  const int widths[] = {8192, 64 * 7 + 13, 40, 1};
  const int threadCounts[] = {2, 3, 4, 7};
  std::mt19937 rng(7);
  auto swiglu = [](lm_ggml_context* ctx, std::vector<lm_ggml_tensor*>& in) {
    return lm_ggml_swiglu_split(ctx, in[0], in[1]);
  };
  for (int n : widths) {
    const std::vector<std::vector<float>> inputs = {randomRow(n, rng, 6.0f), randomRow(n, rng, 2.0f)};
    const std::vector<float> whole = compute(n, 1, inputs, swiglu);
    ASSERT_EQ(whole.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
      const float x = inputs[0][size_t(i)], g = inputs[1][size_t(i)];
      const double expected = double(x) / (1.0 + std::exp(-double(x))) * g;
      ASSERT_NEAR(whole[size_t(i)], expected, 1e-5 * std::fabs(expected) + 1e-6) << "width " << n << " column " << i;
    }
    for (int threads : threadCounts) {
      const std::vector<float> split = compute(n, threads, inputs, swiglu);
      ASSERT_EQ(split.size(), whole.size());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(&split[size_t(i)], &whole[size_t(i)], sizeof(float)), 0)
            << "width " << n << " threads " << threads << " column " << i << ": " << split[size_t(i)] << " against "
            << whole[size_t(i)];
    }
  }
}

TEST(SingleRowOps, NormSumsEverySquareOnce) {
  // widths with and without a tail past the last group of eight; the tail holds the
  // largest values, so that a square left out or counted twice moves the result
  const int widths[] = {2048, 2048 + 5, 7, 8};
  const float eps = 1e-6f;
  std::mt19937 rng(11);
  auto normTimesWeight = [eps](lm_ggml_context* ctx, std::vector<lm_ggml_tensor*>& in) {
    return lm_ggml_mul(ctx, lm_ggml_rms_norm(ctx, in[0], eps), in[1]);
  };
  for (int n : widths) {
    std::vector<std::vector<float>> inputs = {randomRow(n, rng, 1.0f), randomRow(n, rng, 1.5f)};
    for (int i = n - n % 8; i < n; ++i) inputs[0][size_t(i)] = 40.0f + float(i % 8);
    inputs[0][size_t(n - 1)] = 50.0f;
    double sum = 0;
    for (float v : inputs[0]) sum += double(v * v);
    const float scale = 1.0f / std::sqrt(float(sum / n) + eps);
    for (int threads : {1, 4}) {
      const std::vector<float> got = compute(n, threads, inputs, normTimesWeight);
      ASSERT_EQ(got.size(), size_t(n));
      for (int i = 0; i < n; ++i) {
        const float expected = inputs[0][size_t(i)] * scale * inputs[1][size_t(i)];
        ASSERT_FLOAT_EQ(got[size_t(i)], expected) << "width " << n << " threads " << threads << " element " << i;
      }
    }
  }
}

#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
TEST(SingleRowOps, EveryLevelGivesTheSameResults) {
  if (std::getenv("CORVELLE_CPU_VARIANT")) GTEST_SKIP() << "the child runs the cases only";
  const auto levels = corvelle::llama_cpu::usableVariants(corvelle::llama_cpu::detectCpuFeatures());
  ASSERT_FALSE(levels.empty());
  for (const std::string& level : levels) {
    const auto [status, output] = corvelle::test::runTestAtLevel(
        level, "SingleRowOps.GatedActivationOverThreadsEqualsTheUndividedRow:SingleRowOps.NormSumsEverySquareOnce");
    EXPECT_EQ(status, 0) << level << "\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << level << "\n" << output;
  }
}
#endif

}  // namespace

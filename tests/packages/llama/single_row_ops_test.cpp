// The element-wise steps of a decode token on one activation row, through the CPU back
// end: the gated activation split over threads by columns must write every column once,
// each as the undivided row does; the norm's sum of squares must take every element once.
// Outputs start as NaN, so that a column no thread writes shows. Attention of one query
// over a cache with masked-out ends must take every unmasked position once, whatever
// heads each thread gets. The vector width differs between CPU levels: on x86-64 each
// level this machine runs gets the same cases.

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
#include "cpu_variants.h"
#include "level_child.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>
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

// One query's attention over an F16 cache through the CPU back end at `threads` threads:
// q is heads x dim, k and v kvHeads x positions x dim, mask maskHeads x positions
// (0 or -inf); the output heads x dim.
struct AttentionCase {
  int heads, kvHeads, positions, dim, maskHeads;
};

std::vector<float> attention(const AttentionCase& c, int threads, const std::vector<float>& q,
                             const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& mask) {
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
  lm_ggml_tensor* tq = lm_ggml_new_tensor_4d(ctx, LM_GGML_TYPE_F32, c.dim, 1, c.heads, 1);
  lm_ggml_tensor* tk = lm_ggml_new_tensor_4d(ctx, LM_GGML_TYPE_F16, c.dim, c.positions, c.kvHeads, 1);
  lm_ggml_tensor* tv = lm_ggml_new_tensor_4d(ctx, LM_GGML_TYPE_F16, c.dim, c.positions, c.kvHeads, 1);
  lm_ggml_tensor* tm = lm_ggml_new_tensor_4d(ctx, LM_GGML_TYPE_F16, c.positions, 1, c.maskHeads, 1);
  lm_ggml_tensor* out = lm_ggml_flash_attn_ext(ctx, tq, tk, tv, tm, 1.0f / std::sqrt(float(c.dim)), 0.0f, 0.0f);
  lm_ggml_flash_attn_ext_set_prec(out, LM_GGML_PREC_DEFAULT);
  lm_ggml_backend_buffer_t buf = lm_ggml_backend_alloc_ctx_tensors(ctx, backend);
  std::vector<float> result(size_t(lm_ggml_nelements(out)), std::numeric_limits<float>::quiet_NaN());
  const auto half = [](const std::vector<float>& x) {
    std::vector<lm_ggml_fp16_t> h(x.size());
    for (size_t i = 0; i < x.size(); ++i) h[i] = lm_ggml_fp32_to_fp16(x[i]);
    return h;
  };
  if (buf) {
    lm_ggml_backend_tensor_set(tq, q.data(), 0, q.size() * sizeof(float));
    for (auto [t, x] : {std::pair{tk, &k}, std::pair{tv, &v}, std::pair{tm, &mask}}) {
      const auto h = half(*x);
      lm_ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(lm_ggml_fp16_t));
    }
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

TEST(SingleRowOps, AttentionOfOneQueryTakesEveryUnmaskedPositionOnce) {
  // a decode's shapes (4 query heads a KV head) with the cache padded past the cells in
  // use; no grouping; 3 heads a KV head with a mask row of its own per head; a cache long
  // enough to be split over threads by positions, where some threads' ranges are all masked
  const AttentionCase cases[] = {{32, 8, 256, 64, 1}, {4, 4, 96, 64, 1}, {6, 2, 128, 32, 6}, {8, 2, 1024, 64, 1}};
  std::mt19937 rng(13);
  const float inf = std::numeric_limits<float>::infinity();
  const auto rounded = [](float x) { return lm_ggml_fp16_to_fp32(lm_ggml_fp32_to_fp16(x)); };
  for (const AttentionCase& c : cases) {
    const std::vector<float> q = randomRow(c.heads * c.dim, rng, 1.0f);
    const std::vector<float> k = randomRow(c.kvHeads * c.positions * c.dim, rng, 1.0f);
    std::vector<float> v = randomRow(c.kvHeads * c.positions * c.dim, rng, 1.0f);
    // Mask row h: positions [first, last] in use but for a hole, the rest -inf; the
    // first and last in use carry large values, so that leaving one out shows.
    std::vector<float> mask(size_t(c.maskHeads * c.positions), -inf);
    std::vector<std::pair<int, int>> used;
    for (int h = 0; h < c.maskHeads; ++h) {
      const int first = 3 + 2 * h, last = c.positions / 3 + 5 * h;
      used.emplace_back(first, last);
      for (int i = first; i <= last; ++i) mask[size_t(h * c.positions + i)] = (i == first + 4) ? -inf : 0.0f;
      for (int kh = 0; kh < c.kvHeads; ++kh)
        for (int d = 0; d < c.dim; ++d) {
          v[size_t((kh * c.positions + first) * c.dim + d)] = 24.0f;
          v[size_t((kh * c.positions + last) * c.dim + d)] = -16.0f;
        }
    }
    // the reference in double, over the values as the cache holds them
    std::vector<double> expected(size_t(c.heads * c.dim), 0.0);
    const double scale = 1.0 / std::sqrt(double(c.dim));
    for (int h = 0; h < c.heads; ++h) {
      const int kh = h / (c.heads / c.kvHeads), mh = h % c.maskHeads;
      std::vector<double> w(size_t(c.positions), 0.0);
      double top = -inf, total = 0;
      for (int i = 0; i < c.positions; ++i) {
        if (mask[size_t(mh * c.positions + i)] == -inf) continue;
        double s = 0;
        for (int d = 0; d < c.dim; ++d)
          s += double(rounded(q[size_t(h * c.dim + d)])) * rounded(k[size_t((kh * c.positions + i) * c.dim + d)]);
        w[size_t(i)] = s * scale;
        top = std::max(top, w[size_t(i)]);
      }
      for (int i = 0; i < c.positions; ++i) {
        if (mask[size_t(mh * c.positions + i)] == -inf) {
          w[size_t(i)] = 0;
          continue;
        }
        w[size_t(i)] = std::exp(w[size_t(i)] - top);
        total += w[size_t(i)];
      }
      for (int i = 0; i < c.positions; ++i)
        for (int d = 0; d < c.dim; ++d)
          expected[size_t(h * c.dim + d)] +=
              w[size_t(i)] / total * rounded(v[size_t((kh * c.positions + i) * c.dim + d)]);
    }
    std::vector<float> single;
    for (int threads : {1, 3, 4, 7}) {
      const std::vector<float> got = attention(c, threads, q, k, v, mask);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], 0.02)
            << c.heads << " heads over " << c.positions << " positions, threads " << threads << ", head "
            << i / size_t(c.dim) << " element " << i % size_t(c.dim);
      // each head is worked out the same way whichever thread has it
      if (threads == 1)
        single = got;
      else if (c.positions < 512)
        ASSERT_EQ(std::memcmp(got.data(), single.data(), got.size() * sizeof(float)), 0) << "threads " << threads;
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
        level,
        "SingleRowOps.GatedActivationOverThreadsEqualsTheUndividedRow:SingleRowOps.NormSumsEverySquareOnce:"
        "SingleRowOps.AttentionOfOneQueryTakesEveryUnmaskedPositionOnce");
    EXPECT_EQ(status, 0) << level << "\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << level << "\n" << output;
  }
}
#endif

}  // namespace

// One persistent pool of compute threads, as the engine keeps per model, running graphs at
// a thread count that changes between them. Each graph first runs a long norm that one
// thread computes while the others sleep at its barrier, then a chain of products in which
// every product reads all of the rows the threads wrote in the one before: a barrier passed
// too early reads stale rows, one never passed hangs.

#include "compute_pool.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(ThreadPool, BarriersHoldWhileTheThreadCountChanges) {
  constexpr int width = 256, steps = 24, longRow = 1 << 20;
  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  lm_ggml_backend_reg_t reg = lm_ggml_backend_dev_backend_reg(cpu);
  auto setThreads = reinterpret_cast<lm_ggml_backend_set_n_threads_t>(
      lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_set_n_threads"));
  using SetPool = void (*)(lm_ggml_backend_t, lm_ggml_threadpool*);
  auto setPool =
      reinterpret_cast<SetPool>(lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_cpu_set_threadpool"));
  ASSERT_TRUE(setThreads && setPool);
  corvelle::engine::ComputePool pool = corvelle::engine::makeComputePool(8);
  ASSERT_TRUE(pool);
  lm_ggml_backend_t backend = lm_ggml_backend_dev_init(cpu, nullptr);
  setPool(backend, pool.get());

  lm_ggml_init_params p{};
  p.mem_size = (steps + 16) * lm_ggml_tensor_overhead() + lm_ggml_graph_overhead();
  p.no_alloc = true;
  lm_ggml_context* ctx = lm_ggml_init(p);
  lm_ggml_tensor* shift = lm_ggml_new_tensor_2d(ctx, LM_GGML_TYPE_F32, width, width);
  lm_ggml_tensor* x = lm_ggml_new_tensor_1d(ctx, LM_GGML_TYPE_F32, width);
  lm_ggml_tensor* row = lm_ggml_new_tensor_1d(ctx, LM_GGML_TYPE_F32, longRow);
  lm_ggml_tensor* norm = lm_ggml_rms_norm(ctx, row, 1e-6f);
  lm_ggml_tensor* cur = x;
  for (int i = 0; i < steps; ++i) cur = lm_ggml_mul_mat(ctx, shift, cur);
  lm_ggml_cgraph* gf = lm_ggml_new_graph(ctx);
  lm_ggml_build_forward_expand(gf, norm);
  lm_ggml_build_forward_expand(gf, cur);
  lm_ggml_backend_buffer_t buf = lm_ggml_backend_alloc_ctx_tensors(ctx, backend);
  ASSERT_NE(buf, nullptr);

  // row i of the product takes element i + 1 of the vector
  std::vector<float> s(size_t(width) * width, 0.0f), in(width), ones(longRow, 1.0f);
  for (int i = 0; i < width; ++i) {
    s[size_t(i) * width + (i + 1) % width] = 1.0f;
    in[size_t(i)] = float(i);
  }
  lm_ggml_backend_tensor_set(shift, s.data(), 0, s.size() * sizeof(float));
  lm_ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
  lm_ggml_backend_tensor_set(row, ones.data(), 0, ones.size() * sizeof(float));

  for (int threads : {4, 3, 7, 2, 8, 5, 1, 6, 3, 8}) {
    SCOPED_TRACE(threads);
    setThreads(backend, threads);
    std::vector<float> stale(width, -1.0f);
    for (lm_ggml_tensor* t = lm_ggml_get_first_tensor(ctx); t; t = lm_ggml_get_next_tensor(ctx, t))
      if (t->op == LM_GGML_OP_MUL_MAT) lm_ggml_backend_tensor_set(t, stale.data(), 0, stale.size() * sizeof(float));
    ASSERT_EQ(lm_ggml_backend_graph_compute(backend, gf), LM_GGML_STATUS_SUCCESS);
    std::vector<float> out(width);
    lm_ggml_backend_tensor_get(cur, out.data(), 0, out.size() * sizeof(float));
    for (int i = 0; i < width; ++i) ASSERT_EQ(out[size_t(i)], float((i + steps) % width)) << "element " << i;
    float normed = 0;
    lm_ggml_backend_tensor_get(norm, &normed, size_t(longRow - 1) * sizeof(float), sizeof(float));
    EXPECT_FLOAT_EQ(normed, 1.0f / std::sqrt(1.0f + 1e-6f));
  }

  lm_ggml_backend_buffer_free(buf);
  lm_ggml_free(ctx);
  lm_ggml_backend_free(backend);
}

}  // namespace

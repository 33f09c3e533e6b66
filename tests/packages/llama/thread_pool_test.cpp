// One persistent pool of compute threads, as the engine keeps per model, running graphs at
// a thread count that changes between them. Each graph first runs a long norm that one
// thread computes while the others sleep at its barrier, then a chain of products in which
// every product reads all of the rows the threads wrote in the one before: a barrier passed
// too early reads stale rows, one never passed hangs.

#include "compute_pool.h"
#include "cpu_topology.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "llama-cpp.h"
#include "llama.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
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

// A decode at each thread count the machine can run, on the engine's persistent pool, with
// its waiting threads sleeping (as a pool starts) and spinning (once the engine found the
// cores its own): the greedy tokens are those of one thread. Each pool learns its own
// barrier spans, from a cold start; a wait cut short or a pass missed shows as other
// tokens or a hang.
TEST(ThreadPool, EveryThreadCountGivesTheSameGreedyTokens) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model_ptr model(llama_model_load_from_file(corvelle::test::tinyGgufPath().c_str(), mp));
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const std::string prompt = "Once upon a time";
  std::vector<llama_token> reference;
  const int usable = corvelle::engine::thisMachine().usable;
  for (int run = 0; run < 2 * usable; ++run) {
    const int threads = run / 2 + 1;
    const bool shared = run % 2 == 0;
    // Spinning at every other count and the full one: on a busy machine each count costs
    // seconds either way.
    if (!shared && threads % 2 != 0 && threads != usable) continue;
    SCOPED_TRACE(testing::Message() << threads << (shared ? " sleeping" : " spinning"));
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    cp.n_batch = 64;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    // The pool outlives the context that uses it.
    corvelle::engine::ComputePool pool = corvelle::engine::makeComputePool(threads);
    corvelle::engine::setMachineShared(pool.get(), shared);
    llama_context_ptr ctx(llama_init_from_model(model.get(), cp));
    ASSERT_TRUE(ctx);
    if (pool) llama_attach_threadpool(ctx.get(), pool.get(), pool.get());
    std::vector<llama_token> tokens(prompt.size() + 8);
    tokens.resize(size_t(std::max(
        0, llama_tokenize(vocab, prompt.data(), int(prompt.size()), tokens.data(), int(tokens.size()), true, false))));
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), int(tokens.size()))), 0);
    llama_sampler_ptr greedy(llama_sampler_init_greedy());
    std::vector<llama_token> out;
    for (int i = 0; i < 4; ++i) {
      llama_token t = llama_sampler_sample(greedy.get(), ctx.get(), -1);
      out.push_back(t);
      ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1)), 0);
    }
    if (run == 0)
      reference = out;
    else
      EXPECT_EQ(out, reference);
  }
}

}  // namespace

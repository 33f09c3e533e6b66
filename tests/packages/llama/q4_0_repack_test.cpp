// Q4_0 weights in the CPU back end's repacked layout (8 rows interleaved), multiplied
// through the back end as a decode step does, against a scalar reference: one block
// and one row group, an odd number of blocks and of groups split over threads, long
// rows (whose groups the matrix-vector kernel takes several at a time, with a group
// left over), and several tokens (the four-token matrix product with a matrix-vector
// tail). On x86-64 each CPU level this
// machine runs gets the same table in a process of its own.
//
// The activations are whole numbers times a power of two with a full-scale entry in
// every block, so that their 8-bit form is exact and known here. With unit scales every
// partial sum is a whole number a float holds exactly: the results must be equal; with
// random scales only the order of the float operations may differ.

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
#include "cpu_variants.h"
#include "level_child.h"
#endif

namespace {

struct Q4Block {
  lm_ggml_fp16_t d;
  uint8_t qs[16];  // weight j in byte j % 16, low nibble for j < 16; value nibble - 8
};
static_assert(sizeof(Q4Block) == 18, "Q4_0 block layout");

struct Case {
  const char* what;
  int n;  // weights a row
  int rows;
  int tokens;  // activation rows
  int threads;
  bool unitScales;
};

struct Data {
  std::vector<Q4Block> weights;  // rows x n/32
  std::vector<float> x;          // tokens x n
  std::vector<int8_t> q;         // x in 8-bit, per block scale dx
  std::vector<float> dx;         // tokens x n/32
};

Data randomData(const Case& c, std::mt19937& rng) {
  const int nb = c.n / 32;
  Data d;
  d.weights.resize(size_t(c.rows) * nb);
  std::uniform_int_distribution<int> byte(0, 255), value(-127, 127), exponent(-3, 3), sign(0, 1);
  std::uniform_real_distribution<float> scale(0.01f, 2.0f);
  for (Q4Block& b : d.weights) {
    b.d = lm_ggml_fp32_to_fp16(c.unitScales ? 1.0f : scale(rng));
    for (uint8_t& v : b.qs) v = uint8_t(byte(rng));
  }
  d.x.resize(size_t(c.tokens) * c.n);
  d.q.resize(d.x.size());
  d.dx.resize(size_t(c.tokens) * nb);
  for (int t = 0; t < c.tokens; ++t) {
    for (int b = 0; b < nb; ++b) {
      const float step = c.unitScales ? 1.0f : std::ldexp(1.0f, exponent(rng));
      d.dx[size_t(t) * nb + b] = step;
      std::uniform_int_distribution<int> fullAt(0, 31);
      const int full = fullAt(rng);
      for (int i = 0; i < 32; ++i) {
        const size_t at = size_t(t) * c.n + size_t(b) * 32 + i;
        const int k = i == full ? (sign(rng) ? 127 : -127) : value(rng);
        d.q[at] = int8_t(k);
        d.x[at] = float(k) * step;
      }
    }
  }
  return d;
}

// Row r of token t, and the sum of the magnitudes of its per-block terms (the scale of
// the rounding the float operations may add).
std::pair<double, double> reference(const Case& c, const Data& d, int t, int r) {
  const int nb = c.n / 32;
  double sum = 0, magnitude = 0;
  for (int b = 0; b < nb; ++b) {
    const Q4Block& w = d.weights[size_t(r) * nb + b];
    int64_t isum = 0;
    for (int j = 0; j < 32; ++j) {
      const int nibble = j < 16 ? (w.qs[j] & 0x0F) : (w.qs[j - 16] >> 4);
      isum += int64_t(nibble - 8) * d.q[size_t(t) * c.n + size_t(b) * 32 + j];
    }
    const double term = double(lm_ggml_fp16_to_fp32(w.d)) * d.dx[size_t(t) * nb + b] * double(isum);
    sum += term;
    magnitude += std::fabs(term);
  }
  return {sum, magnitude};
}

lm_ggml_backend_buffer_type_t repackBufferType(lm_ggml_backend_dev_t cpu) {
  lm_ggml_backend_reg_t reg = lm_ggml_backend_dev_backend_reg(cpu);
  auto extra = reinterpret_cast<lm_ggml_backend_dev_get_extra_bufts_t>(
      lm_ggml_backend_reg_get_proc_address(reg, "lm_ggml_backend_dev_get_extra_bufts"));
  if (!extra) return nullptr;
  for (lm_ggml_backend_buffer_type_t* t = extra(cpu); t && *t; ++t)
    if (std::string(lm_ggml_backend_buft_name(*t)) == "CPU_REPACK") return *t;
  return nullptr;
}

// The CPU back end at `threads` threads.
lm_ggml_backend_t cpuBackend(lm_ggml_backend_dev_t cpu, int threads) {
  lm_ggml_backend_t backend = lm_ggml_backend_dev_init(cpu, nullptr);
  auto setThreads = reinterpret_cast<lm_ggml_backend_set_n_threads_t>(
      lm_ggml_backend_reg_get_proc_address(lm_ggml_backend_dev_backend_reg(cpu), "lm_ggml_backend_set_n_threads"));
  if (setThreads) setThreads(backend, threads);
  return backend;
}

// The buffer of the weights `w` of context `weights`: the repacked one, or on a level
// without the interleaved layout a plain one, the weights as the model loader leaves
// them. *repacked tells which.
lm_ggml_backend_buffer_t weightBuffer(lm_ggml_context* weights, const std::vector<lm_ggml_tensor*>& w,
                                      lm_ggml_backend_buffer_type_t repack, lm_ggml_backend_t backend,
                                      bool* repacked = nullptr) {
  lm_ggml_backend_buffer_t buf = lm_ggml_backend_alloc_ctx_tensors_from_buft(weights, repack);
  const bool all = buf && std::all_of(w.begin(), w.end(), [](const lm_ggml_tensor* t) { return t->extra != nullptr; });
  if (repacked) *repacked = all;
  if (buf && !all) {
    lm_ggml_backend_buffer_free(buf);
    for (lm_ggml_tensor* t : w) {
      t->buffer = nullptr;
      t->data = nullptr;
    }
    buf = lm_ggml_backend_alloc_ctx_tensors(weights, backend);
  }
  return buf;
}

// A CPU back end at `threads` threads and two tensor contexts: the weights (placed by
// weightBuffer) and the rest (activations, products, the graph). All freed at the end.
struct ProductGraph {
  lm_ggml_backend_t backend;
  lm_ggml_context* weights;
  lm_ggml_context* rest;
  lm_ggml_backend_buffer_t wbuf = nullptr;
  lm_ggml_backend_buffer_t rbuf = nullptr;
  ProductGraph(lm_ggml_backend_dev_t cpu, int threads, size_t tensors) : backend(cpuBackend(cpu, threads)) {
    lm_ggml_init_params p{};
    p.mem_size = tensors * lm_ggml_tensor_overhead() + lm_ggml_graph_overhead();
    p.no_alloc = true;
    weights = lm_ggml_init(p);
    rest = lm_ggml_init(p);
  }
  ProductGraph(const ProductGraph&) = delete;
  ProductGraph& operator=(const ProductGraph&) = delete;
  ~ProductGraph() {
    lm_ggml_backend_buffer_free(wbuf);
    lm_ggml_backend_buffer_free(rbuf);
    lm_ggml_free(weights);
    lm_ggml_free(rest);
    lm_ggml_backend_free(backend);
  }
};

// The back end's product of the case's weights (in the repacked buffer) and activations;
// *repacked tells whether the back end took the weights into its interleaved layout.
std::vector<float> backendProduct(const Case& c, const Data& d, bool* repacked) {
  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_NE(cpu, nullptr);
  if (!cpu) return {};
  lm_ggml_backend_buffer_type_t repack = repackBufferType(cpu);
  EXPECT_NE(repack, nullptr);
  if (!repack) return {};
  ProductGraph g(cpu, c.threads, 8);
  lm_ggml_tensor* w = lm_ggml_new_tensor_2d(g.weights, LM_GGML_TYPE_Q4_0, c.n, c.rows);
  lm_ggml_tensor* x = lm_ggml_new_tensor_2d(g.rest, LM_GGML_TYPE_F32, c.n, c.tokens);
  lm_ggml_tensor* y = lm_ggml_mul_mat(g.rest, w, x);
  g.wbuf = weightBuffer(g.weights, {w}, repack, g.backend, repacked);
  g.rbuf = lm_ggml_backend_alloc_ctx_tensors(g.rest, g.backend);
  std::vector<float> out;
  if (g.wbuf && g.rbuf) {
    lm_ggml_backend_tensor_set(w, d.weights.data(), 0, lm_ggml_nbytes(w));
    lm_ggml_backend_tensor_set(x, d.x.data(), 0, lm_ggml_nbytes(x));
    lm_ggml_cgraph* gf = lm_ggml_new_graph(g.rest);
    lm_ggml_build_forward_expand(gf, y);
    EXPECT_EQ(lm_ggml_backend_graph_compute(g.backend, gf), LM_GGML_STATUS_SUCCESS);
    out.resize(size_t(c.rows) * c.tokens);
    lm_ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  }
  return out;
}

TEST(Q4_0Repack, ProductsMatchTheScalarReference) {
  const Case cases[] = {
      {"one block, one row group", 32, 8, 1, 1, true},
      {"odd blocks and groups, over threads", 96, 24, 1, 3, true},
      {"random scales", 256, 64, 1, 4, false},
      {"long rows: four groups side by side and one alone", 8256, 40, 1, 1, true},
      {"long rows over threads, random scales", 4096, 72, 1, 2, false},
      // past the blocks whose activation sums the matrix-vector kernel keeps on its stack;
      // 12 groups over 2 threads, so that the first pieces are 3 groups each
      {"very long rows: two groups side by side and one alone", 32 * 515, 96, 1, 2, true},
      {"rows far past the tables on the stack, two groups side by side", 32 * 2048, 32, 1, 1, true},
      {"three tokens: vectors only", 64, 16, 3, 1, false},
      {"five tokens: four-row product and a vector", 128, 40, 5, 2, false},
      // groups of 18 KiB, so the smallest piece is one group
      {"one token over seven threads: pieces shrink to single groups", 4096, 8 * 203, 1, 7, false},
      {"one token, fewer row groups than threads", 64, 16, 1, 4, true},
  };
#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
  // asking for the device loads the level
  ASSERT_NE(lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  std::printf("level=%s\n", corvelle_cpu_variant());
  std::fflush(stdout);
#endif
  std::mt19937 rng(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Data d = randomData(c, rng);
    bool repacked = false;
    const std::vector<float> got = backendProduct(c, d, &repacked);
    ASSERT_EQ(got.size(), size_t(c.rows) * c.tokens);
#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
    // every level from AVX2 up interleaves Q4_0 rows in groups of 8
    if (std::string(corvelle_cpu_variant()) != "x64_v2") {
      EXPECT_TRUE(repacked) << corvelle_cpu_variant();
    }
#else
    (void)repacked;
#endif
    for (int t = 0; t < c.tokens; ++t)
      for (int r = 0; r < c.rows; ++r) {
        const auto [expected, magnitude] = reference(c, d, t, r);
        const float actual = got[size_t(t) * c.rows + r];
        if (c.unitScales)
          ASSERT_EQ(double(actual), expected) << "token " << t << " row " << r;
        else
          ASSERT_NEAR(actual, expected, 1e-5 * magnitude + 1e-6) << "token " << t << " row " << r;
      }
  }
}

// One activation row through several repacked products in a row, as a layer's query, key
// and value are, sharing one work buffer. Each product of the chain must equal the same
// product computed alone, whether the one before read the same row, another row, or the
// same row through weights of the other type.
struct ChainLink {
  int weights;  // index into the chain's matrices
  int input;    // 0 or 1
};

struct ChainMatrix {
  lm_ggml_type type;
  std::vector<uint8_t> bytes;
};

// Random blocks with the scale (the first two bytes of Q4_0 and PQ2_0 blocks alike) in range.
ChainMatrix randomMatrix(lm_ggml_type type, int n, int rows, std::mt19937& rng) {
  ChainMatrix m{type, std::vector<uint8_t>(lm_ggml_row_size(type, n) * rows)};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.01f, 2.0f);
  for (uint8_t& b : m.bytes) b = uint8_t(byte(rng));
  const size_t blockBytes = lm_ggml_type_size(type);
  for (size_t at = 0; at < m.bytes.size(); at += blockBytes) {
    const lm_ggml_fp16_t d = lm_ggml_fp32_to_fp16(scale(rng));
    std::memcpy(&m.bytes[at], &d, sizeof d);
  }
  return m;
}

// The chain's products in one graph at `threads` threads, each n x rows times one row.
std::vector<std::vector<float>> chainProducts(const std::vector<ChainMatrix>& matrices,
                                              const std::vector<std::vector<float>>& inputs,
                                              const std::vector<ChainLink>& chain, int n, int rows, int threads) {
  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  lm_ggml_backend_buffer_type_t repack = cpu ? repackBufferType(cpu) : nullptr;
  EXPECT_NE(repack, nullptr);
  if (!repack) return {};
  ProductGraph g(cpu, threads, 64);
  std::vector<lm_ggml_tensor*> w, x, y;
  for (const ChainMatrix& m : matrices) w.push_back(lm_ggml_new_tensor_2d(g.weights, m.type, n, rows));
  for (size_t i = 0; i < inputs.size(); ++i) x.push_back(lm_ggml_new_tensor_2d(g.rest, LM_GGML_TYPE_F32, n, 1));
  lm_ggml_cgraph* gf = lm_ggml_new_graph(g.rest);
  for (const ChainLink& link : chain) {
    y.push_back(lm_ggml_mul_mat(g.rest, w[size_t(link.weights)], x[size_t(link.input)]));
    lm_ggml_build_forward_expand(gf, y.back());
  }
  g.wbuf = weightBuffer(g.weights, w, repack, g.backend);
  g.rbuf = lm_ggml_backend_alloc_ctx_tensors(g.rest, g.backend);
  std::vector<std::vector<float>> out;
  if (g.wbuf && g.rbuf) {
    for (size_t i = 0; i < w.size(); ++i)
      lm_ggml_backend_tensor_set(w[i], matrices[i].bytes.data(), 0, lm_ggml_nbytes(w[i]));
    for (size_t i = 0; i < x.size(); ++i) lm_ggml_backend_tensor_set(x[i], inputs[i].data(), 0, lm_ggml_nbytes(x[i]));
    EXPECT_EQ(lm_ggml_backend_graph_compute(g.backend, gf), LM_GGML_STATUS_SUCCESS);
    for (lm_ggml_tensor* t : y) {
      out.emplace_back(size_t(rows));
      lm_ggml_backend_tensor_get(t, out.back().data(), 0, size_t(rows) * sizeof(float));
    }
  }
  return out;
}

TEST(Q4_0Repack, ProductsOfOneRowInAChainMatchEachAlone) {
  std::mt19937 rng(7);
  // 5 blocks of 128 and 5 groups of 8 rows: at 7 threads some threads get no group
  const int n = 640, rows = 40;
  const std::vector<ChainMatrix> matrices = {
      randomMatrix(LM_GGML_TYPE_Q4_0, n, rows, rng), randomMatrix(LM_GGML_TYPE_Q4_0, n, rows, rng),
      randomMatrix(LM_GGML_TYPE_PQ2_0, n, rows, rng), randomMatrix(LM_GGML_TYPE_PQ2_0, n, rows, rng)};
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<std::vector<float>> inputs(2, std::vector<float>(size_t(n)));
  for (auto& in : inputs)
    for (float& v : in) v = value(rng);
  const std::vector<ChainLink> chain = {
      {0, 0}, {1, 0},  // the same row, Q4_0 after Q4_0
      {2, 0}, {3, 0},  // the same row, PQ2_0 after Q4_0, then after PQ2_0
      {3, 1},          // another row
      {2, 0},          // the first row again
      {0, 0},          // Q4_0 after PQ2_0
  };
  for (int threads : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    const auto got = chainProducts(matrices, inputs, chain, n, rows, threads);
    ASSERT_EQ(got.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      const auto alone = chainProducts(matrices, inputs, {chain[i]}, n, rows, threads);
      ASSERT_EQ(alone.size(), 1u);
      EXPECT_EQ(got[i], alone[0]) << "product " << i;
    }
  }
}

// Products of one row with other nodes between them, in a graph computed twice with a
// new row the second time: a view (a node that computes nothing), a plain product of the
// same row, a fused norm, a softmax that writes the work buffer, and a product left out
// of the computation. Every computed product equals the same product alone.
TEST(Q4_0Repack, ProductsOfOneRowAroundOtherNodesMatchEachAlone) {
  std::mt19937 rng(13);
  const int n = 512, rows = 24;
  // 0, 1: PQ2_0; 2: Q4_0 (all repacked); the plain F16 matrix (as a low-rank adapter's
  // is) leaves its own form of the row in the work buffer
  const std::vector<ChainMatrix> matrices = {randomMatrix(LM_GGML_TYPE_PQ2_0, n, rows, rng),
                                             randomMatrix(LM_GGML_TYPE_PQ2_0, n, rows, rng),
                                             randomMatrix(LM_GGML_TYPE_Q4_0, n, rows, rng)};
  std::vector<lm_ggml_fp16_t> plain(size_t(n) * rows);
  std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
  for (lm_ggml_fp16_t& v : plain) v = lm_ggml_fp32_to_fp16(weight(rng));
  std::normal_distribution<float> value(0.0f, 1.0f);
  auto randomRow = [&] {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& e : v) e = value(rng);
    return v;
  };
  const std::vector<std::vector<float>> rowsIn = {randomRow(), randomRow()};
  const std::vector<float> other = randomRow(), gain = randomRow();

  lm_ggml_backend_dev_t cpu = lm_ggml_backend_dev_by_type(LM_GGML_BACKEND_DEVICE_TYPE_CPU);
  lm_ggml_backend_buffer_type_t repack = cpu ? repackBufferType(cpu) : nullptr;
  ASSERT_NE(repack, nullptr);
  for (int threads : {1, 3, 8, 15}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    ProductGraph g(cpu, threads, 64);
    std::vector<lm_ggml_tensor*> w;
    for (const ChainMatrix& m : matrices) w.push_back(lm_ggml_new_tensor_2d(g.weights, m.type, n, rows));
    lm_ggml_tensor* wp = lm_ggml_new_tensor_2d(g.rest, LM_GGML_TYPE_F16, n, rows);
    lm_ggml_tensor* x = lm_ggml_new_tensor_2d(g.rest, LM_GGML_TYPE_F32, n, 1);
    lm_ggml_tensor* x2 = lm_ggml_new_tensor_2d(g.rest, LM_GGML_TYPE_F32, n, 1);
    lm_ggml_tensor* scale = lm_ggml_new_tensor_1d(g.rest, LM_GGML_TYPE_F32, n);
    lm_ggml_cgraph* gf = lm_ggml_new_graph(g.rest);
    std::vector<std::pair<int, lm_ggml_tensor*>> checked;  // matrix, product
    auto product = [&](int m) {
      lm_ggml_tensor* y = lm_ggml_mul_mat(g.rest, w[size_t(m)], x);
      lm_ggml_build_forward_expand(gf, y);
      checked.emplace_back(m, y);
      return y;
    };
    lm_ggml_tensor* y0 = product(0);
    lm_ggml_build_forward_expand(gf, lm_ggml_reshape_1d(g.rest, y0, rows));
    product(1);
    lm_ggml_build_forward_expand(gf, lm_ggml_mul_mat(g.rest, wp, x));
    product(0);
    lm_ggml_build_forward_expand(gf, lm_ggml_mul(g.rest, lm_ggml_rms_norm(g.rest, x2, 1e-6f), scale));
    product(1);
    lm_ggml_build_forward_expand(gf, lm_ggml_soft_max(g.rest, x2));
    product(0);
    lm_ggml_tensor* skipped = lm_ggml_mul_mat(g.rest, w[2], x);
    lm_ggml_build_forward_expand(gf, skipped);
    skipped->flags &= ~LM_GGML_TENSOR_FLAG_COMPUTE;
    product(1);
    product(2);
    product(2);

    g.wbuf = weightBuffer(g.weights, w, repack, g.backend);
    g.rbuf = lm_ggml_backend_alloc_ctx_tensors(g.rest, g.backend);
    ASSERT_TRUE(g.wbuf && g.rbuf);
    for (size_t i = 0; i < w.size(); ++i)
      lm_ggml_backend_tensor_set(w[i], matrices[i].bytes.data(), 0, lm_ggml_nbytes(w[i]));
    lm_ggml_backend_tensor_set(wp, plain.data(), 0, lm_ggml_nbytes(wp));
    lm_ggml_backend_tensor_set(x2, other.data(), 0, lm_ggml_nbytes(x2));
    lm_ggml_backend_tensor_set(scale, gain.data(), 0, lm_ggml_nbytes(scale));
    for (size_t round = 0; round < rowsIn.size(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      lm_ggml_backend_tensor_set(x, rowsIn[round].data(), 0, lm_ggml_nbytes(x));
      ASSERT_EQ(lm_ggml_backend_graph_compute(g.backend, gf), LM_GGML_STATUS_SUCCESS);
      for (size_t i = 0; i < checked.size(); ++i) {
        std::vector<float> got(static_cast<size_t>(rows));
        lm_ggml_backend_tensor_get(checked[i].second, got.data(), 0, got.size() * sizeof(float));
        const auto alone = chainProducts(matrices, {rowsIn[round]}, {{checked[i].first, 0}}, n, rows, threads);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(got, alone[0]) << "product " << i;
      }
    }
  }
}

#if defined(__x86_64__) && defined(CORVELLE_TEST_CPU_VARIANTS)
TEST(Q4_0Repack, EveryLevelMatchesTheScalarReference) {
  if (std::getenv("CORVELLE_CPU_VARIANT")) GTEST_SKIP() << "the child runs the table only";
  const auto levels = corvelle::llama_cpu::usableVariants(corvelle::llama_cpu::detectCpuFeatures());
  ASSERT_FALSE(levels.empty());
  for (const std::string& level : levels) {
    const auto [status, output] = corvelle::test::runTestAtLevel(
        level, "Q4_0Repack.ProductsMatchTheScalarReference:Q4_0Repack.ProductsOfOneRow*");
    EXPECT_EQ(status, 0) << level << "\n" << output;
    EXPECT_NE(output.find("level=" + level + "\n"), std::string::npos) << level << "\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests"), std::string::npos) << level << "\n" << output;
  }
}
#endif

}  // namespace

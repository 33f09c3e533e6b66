// CPU kernels of the prism types: the portable and vector dot products, the repacked
// PQ2_0 layout with its matrix-vector and matrix-matrix kernels, and the CPU back
// end's matrix product over prism weights.
//
// With every scale 1 the float results are the exact integer sums, so "same integer
// sums" is checked by equality; with random scales the forms agree within rounding.

#include "prism/prism_kernels.h"
#include "compute_pool.h"
#include "prism/prism_trits.h"
#include "prism_gguf.h"
#include "prism_test_files.h"
#include "tiny_gguf.h"

#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "llama-cpp.h"
#include "llama.h"
#include "loaded_cpu_backend.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<int> availableIsas() {
  std::vector<int> out;
  for (int isa : {PRISM_ISA_GENERIC, PRISM_ISA_AVX2, PRISM_ISA_AVX512_VNNI})
    if (prism_isa_supported(isa)) out.push_back(isa);
  return out;
}

const char* isaName(int isa) {
  return isa == PRISM_ISA_AVX512_VNNI ? "avx512-vnni" : isa == PRISM_ISA_AVX2 ? "avx2" : "generic";
}

struct Rows {
  std::vector<uint8_t> weights;  // nrows rows in file layout
  std::vector<block_q8_0> act;   // one activation row
};

// Random codes / trits; unit scales when `unitScales`, else random ones.
std::vector<uint8_t> randomWeights(lm_ggml_type type, int nrows, int n, bool unitScales, std::mt19937& rng) {
  std::vector<uint8_t> out(lm_ggml_row_size(type, n) * nrows);
  std::uniform_int_distribution<int> byte(0, 255), trit(0, 2);
  std::uniform_real_distribution<float> scale(0.01f, 2.0f);
  const int blocks = nrows * n / 128;
  for (int b = 0; b < blocks; ++b) {
    const lm_ggml_half d = lm_ggml_fp32_to_fp16(unitScales ? 1.0f : scale(rng));
    if (type == LM_GGML_TYPE_PQ2_0) {
      auto* blk = reinterpret_cast<block_pq2_0*>(out.data()) + b;
      blk->d = d;
      for (uint8_t& q : blk->qs) q = static_cast<uint8_t>(byte(rng));
    } else {
      // through the reference quantiser so that every byte is a valid trit encoding
      std::vector<float> x(128);
      for (float& v : x) v = static_cast<float>(trit(rng) - 1);
      x[0] = 1.0f;
      auto* blk = reinterpret_cast<block_ptq1_0*>(out.data()) + b;
      quantize_row_ptq1_0_ref(x.data(), blk, 128);
      blk->d = d;
    }
  }
  return out;
}

std::vector<block_q8_0> randomActivation(int n, bool unitScales, std::mt19937& rng) {
  std::vector<block_q8_0> out(n / 32);
  std::uniform_int_distribution<int> value(-127, 127);
  std::uniform_real_distribution<float> scale(0.01f, 2.0f);
  for (block_q8_0& b : out) {
    b.d = lm_ggml_fp32_to_fp16(unitScales ? 1.0f : scale(rng));
    for (int8_t& q : b.qs) q = static_cast<int8_t>(value(rng));
  }
  return out;
}

// The dependency's 4-row Q8_0 block (ggml-cpu internal).
struct Q8x4 {
  lm_ggml_half d[4];
  int8_t qs[128];
};
static_assert(sizeof(Q8x4) == 136);

// Four Q8_0 rows interleaved by 8 columns: row a, column e at (e / 8) * 32 + a * 8 + e % 8.
std::vector<Q8x4> interleave(const std::vector<std::vector<block_q8_0>>& rows) {
  const size_t nb = rows[0].size();
  std::vector<Q8x4> out(nb);
  for (size_t k = 0; k < nb; ++k)
    for (int a = 0; a < 4; ++a) {
      out[k].d[a] = rows[a][k].d;
      for (int e = 0; e < 32; ++e) out[k].qs[(e / 8) * 32 + a * 8 + e % 8] = rows[a][k].qs[e];
    }
  return out;
}

// Every PTQ1_0 dot product this machine runs: each level's, and both vector forms.
struct TernaryDot {
  std::string name;
  prism_vec_dot_fn dot;
};

std::vector<TernaryDot> ternaryDots() {
  std::vector<TernaryDot> out;
  for (int isa : availableIsas()) out.push_back({isaName(isa), prism_vec_dot_ptq1_0_q8_0_for(isa)});
  const std::pair<int, const char*> forms[] = {
      {PRISM_PTQ1_NARROW, "128-bit"}, {PRISM_PTQ1_WIDE, "256-bit"}, {PRISM_PTQ1_AVX512, "avx512 masks"}};
  for (const auto& [form, name] : forms)
    if (prism_vec_dot_fn dot = prism_vec_dot_ptq1_0_q8_0_form(form)) out.push_back({name, dot});
  return out;
}

float tolerance(float reference) { return 1e-4f * std::max(1.0f, std::fabs(reference)); }

}  // namespace

TEST(PrismKernels, ThisMachineRunsTheVectorForm) {
  // The library was built for a baseline CPU; the vector kernels are picked at run time.
  EXPECT_TRUE(prism_isa_supported(PRISM_ISA_GENERIC));
  EXPECT_EQ(prism_isa_active(), availableIsas().back());
  EXPECT_EQ(prism_vec_dot_pq2_0_q8_0_for(99), nullptr);
}

TEST(PrismKernels, DotProductEdgeBlocks) {
  block_q8_0 ones[4];
  for (block_q8_0& b : ones) {
    b.d = lm_ggml_fp32_to_fp16(1.0f);
    std::memset(b.qs, 1, sizeof b.qs);
  }
  block_pq2_0 zeroCodes{}, maxCodes{};
  zeroCodes.d = maxCodes.d = lm_ggml_fp32_to_fp16(1.0f);
  std::memset(zeroCodes.qs, 0x55, sizeof zeroCodes.qs);  // every code 1: value 0
  std::memset(maxCodes.qs, 0xFF, sizeof maxCodes.qs);    // every code 3: value +2
  block_ptq1_0 zeroTrits{}, plusTrits{};
  zeroTrits.d = plusTrits.d = lm_ggml_fp32_to_fp16(1.0f);
  std::memset(zeroTrits.qs, 0x80, sizeof zeroTrits.qs);
  std::memset(zeroTrits.qh, 0x7F, sizeof zeroTrits.qh);
  std::memset(plusTrits.qs, 0xFF, sizeof plusTrits.qs);
  std::memset(plusTrits.qh, 0xFD, sizeof plusTrits.qh);
  struct Case {
    const char* name;
    bool ternary;
    const void* block;
    float expected;
  };
  const Case cases[] = {
      {"pq2_0 codes 1", false, &zeroCodes, 0.0f},
      {"pq2_0 codes 3", false, &maxCodes, 256.0f},
      {"ptq1_0 zeros", true, &zeroTrits, 0.0f},
      {"ptq1_0 all +1", true, &plusTrits, 128.0f},
  };
  for (int isa : availableIsas()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(isaName(isa)) + " " + c.name);
      prism_vec_dot_fn dot = c.ternary ? prism_vec_dot_ptq1_0_q8_0_for(isa) : prism_vec_dot_pq2_0_q8_0_for(isa);
      float s = -1.0f;
      dot(128, &s, 0, c.block, 0, ones, 0, 1);
      EXPECT_EQ(s, c.expected);
    }
  }
}

// Every encoded byte value in every byte slot, so that each trit position meets the
// values nearest its decoding thresholds (85/86 and 170/171 after the multiplies), with
// activations at ±127 and odd and even block counts; checked against sums worked out
// from the trits themselves.
TEST(PrismKernels, TernaryDotProductIsExactForEveryByteEncoding) {
  constexpr int kBlocks = 41;  // 41 · 24 qs bytes cover all 243 values, 41 · 2 qh bytes all 81
  std::vector<block_ptq1_0> w(kBlocks);
  std::vector<uint8_t> trits(kBlocks * 128);
  for (int b = 0; b < kBlocks; ++b) {
    uint8_t* t = &trits[b * 128];
    for (int e = 0; e < 128; ++e) {
      const prism::TritSlot slot = prism::tritSlot(e);
      int value = slot.byte < 24 ? (24 * b + slot.byte) % 243 : (2 * b + slot.byte - 24) % 81;
      const int digits = slot.byte < 24 ? 5 : 4;
      for (int d = digits - 1; d > slot.pos; --d) value /= 3;
      t[e] = static_cast<uint8_t>(value % 3);
    }
    prism::packTrits(t, w[b].qs, w[b].qh);
    w[b].d = lm_ggml_fp32_to_fp16(1.0f);
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(-127, 127);
  struct Pattern {
    const char* name;
    int (*at)(int e, std::mt19937& rng, std::uniform_int_distribution<int>& value);
  };
  const Pattern patterns[] = {
      {"all +127", [](int, std::mt19937&, std::uniform_int_distribution<int>&) { return 127; }},
      {"all -127", [](int, std::mt19937&, std::uniform_int_distribution<int>&) { return -127; }},
      {"alternating", [](int e, std::mt19937&, std::uniform_int_distribution<int>&) { return e % 2 ? -127 : 127; }},
      {"random", [](int, std::mt19937& r, std::uniform_int_distribution<int>& v) { return v(r); }},
  };
  for (const Pattern& pattern : patterns) {
    std::vector<block_q8_0> a(kBlocks * 4);
    for (int e = 0; e < kBlocks * 128; ++e) a[e / 32].qs[e % 32] = static_cast<int8_t>(pattern.at(e, rng, value));
    for (block_q8_0& blk : a) blk.d = lm_ggml_fp32_to_fp16(1.0f);
    for (int n : {128, 256, 384, kBlocks * 128}) {
      int expected = 0;
      for (int e = 0; e < n; ++e) expected += (trits[e] - 1) * a[e / 32].qs[e % 32];
      for (const TernaryDot& d : ternaryDots()) {
        SCOPED_TRACE(d.name + " " + pattern.name + " n=" + std::to_string(n));
        float s = 0.5f;
        d.dot(n, &s, 0, w.data(), 0, a.data(), 0, 1);
        EXPECT_EQ(s, static_cast<float>(expected));
      }
    }
  }
}

// A row and its activations each end right before an unmapped page, so that a read past
// either end faults; one block, a pair and a pair with a lone block.
TEST(PrismKernels, TernaryDotProductReadsNothingPastItsRows) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::mt19937 rng(13);
  for (int n : {128, 256, 384}) {
    const auto w = randomWeights(LM_GGML_TYPE_PTQ1_0, 1, n, true, rng);
    const auto a = randomActivation(n, true, rng);
    const size_t bytes[2] = {w.size(), a.size() * sizeof(block_q8_0)};
    const void* from[2] = {w.data(), a.data()};
    void* at[2];
    void* maps[2];
    for (int k = 0; k < 2; ++k) {
      ASSERT_LE(bytes[k], page);
      maps[k] = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(maps[k], MAP_FAILED);
      ASSERT_EQ(mprotect(static_cast<char*>(maps[k]) + page, page, PROT_NONE), 0);
      at[k] = static_cast<char*>(maps[k]) + page - bytes[k];
      std::memcpy(at[k], from[k], bytes[k]);
    }
    float reference = 0;
    prism_vec_dot_ptq1_0_q8_0_for(PRISM_ISA_GENERIC)(n, &reference, 0, w.data(), 0, a.data(), 0, 1);
    for (const TernaryDot& d : ternaryDots()) {
      float s = 0;
      d.dot(n, &s, 0, at[0], 0, at[1], 0, 1);
      EXPECT_EQ(s, reference) << d.name << " n=" << n;
    }
    for (void* m : maps) munmap(m, 2 * page);
  }
}

TEST(PrismKernels, GenericAndVectorDotProductsAgreeOnRandomRows) {
  std::mt19937 rng(5);
  for (lm_ggml_type type : {LM_GGML_TYPE_PQ2_0, LM_GGML_TYPE_PTQ1_0}) {
    for (int n : {128, 384, 4096}) {
      for (bool unit : {true, false}) {
        SCOPED_TRACE(std::string(lm_ggml_type_name(type)) + " n=" + std::to_string(n) + (unit ? " unit scales" : ""));
        const auto w = randomWeights(type, 1, n, unit, rng);
        const auto a = randomActivation(n, unit, rng);
        auto forIsa = [&](int isa) {
          return type == LM_GGML_TYPE_PQ2_0 ? prism_vec_dot_pq2_0_q8_0_for(isa) : prism_vec_dot_ptq1_0_q8_0_for(isa);
        };
        float reference = 0;
        forIsa(PRISM_ISA_GENERIC)(n, &reference, 0, w.data(), 0, a.data(), 0, 1);
        for (int isa : availableIsas()) {
          float s = 0;
          forIsa(isa)(n, &s, 0, w.data(), 0, a.data(), 0, 1);
          if (unit)
            EXPECT_EQ(s, reference) << isaName(isa);
          else
            EXPECT_NEAR(s, reference, tolerance(reference)) << isaName(isa);
        }
      }
    }
  }
}

TEST(PrismKernels, TernaryFormFollowsTheProcessor) {
  struct Case {
    const char* vendor;
    int family, model, avx512, form;
  };
  const Case cases[] = {
      {"AuthenticAMD", 0x15, 0x60, 0, PRISM_PTQ1_NARROW},  // split 256-bit work
      {"AuthenticAMD", 0x17, 0x01, 0, PRISM_PTQ1_NARROW},
      {"AuthenticAMD", 0x17, 0x18, 0, PRISM_PTQ1_NARROW},
      {"HygonGenuine", 0x18, 0x00, 0, PRISM_PTQ1_NARROW},
      {"AuthenticAMD", 0x17, 0x31, 0, PRISM_PTQ1_WIDE},  // whole 256-bit units from here on
      {"AuthenticAMD", 0x19, 0x01, 0, PRISM_PTQ1_WIDE},
      {"GenuineIntel", 0x06, 0x55, 0, PRISM_PTQ1_WIDE},
      {"", 0x17, 0x01, 0, PRISM_PTQ1_WIDE},
      {"AuthenticAMD", 0x19, 0x11, 1, PRISM_PTQ1_AVX512},  // byte masks and VNNI
      {"GenuineIntel", 0x06, 0x6A, 1, PRISM_PTQ1_AVX512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prism_ptq1_form_for(c.vendor, c.family, c.model, c.avx512), c.form)
        << c.vendor << " " << c.family << "/" << c.model << " avx512 " << c.avx512;
  EXPECT_EQ(prism_ptq1_form_active() >= 0, prism_isa_supported(PRISM_ISA_AVX2) == 1);
  // the active form is one this processor runs
  if (prism_ptq1_form_active() >= 0) EXPECT_NE(prism_vec_dot_ptq1_0_q8_0_form(prism_ptq1_form_active()), nullptr);
}

// Two rows by two activation rows a call, as a matrix product tiles them: each result is
// the float the single dot product gives, so a product's values do not depend on how its
// rows were split between threads. Every vector form gives the 128-bit form's float, so a
// model decodes to the same tokens whichever form the processor takes.
TEST(PrismKernels, TernaryTwoByTwoEqualsSingleDots) {
  const prism_vec_dot_fn narrow = prism_vec_dot_ptq1_0_q8_0_form(PRISM_PTQ1_NARROW);
  std::mt19937 rng(17);
  for (int n : {128, 384, 1024}) {
    const auto w = randomWeights(LM_GGML_TYPE_PTQ1_0, 2, n, false, rng);
    const auto a0 = randomActivation(n, false, rng), a1 = randomActivation(n, false, rng);
    std::vector<block_q8_0> act(a0);
    act.insert(act.end(), a1.begin(), a1.end());
    const size_t bx = lm_ggml_row_size(LM_GGML_TYPE_PTQ1_0, n), by = a0.size() * sizeof(block_q8_0);
    for (const TernaryDot& d : ternaryDots()) {
      SCOPED_TRACE(d.name + " n=" + std::to_string(n));
      float tile[32];
      std::fill(std::begin(tile), std::end(tile), -99.0f);
      d.dot(n, tile, 16, w.data(), bx, act.data(), by, 2);
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) {
          float single = 0, narrowSingle = 0;
          d.dot(n, &single, 0, w.data() + r * bx, 0, act.data() + c * a0.size(), 0, 1);
          EXPECT_EQ(tile[16 * c + r], single) << "row " << r << ", activation " << c;
          if (narrow && d.name != "generic") {
            narrow(n, &narrowSingle, 0, w.data() + r * bx, 0, act.data() + c * a0.size(), 0, 1);
            EXPECT_EQ(single, narrowSingle) << "row " << r << ", activation " << c;
          }
        }
      EXPECT_EQ(tile[2], -99.0f);
      EXPECT_EQ(tile[18], -99.0f);
    }
  }
}

TEST(PrismKernels, RepackRequiresWholeGroupsOfEightRows) {
  std::mt19937 rng(3);
  const int n = 256;
  const auto twelve = randomWeights(LM_GGML_TYPE_PQ2_0, 12, n, false, rng);
  std::vector<uint8_t> dst(twelve.size(), 0xCD);
  EXPECT_EQ(prism_repack_pq2_0_rows(twelve.data(), dst.data(), 12, n), -1);
  EXPECT_EQ(dst, std::vector<uint8_t>(twelve.size(), 0xCD));

  // through the dependency's repack entry, on a real tensor
  lm_ggml_init_params p{};
  p.mem_size = 4 * 1024 * 1024;
  lm_ggml_context* ctx = lm_ggml_init(p);
  lm_ggml_tensor* t12 = lm_ggml_new_tensor_2d(ctx, LM_GGML_TYPE_PQ2_0, n, 12);
  EXPECT_EQ(lm_ggml_repack_pq2_0_8x8(t12, twelve.data(), twelve.size()), -1);
  const auto eight = randomWeights(LM_GGML_TYPE_PQ2_0, 8, n, false, rng);
  lm_ggml_tensor* t8 = lm_ggml_new_tensor_2d(ctx, LM_GGML_TYPE_PQ2_0, n, 8);
  EXPECT_EQ(lm_ggml_repack_pq2_0_8x8(t8, eight.data(), eight.size()), 0);
  // block b of the group: 8 scales, then byte 64 h + 8 r + t holds in bit pair k the
  // code of weight 32 k + 8 h + t of row r
  const auto* packed = static_cast<const uint8_t*>(t8->data);
  const auto* rows = reinterpret_cast<const block_pq2_0*>(eight.data());
  const int nb = n / 128;
  auto code = [&](int r, int b, int j) { return (rows[r * nb + b].qs[j / 4] >> (2 * (j % 4))) & 3; };
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = packed + 272 * b;
    for (int r = 0; r < 8; ++r) {
      EXPECT_EQ(std::memcmp(blk + 2 * r, &rows[r * nb + b].d, 2), 0) << r;
      for (int j = 0; j < 128; ++j) {
        const int k = j / 32, h = (j % 32) / 8, t = j % 8;
        ASSERT_EQ((blk[16 + 64 * h + 8 * r + t] >> (2 * k)) & 3, code(r, b, j))
            << "b=" << b << " r=" << r << " j=" << j;
      }
    }
  }
  lm_ggml_free(ctx);
}

// The repacked matrix-vector and matrix-matrix kernels of every level against the
// reference dot product, row by row, on random blocks (extreme activations included).
TEST(PrismKernels, RepackedGemvAndGemmMatchTheReferenceDotProduct) {
  std::mt19937 rng(9);
  const int nrows = 16, nact = 5;
  // the last: past the blocks whose activation tables the kernels keep on their stack
  for (int n : {128, 640, 4096, 128 * 257}) {
    for (bool unit : {true, false}) {
      SCOPED_TRACE("n=" + std::to_string(n) + (unit ? " unit scales" : " random scales"));
      const auto w = randomWeights(LM_GGML_TYPE_PQ2_0, nrows, n, unit, rng);
      std::vector<uint8_t> packed(w.size());
      ASSERT_EQ(prism_repack_pq2_0_rows(w.data(), packed.data(), nrows, n), 0);
      std::vector<std::vector<block_q8_0>> acts;
      for (int a = 0; a < nact; ++a) acts.push_back(randomActivation(n, unit, rng));
      // saturating extremes: all −127 and all +127 against codes 3 and 0
      for (block_q8_0& b : acts[1]) std::memset(b.qs, 0x81, sizeof b.qs);
      for (block_q8_0& b : acts[4]) std::memset(b.qs, 0x7F, sizeof b.qs);

      const size_t rowBytes = lm_ggml_row_size(LM_GGML_TYPE_PQ2_0, n);
      std::vector<float> expected(nact * nrows);
      for (int a = 0; a < nact; ++a)
        for (int r = 0; r < nrows; ++r)
          prism_vec_dot_pq2_0_q8_0_for(PRISM_ISA_GENERIC)(n, &expected[a * nrows + r], 0, w.data() + r * rowBytes, 0,
                                                          acts[a].data(), 0, 1);

      const auto interleaved = interleave({acts[0], acts[1], acts[2], acts[3]});
      for (int isa : availableIsas()) {
        SCOPED_TRACE(isaName(isa));
        // as the dependency's chunk does: 4 rows through gemm, the fifth through gemv
        std::vector<float> out(nact * nrows, -7.0f);
        prism_gemm_pq2_0_8x8_q8_0_for(isa)(n, out.data(), nrows, packed.data(), interleaved.data(), 4, nrows);
        prism_gemv_pq2_0_8x8_q8_0_for(isa)(n, out.data() + 4 * nrows, 0, packed.data(), acts[4].data(), 1, nrows);
        for (size_t i = 0; i < out.size(); ++i) {
          if (unit)
            EXPECT_EQ(out[i], expected[i]) << i;
          else
            EXPECT_NEAR(out[i], expected[i], tolerance(expected[i])) << i;
        }
        // as a decode runs it: the tables in uneven shares (three threads, one with none),
        // then the rows in two pieces; the same floats as the one call
        const int nb = n / QK_PQ2_0;
        std::vector<float> scale(4 * nb, -9.0f), offset(nb, -9.0f);
        const int shares[] = {0, nb / 3, nb / 3, nb};
        for (int t = 0; t < 3; ++t)
          prism_pq2_0_q8_0_tables_for(isa)(acts[4].data(), shares[t], shares[t + 1], scale.data(), offset.data());
        std::vector<float> tabled(nrows, -7.0f);
        const size_t groupBytes = 8 * rowBytes;
        prism_gemv_pq2_0_8x8_q8_0_tabled_for(isa)(n, tabled.data(), packed.data(), acts[4].data(), scale.data(),
                                                  offset.data(), 8);
        prism_gemv_pq2_0_8x8_q8_0_tabled_for(isa)(n, tabled.data() + 8, packed.data() + groupBytes, acts[4].data(),
                                                  scale.data(), offset.data(), nrows - 8);
        for (int r = 0; r < nrows; ++r) EXPECT_EQ(tabled[r], out[4 * nrows + r]) << "tabled row " << r;
      }
    }
  }
}

TEST(PrismKernels, GemmWritesNothingForFewerThanFourRows) {
  std::vector<uint8_t> packed(lm_ggml_row_size(LM_GGML_TYPE_PQ2_0, 128) * 8, 0x55);
  std::vector<Q8x4> act(4);
  for (int isa : availableIsas()) {
    std::vector<float> out(32, -7.0f);
    prism_gemm_pq2_0_8x8_q8_0_for(isa)(128, out.data(), 8, packed.data(), act.data(), 3, 8);
    EXPECT_EQ(out, std::vector<float>(32, -7.0f)) << isaName(isa);
  }
}

// The activation quantiser the baseline build runs for every Q8_0 product: byte for
// byte the reference's, halves rounded away from zero included.
TEST(PrismKernels, Q8ActivationsMatchTheReferenceQuantiser) {
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  const int n = 32 * 64;
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  // block 1: exact halves after scaling (amax 127 gives the scale 1)
  for (int e = 0; e < 32; ++e) x[32 + e] = (e % 2 ? -1.0f : 1.0f) * (static_cast<float>(e) + 0.5f);
  x[32] = 127.0f;
  // block 2: values just below a half; block 3: all zero; block 4: tiny values
  for (int e = 0; e < 32; ++e) x[64 + e] = std::nextafter(static_cast<float>(e) + 0.5f, 0.0f);
  x[64] = 127.0f;
  for (int e = 0; e < 32; ++e) x[96 + e] = 0.0f;
  for (int e = 0; e < 32; ++e) x[128 + e] = 1e-30f * static_cast<float>(e - 16);
  std::vector<block_q8_0> expected(n / 32), actual(n / 32);
  quantize_row_q8_0_ref(x.data(), expected.data(), n);
  prism_quantize_row_q8_0(x.data(), actual.data(), n);
  for (int b = 0; b < n / 32; ++b) {
    EXPECT_EQ(actual[b].d, expected[b].d) << b;
    EXPECT_EQ(std::memcmp(actual[b].qs, expected[b].qs, 32), 0) << b;
  }
}

// The CPU back end multiplies prism weights through their type traits: the result
// matches float weights (the dequantised matrix) against the same activations. An even
// number of tokens takes PTQ1_0's two-by-two calls, an odd one its single dot products:
// both give exactly the single dot product's floats.
TEST(PrismKernels, CpuMatrixProductMatchesDequantisedWeights) {
  std::mt19937 rng(21);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  const int n = 256, rows = 12;
  static const auto cpuTraits =
      corvelle::llama_cpu::loadedCpuFunction<decltype(&lm_ggml_get_type_traits_cpu)>("lm_ggml_get_type_traits_cpu");
  for (const auto& [type, tokens] :
       {std::pair{LM_GGML_TYPE_PQ2_0, 3}, std::pair{LM_GGML_TYPE_PTQ1_0, 3}, std::pair{LM_GGML_TYPE_PTQ1_0, 4}}) {
    SCOPED_TRACE(std::string(lm_ggml_type_name(type)) + ", " + std::to_string(tokens) + " tokens");
    lm_ggml_init_params p{};
    p.mem_size = 16 * 1024 * 1024;
    lm_ggml_context* ctx = lm_ggml_init(p);
    lm_ggml_tensor* w = lm_ggml_new_tensor_2d(ctx, type, n, rows);
    lm_ggml_tensor* x = lm_ggml_new_tensor_2d(ctx, LM_GGML_TYPE_F32, n, tokens);
    std::vector<float> wf(n * rows);
    for (float& v : wf) v = dist(rng);
    lm_ggml_quantize_chunk(type, wf.data(), w->data, 0, rows, n, nullptr);
    auto* xf = static_cast<float*>(x->data);
    for (int i = 0; i < n * tokens; ++i) xf[i] = dist(rng);
    lm_ggml_tensor* y = lm_ggml_mul_mat(ctx, w, x);
    lm_ggml_cgraph* gf = lm_ggml_new_graph(ctx);
    lm_ggml_build_forward_expand(gf, y);
    ASSERT_EQ(corvelle::llama_cpu::loadedCpuFunction<decltype(&lm_ggml_graph_compute_with_ctx)>(
                  "lm_ggml_graph_compute_with_ctx")(ctx, gf, 2),
              LM_GGML_STATUS_SUCCESS);

    std::vector<float> deq(n * rows);
    lm_ggml_get_type_traits(type)->to_float(w->data, deq.data(), n * rows);
    for (int t = 0; t < tokens; ++t)
      for (int r = 0; r < rows; ++r) {
        double ref = 0, scale = 0;
        for (int i = 0; i < n; ++i) {
          ref += static_cast<double>(deq[r * n + i]) * xf[t * n + i];
          scale += std::fabs(deq[r * n + i] * xf[t * n + i]);
        }
        // the activations go through Q8_0 (8-bit) on the way
        EXPECT_NEAR(static_cast<const float*>(y->data)[t * rows + r], ref, 0.02 * scale + 1e-3) << t << "," << r;
      }
    if (type == LM_GGML_TYPE_PTQ1_0) {
      std::vector<block_q8_0> act(n / 32);
      for (int t = 0; t < tokens; ++t) {
        cpuTraits(LM_GGML_TYPE_Q8_0)->from_float(xf + t * n, act.data(), n);
        for (int r = 0; r < rows; ++r) {
          float single = 0;
          cpuTraits(type)->vec_dot(n, &single, 0, static_cast<const char*>(w->data) + r * w->nb[1], 0, act.data(), 0,
                                   1);
          EXPECT_EQ(static_cast<const float*>(y->data)[t * rows + r], single) << t << "," << r;
        }
      }
    }
    lm_ggml_free(ctx);
  }
}

// A PQ2_0 decode splits each product among its threads (the activation row's tables by
// blocks, the rows by pieces); the tokens must not depend on how. Width 512 gives 4
// blocks a row: at 5 threads one thread has no block of the tables, and the rows come
// in several pieces a thread.
TEST(PrismKernels, GreedyPq2DecodeGivesTheSameTokensAtEveryThreadCount) {
  corvelle::test::TinyGgufOptions o;
  o.embeddingWidth = 512;
  o.feedForwardWidth = 1024;
  o.heads = 8;
  o.kvHeads = 4;
  o.name = "corvelle-prism-threads";
  const std::string source = corvelle::test::prismScratchPath("threads-f32.gguf");
  const std::string model = corvelle::test::prismScratchPath("threads-pq2_0.gguf");
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(source, o, &error)) << error;
  quarrow::tools::ConvertOptions convert;
  convert.weightType = quarrow::tools::WeightType::PQ2_0;
  ASSERT_TRUE(quarrow::tools::convertGguf(source, model, convert, &error)) << error;

  llama_model_ptr m(llama_model_load_from_file(model.c_str(), llama_model_default_params()));
  ASSERT_TRUE(m);
  const llama_vocab* vocab = llama_model_get_vocab(m.get());
  const std::string prompt = "Once upon a time";
  std::vector<llama_token> tokens(64);
  const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), true, false);
  ASSERT_GT(n, 0);
  tokens.resize(static_cast<size_t>(n));

  auto decode = [&](int threads) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx = 128;
    p.n_batch = 64;
    p.n_threads = threads;
    p.n_threads_batch = threads;
    // on the engine's persistent pool, as a session runs, its threads asleep at the
    // barriers at odd counts and spinning at even ones
    corvelle::engine::ComputePool pool = corvelle::engine::makeComputePool(threads);
    corvelle::engine::setMachineShared(pool.get(), threads % 2 != 0);
    llama_context_ptr ctx(llama_init_from_model(m.get(), p));
    std::vector<llama_token> out;
    if (!ctx) return out;
    if (pool) llama_attach_threadpool(ctx.get(), pool.get(), pool.get());
    std::vector<llama_token> next = tokens;
    const int vocabSize = llama_vocab_n_tokens(vocab);
    for (int step = 0; step < 12; ++step) {
      if (llama_decode(ctx.get(), llama_batch_get_one(next.data(), static_cast<int32_t>(next.size()))) != 0) break;
      const float* logits = llama_get_logits_ith(ctx.get(), -1);
      const llama_token best = static_cast<llama_token>(std::max_element(logits, logits + vocabSize) - logits);
      out.push_back(best);
      next.assign(1, best);
    }
    return out;
  };
  const std::vector<llama_token> one = decode(1);
  ASSERT_EQ(one.size(), 12u);
  // every count up to the CPUs this process may use (at least 5)
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  for (int threads = 2; threads <= std::max(5, usable); ++threads)
    EXPECT_EQ(decode(threads), one) << threads << " threads";
}

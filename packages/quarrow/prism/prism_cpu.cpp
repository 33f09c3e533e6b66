// CPU kernels of the prism types against Q8_0 activations: the dot products used by
// ggml's general matrix multiplication, the 8-row repacked PQ2_0 layout and its
// matrix-vector / matrix-matrix kernels.
//
// The dependency picks its SIMD code at compile time, and the library is built for a
// baseline that every x86-64 machine runs. These kernels instead carry AVX2 and
// AVX-512 VNNI forms next to the portable one and choose at load time, so a baseline
// build still runs the vector code where the CPU has it.
//
// Every form computes the same exact integer sum per 32-weight sub-block; they differ
// only in the order of the float operations that scale those sums.

#include "prism_kernels.h"
#include "prism_trits.h"

#include "ggml-cpu/quants.h"
#include "ggml-cpu/repack.h"
#include "ggml-impl.h"
#include "ggml-quants.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PRISM_HAVE_X86 1
#define PRISM_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace {

inline float fp16(lm_ggml_half h) { return LM_GGML_COMPUTE_FP16_TO_FP32(h); }

inline int pq2Code(const uint8_t* qs, int j) { return (qs[j / 4] >> (2 * (j % 4))) & 3; }

// Σ over 32 weights of (code − 1) · activation, codes of weights 32·l + e.
inline int pq2SubSum(const uint8_t* qs, int l, const int8_t* act) {
  int sum = 0;
  for (int e = 0; e < 32; ++e) sum += (pq2Code(qs, 32 * l + e) - 1) * act[e];
  return sum;
}

// ---------------------------------------------------------------- portable forms

void vecDotPq2Generic(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_pq2_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PQ2_0;
  float sum = 0.0f;
  for (int i = 0; i < nb; ++i) {
    const float dx = fp16(x[i].d);
    float b = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const block_q8_0& yb = y[4 * i + k];
      b = b + fp16(yb.d) * static_cast<float>(pq2SubSum(x[i].qs, k, yb.qs));
    }
    sum = std::fma(dx, b, sum);
  }
  *s = sum;
}

void vecDotPtq1Generic(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_ptq1_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PTQ1_0;
  float sum = 0.0f;
  uint8_t trits[QK_PTQ1_0];
  for (int i = 0; i < nb; ++i) {
    prism::unpackTrits(x[i].qs, x[i].qh, trits);
    float b = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const block_q8_0& yb = y[4 * i + k];
      int isum = 0;
      for (int e = 0; e < 32; ++e) isum += (trits[32 * k + e] - 1) * yb.qs[e];
      b = std::fma(fp16(yb.d), static_cast<float>(isum), b);
    }
    sum = std::fma(fp16(x[i].d), b, sum);
  }
  *s = sum;
}

// Code of weight j (0..127) of row r in an 8-row repacked block: byte 64 h + 8 r + t
// holds weights 32 k + 8 h + t, k = 0..3, in its bit pairs.
inline int pq2x8Code(const block_pq2_0x8& b, int r, int j) {
  const int k = j / 32, h = (j % 32) / 8, t = j % 8;
  return (b.qs[64 * h + 8 * r + t] >> (2 * k)) & 3;
}

inline int pq2x8SubSum(const block_pq2_0x8& b, int r, int l, const int8_t* act) {
  int sum = 0;
  for (int e = 0; e < 32; ++e) sum += (pq2x8Code(b, r, 32 * l + e) - 1) * act[e];
  return sum;
}

void gemvPq2Generic(int n, float* s, const void* vx, const void* vy, int nc) {
  const int nb = n / QK_PQ2_0;
  const auto* y = static_cast<const block_q8_0*>(vy);
  for (int j = 0; j < nc / 8; ++j) {
    const auto* w = static_cast<const block_pq2_0x8*>(vx) + static_cast<size_t>(j) * nb;
    float acc[8] = {};
    for (int k = 0; k < nb; ++k) {
      for (int r = 0; r < 8; ++r) {
        float b = 0.0f;
        for (int l = 0; l < 4; ++l) {
          const block_q8_0& yb = y[4 * k + l];
          b = b + fp16(yb.d) * static_cast<float>(pq2x8SubSum(w[k], r, l, yb.qs));
        }
        acc[r] = std::fma(fp16(w[k].d[r]), b, acc[r]);
      }
    }
    for (int r = 0; r < 8; ++r) s[8 * j + r] = acc[r];
  }
}

// The portable form keeps no tables: it reads the activations as they are.
void tablesPq2Generic(const void*, int, int, float*, float*) {}

void gemvPq2TabledGeneric(int n, float* s, const void* vx, const void* vy, const float*, const float*, int nc) {
  gemvPq2Generic(n, s, vx, vy, nc);
}

void gemmPq2Generic(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
  if (nr < 4 || nc < 8) return;
  const int nb = n / QK_PQ2_0;
  const int nbq = n / QK8_0;
  for (int i = 0; i < nr / 4; ++i) {
    const auto* a = static_cast<const block_q8_0x4*>(vy) + static_cast<size_t>(i) * nbq;
    for (int j = 0; j < nc / 8; ++j) {
      const auto* w = static_cast<const block_pq2_0x8*>(vx) + static_cast<size_t>(j) * nb;
      float acc[4][8] = {};
      for (int k = 0; k < nb; ++k) {
        for (int ar = 0; ar < 4; ++ar) {
          for (int r = 0; r < 8; ++r) {
            float b = 0.0f;
            for (int l = 0; l < 4; ++l) {
              const block_q8_0x4& ab = a[4 * k + l];
              int8_t act[32];
              for (int e = 0; e < 32; ++e) act[e] = ab.qs[(e / 8) * 32 + ar * 8 + e % 8];
              b = b + fp16(ab.d[ar]) * static_cast<float>(pq2x8SubSum(w[k], r, l, act));
            }
            acc[ar][r] = std::fma(fp16(w[k].d[r]), b, acc[ar][r]);
          }
        }
      }
      for (int ar = 0; ar < 4; ++ar)
        for (int r = 0; r < 8; ++r) s[(4 * i + ar) * bs + 8 * j + r] = acc[ar][r];
    }
  }
}

// ---------------------------------------------------------------- AVX2 forms
#if PRISM_HAVE_X86

PRISM_AVX2 inline float hsum8(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

PRISM_AVX2 inline float f16c(lm_ggml_half h) { return _cvtsh_ss(h); }

// The 32 codes of one PQ2_0 sub-block (8 bytes, 4 codes a byte) are laid out by
// bit pair: lane 0 dword p holds the pair p of bytes 0..3, lane 1 that of bytes 4..7.
// pq2Activations puts the matching activations in the same places.
PRISM_AVX2 inline __m256i pq2Codes(const uint8_t* bytes8) {
  int64_t q;
  std::memcpy(&q, bytes8, 8);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,  //
                                          4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi64x(q), spread);
  return _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi8(3));
}

PRISM_AVX2 inline __m256i pq2Activations(__m256i a) {
  const __m256i byPair = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm256_shuffle_epi8(a, byPair);
}

// 16 int16 partial sums of Σ (code − 1) · a for unsigned codes: Σ code·a − Σ a.
PRISM_AVX2 inline __m256i codeDot16(__m256i codes, __m256i act, __m256i actSum16) {
  return _mm256_sub_epi16(_mm256_maddubs_epi16(codes, act), actSum16);
}

// The same as 8 int32 partial sums.
PRISM_AVX2 inline __m256i codeDot(__m256i codes, __m256i act, __m256i actSum16) {
  return _mm256_madd_epi16(codeDot16(codes, act, actSum16), _mm256_set1_epi16(1));
}

PRISM_AVX2 inline __m256i byteSum16(__m256i a) { return _mm256_maddubs_epi16(_mm256_set1_epi8(1), a); }

// Exact per-sub-block totals of one block's four 16-lane int16 partial sums, as
// [S0 S1 S2 S3 | S0 S1 S2 S3] (each lane a share of its sub-block's sum), so that one
// conversion and one multiply-add scale the whole block.
PRISM_AVX2 inline __m256i subBlockSums(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i h = _mm256_hadd_epi16(_mm256_hadd_epi16(p0, p1), _mm256_hadd_epi16(p2, p3));
  return _mm256_madd_epi16(h, _mm256_set1_epi16(1));
}

// dx·dy_k for the four activation blocks of a weight block, in the lanes of subBlockSums.
PRISM_AVX2 inline __m256 blockScales(float dx, const block_q8_0* y) {
  const __m128i h = _mm_setr_epi16(static_cast<short>(y[0].d), static_cast<short>(y[1].d), static_cast<short>(y[2].d),
                                   static_cast<short>(y[3].d), 0, 0, 0, 0);
  const __m128 d = _mm_mul_ps(_mm_cvtph_ps(h), _mm_set1_ps(dx));
  return _mm256_setr_m128(d, d);
}

PRISM_AVX2 void vecDotPq2Avx2(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_pq2_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PQ2_0;
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < nb; ++i) {
    const block_q8_0* yb = y + 4 * i;
    __m256i p[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb[k].qs));
      p[k] = codeDot16(pq2Codes(x[i].qs + 8 * k), pq2Activations(a), byteSum16(a));
    }
    const __m256i sums = subBlockSums(p[0], p[1], p[2], p[3]);
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), blockScales(f16c(x[i].d), yb), acc);
  }
  *s = hsum8(acc);
}

// The PTQ1_0 dot product works in 128-bit vectors, one block at a time: a block's
// 16-weight chunks and its activations' 16-byte halves then meet without moving data
// across lanes, which on cores that split 256-bit operations costs an extra operation
// per activation load.

// Encoded bytes times 3 (mod 256), which brings the next trit to the top: byte
// additions, as AVX2 has no 8-bit multiply and additions issue on every vector port.
PRISM_AVX2 inline __m128i times3(__m128i v) { return _mm_add_epi8(_mm_add_epi8(v, v), v); }

// A byte whose sign is that of t − 1 for the trit t = (m · 3) >> 8 on top of m: m
// less m clamped to 86..170. Unsigned minimum and maximum need no sign flip and, on
// the cores measured, issue on more ports than signed comparisons.
PRISM_AVX2 inline __m128i tritSigns(__m128i m) {
  const __m128i clamped = _mm_min_epu8(_mm_max_epu8(m, _mm_set1_epi8(86)), _mm_set1_epi8(static_cast<char>(170)));
  return _mm_sub_epi8(m, clamped);
}

// The four sub-block totals [S0 S1 S2 S3] of 8-lane int16 partial sums, by unpacking
// and adding, which costs fewer operations than horizontal additions.
PRISM_AVX2 inline __m128i tritSubBlockSums(__m128i q0, __m128i q1, __m128i q2, __m128i q3) {
  const __m128i t01 = _mm_add_epi16(_mm_unpacklo_epi32(q0, q1), _mm_unpackhi_epi32(q0, q1));
  const __m128i t23 = _mm_add_epi16(_mm_unpacklo_epi32(q2, q3), _mm_unpackhi_epi32(q2, q3));
  const __m128i u = _mm_add_epi16(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
  return _mm_madd_epi16(u, _mm_set1_epi16(1));
}

// dx·dy_k of a weight block, k = 0..3. The four halves are packed in a general
// register, leaving the vector ports to the dot product.
PRISM_AVX2 inline __m128 tritBlockScales(const block_ptq1_0* x, const block_q8_0* y) {
  uint64_t dy = 0;
  for (int k = 0; k < 4; ++k) dy |= static_cast<uint64_t>(y[k].d) << (16 * k);
  // an empty statement the compiler cannot see into, so that it does not vectorise the packing
  __asm__("" : "+r"(dy));
  return _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(dy))), _mm_set1_ps(f16c(x->d)));
}

// One block's dot product from its eight 16-weight chunks c (weights 16c..16c+15),
// each a vector of encoded bytes whose top trit is that weight's. Inlined by force: a
// call per block would reload every constant.
__attribute__((always_inline)) PRISM_AVX2 inline __m128 tritChunksDot(const __m128i codes[8], const block_ptq1_0* x,
                                                                      const block_q8_0* y, __m128 acc) {
  const __m128i ones = _mm_set1_epi8(1);
  __m128i q[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    __m128i p[2];
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y[k].qs + 16 * c));
      // Q8_0 values lie in −127..127, so the sign flip never overflows
      p[c] = _mm_maddubs_epi16(ones, _mm_sign_epi8(a, tritSigns(codes[2 * k + c])));
    }
    q[k] = _mm_add_epi16(p[0], p[1]);
  }
  const __m128i sums = tritSubBlockSums(q[0], q[1], q[2], q[3]);
  return _mm_fmadd_ps(_mm_cvtepi32_ps(sums), tritBlockScales(x, y), acc);
}

// A lone block: chunks 0..4 are qs[0..15] at positions 0..4, chunks 5..7 the bytes
// qs[16..23] and qh, gathered into one vector.
__attribute__((always_inline)) PRISM_AVX2 inline __m128 tritBlockDot(const block_ptq1_0* x, const block_q8_0* y,
                                                                     __m128 acc) {
  const __m128i gather = _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs));
  const __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs + 12)), gather);
  const __m128i v3 = times3(v1), v9 = times3(v3), v27 = times3(v9), v81 = times3(v27);
  const __m128i w3 = times3(w1), w9 = times3(w3), w27 = times3(w9), w81 = times3(w27);
  // word n of the upper half: the qh bytes times 3^n, weights 120 + 2n, 121 + 2n
  const __m128i h = _mm_blend_epi16(_mm_blend_epi16(w1, w3, 0x20), _mm_blend_epi16(w9, w27, 0x80), 0xC0);
  const __m128i codes[8] = {
      v1, v3, v9, v27, v81, _mm_unpacklo_epi64(w1, w3), _mm_unpacklo_epi64(w9, w27), _mm_blend_epi32(w81, h, 0xC)};
  return tritChunksDot(codes, x, y, acc);
}

// Two blocks A, B whose last 48 weights share one vector, halving those multiplies:
// qs[16..23] of A then of B, and the qh bytes of A then of B four times each.
__attribute__((always_inline)) PRISM_AVX2 inline void tritPairDot(const block_ptq1_0* x, const block_q8_0* y,
                                                                  __m128& accA, __m128& accB) {
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[0].qs));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[1].qs));
  const __m128i r1 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x[0].qs + 16)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x[1].qs + 16)));
  uint16_t qhA, qhB;
  std::memcpy(&qhA, x[0].qh, sizeof qhA);
  std::memcpy(&qhB, x[1].qh, sizeof qhB);
  const __m128i g1 = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(qhA | static_cast<uint32_t>(qhB) << 16)),
                                      _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3));
  const __m128i a3 = times3(a1), a9 = times3(a3), a27 = times3(a9), a81 = times3(a27);
  const __m128i b3 = times3(b1), b9 = times3(b3), b27 = times3(b9), b81 = times3(b27);
  const __m128i r3 = times3(r1), r9 = times3(r3), r27 = times3(r9), r81 = times3(r27);
  const __m128i g3 = times3(g1), g9 = times3(g3), g27 = times3(g9);
  // words n and 4 + n: the qh bytes of A and of B times 3^n
  const __m128i h = _mm_blend_epi16(_mm_blend_epi16(g1, g3, 0x22), _mm_blend_epi16(g9, g27, 0x88), 0xCC);
  const __m128i codesA[8] = {
      a1, a3, a9, a27, a81, _mm_unpacklo_epi64(r1, r3), _mm_unpacklo_epi64(r9, r27), _mm_unpacklo_epi64(r81, h)};
  const __m128i codesB[8] = {
      b1, b3, b9, b27, b81, _mm_unpackhi_epi64(r1, r3), _mm_unpackhi_epi64(r9, r27), _mm_unpackhi_epi64(r81, h)};
  accA = tritChunksDot(codesA, x, y, accA);
  accB = tritChunksDot(codesB, x + 1, y + 4, accB);
}

PRISM_AVX2 void vecDotPtq1Avx2(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_ptq1_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PTQ1_0;
  // two sums, so that consecutive blocks do not wait on each other's multiply-add
  __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) tritPairDot(x + i, y + 4 * i, acc0, acc1);
  if (i < nb) acc0 = tritBlockDot(x + i, y + 4 * i, acc0);
  __m128 v = _mm_add_ps(acc0, acc1);
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  *s = _mm_cvtss_f32(v);
}

// The wide PTQ1_0 form, for cores that run whole 256-bit operations: one vector per
// 32-weight sub-block, so each activation block is one load and each trit test covers
// twice the weights. Sub-block k holds chunks 2k and 2k + 1 in its two lanes:
//   S0 = [Q | 3Q], S1 = [9Q | 27Q], S2 = [81Q | R, 3R], S3 = [9R, 27R | 81R, H]
// for Q = qs[0..15], R = qs[16..23] and H the qh bytes times 1, 3, 9 and 27.
PRISM_AVX2 inline __m256i times3w(__m256i v) { return _mm256_add_epi8(_mm256_add_epi8(v, v), v); }
// times 9 (mod 256) in three operations: v << 3 within each byte, plus v
PRISM_AVX2 inline __m256i times9w(__m256i v) {
  return _mm256_add_epi8(_mm256_and_si256(_mm256_slli_epi16(v, 3), _mm256_set1_epi8(static_cast<char>(0xF8))), v);
}

PRISM_AVX2 inline __m256i tritSignsWide(__m256i m) {
  const __m256i clamped =
      _mm256_min_epu8(_mm256_max_epu8(m, _mm256_set1_epi8(86)), _mm256_set1_epi8(static_cast<char>(170)));
  return _mm256_sub_epi8(m, clamped);
}

// [Q | 3Q], [9Q | 27Q] and 81Q in the low lane, from qs[0..15].
__attribute__((always_inline)) PRISM_AVX2 inline void tritHeadWide(const block_ptq1_0* x, __m256i& s0, __m256i& s1,
                                                                   __m256i& q81) {
  const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs)));
  s0 = _mm256_blend_epi32(q, times3w(q), 0xF0);
  s1 = times9w(s0);
  q81 = times9w(s1);
}

// The sign vectors of one block's four sub-blocks.
__attribute__((always_inline)) PRISM_AVX2 inline void tritBlockSignsWide(const block_ptq1_0* x, __m256i sg[4]) {
  __m256i s0, s1, q81;
  tritHeadWide(x, s0, s1, q81);
  // bytes 12..27 of the block: qs[12..23], qh, d
  const __m256i tailBytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs + 12)));
  const __m256i spread = _mm256_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11,  //
                                          4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i p1 = _mm256_shuffle_epi8(tailBytes, spread);  // [R R | R qh qh qh qh]
  const __m256i p3 = times3w(p1), p9 = times3w(p3), p27 = times3w(p9), p81 = times3w(p27);
  const __m256i r13 = _mm256_blend_epi32(p1, p3, 0x0C);    // low lane [R, 3R]
  const __m256i r927 = _mm256_blend_epi32(p9, p27, 0x0C);  // low lane [9R, 27R]
  // high lane words 4..7: the qh bytes times 1, 3, 9, 27
  const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(p1, p3, 0x20), _mm256_blend_epi16(p9, p27, 0x80), 0xC0);
  const __m256i s2 = _mm256_permute2x128_si256(q81, r13, 0x20);
  const __m256i s3 = _mm256_blend_epi32(r927, _mm256_blend_epi16(p81, h, 0xF0), 0xF0);
  sg[0] = tritSignsWide(s0);
  sg[1] = tritSignsWide(s1);
  sg[2] = tritSignsWide(s2);
  sg[3] = tritSignsWide(s3);
}

// Two blocks A, B, whose last 48 weights share one run of multiplies: the lanes of
// [R_A qh_A | R_B qh_B] times 1, 3, 9, 27 and 81 give both blocks' S2 and S3 halves.
__attribute__((always_inline)) PRISM_AVX2 inline void tritPairSignsWide(const block_ptq1_0* x, __m256i a[4],
                                                                        __m256i b[4]) {
  __m256i a0, a1, a81, b0, b1, b81;
  tritHeadWide(x, a0, a1, a81);
  tritHeadWide(x + 1, b0, b1, b81);
  // bytes 12..27 of each block: qs[12..23], qh, d
  const __m256i tails = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(x[1].qs + 12),
                                            reinterpret_cast<const __m128i*>(x[0].qs + 12));
  const __m256i spread = _mm256_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13,  //
                                          4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i p1 = _mm256_shuffle_epi8(tails, spread);  // [R qh qh qh qh] in each lane
  const __m256i p3 = times3w(p1), p9 = times3w(p3), p27 = times3w(p9), p81 = times3w(p27);
  const __m256i r13 = _mm256_unpacklo_epi64(p1, p3);    // [R, 3R] in each lane
  const __m256i r927 = _mm256_unpacklo_epi64(p9, p27);  // [9R, 27R]
  const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(p1, p3, 0x20), _mm256_blend_epi16(p9, p27, 0x80), 0xC0);
  const __m256i r81h = _mm256_blend_epi32(p81, h, 0xCC);  // [81R, qh times 1, 3, 9, 27]
  a[0] = tritSignsWide(a0);
  a[1] = tritSignsWide(a1);
  a[2] = tritSignsWide(_mm256_permute2x128_si256(a81, r13, 0x20));
  a[3] = tritSignsWide(_mm256_permute2x128_si256(r927, r81h, 0x20));
  b[0] = tritSignsWide(b0);
  b[1] = tritSignsWide(b1);
  b[2] = tritSignsWide(_mm256_blend_epi32(b81, r13, 0xF0));
  b[3] = tritSignsWide(_mm256_permute2x128_si256(r927, r81h, 0x31));
}

// [S0 S1 S2 S3 | S0 S1 S2 S3] (each lane a chunk's share) of four 16-lane int16 partial
// sums, by unpacking and adding.
PRISM_AVX2 inline __m256i tritSubBlockSumsWide(__m256i q0, __m256i q1, __m256i q2, __m256i q3) {
  const __m256i t01 = _mm256_add_epi16(_mm256_unpacklo_epi32(q0, q1), _mm256_unpackhi_epi32(q0, q1));
  const __m256i t23 = _mm256_add_epi16(_mm256_unpacklo_epi32(q2, q3), _mm256_unpackhi_epi32(q2, q3));
  const __m256i u = _mm256_add_epi16(_mm256_unpacklo_epi64(t01, t23), _mm256_unpackhi_epi64(t01, t23));
  return _mm256_madd_epi16(u, _mm256_set1_epi16(1));
}

// dy_k of four activation blocks, packed in a general register as tritBlockScales does.
PRISM_AVX2 inline __m128 activationScales(const block_q8_0* y) {
  uint64_t dy = 0;
  for (int k = 0; k < 4; ++k) dy |= static_cast<uint64_t>(y[k].d) << (16 * k);
  __asm__("" : "+r"(dy));
  return _mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(dy)));
}

// One block against one activation row, from its sign vectors; dy from activationScales.
// The lanes' shares are joined as integers, and the float steps from there on are those
// of the 128-bit form, so both forms give the same float for any row: a model decodes to
// the same tokens on every processor.
__attribute__((always_inline)) PRISM_AVX2 inline __m128 tritDotWide(const __m256i sg[4], float dx, __m128 dy,
                                                                    const block_q8_0* y, __m128 acc) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i p[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[k].qs));
    // Q8_0 values lie in −127..127, so the sign flip never overflows
    p[k] = _mm256_maddubs_epi16(ones, _mm256_sign_epi8(a, sg[k]));
  }
  const __m256i lanes = tritSubBlockSumsWide(p[0], p[1], p[2], p[3]);
  const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  return _mm_fmadd_ps(_mm_cvtepi32_ps(sums), _mm_mul_ps(dy, _mm_set1_ps(dx)), acc);
}

// The two sums' total as vecDotPtq1Avx2 adds it up.
PRISM_AVX2 inline float tritTotal(__m128 acc0, __m128 acc1) {
  __m128 v = _mm_add_ps(acc0, acc1);
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  return _mm_cvtss_f32(v);
}

PRISM_AVX2 void vecDotPtq1Wide(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_ptq1_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PTQ1_0;
  // a pair's first block into one sum, its second into the other, as the 128-bit form does
  __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) {
    __m256i a[4], b[4];
    tritPairSignsWide(x + i, a, b);
    acc0 = tritDotWide(a, f16c(x[i].d), activationScales(y + 4 * i), y + 4 * i, acc0);
    acc1 = tritDotWide(b, f16c(x[i + 1].d), activationScales(y + 4 * i + 4), y + 4 * i + 4, acc1);
  }
  if (i < nb) {
    __m256i sg[4];
    tritBlockSignsWide(x + i, sg);
    acc0 = tritDotWide(sg, f16c(x[i].d), activationScales(y + 4 * i), y + 4 * i, acc0);
  }
  *s = tritTotal(acc0, acc1);
}

// Two rows by two activation rows: each block's signs are worked out once for both
// activation rows. Every result takes the steps of vecDotPtq1Wide in the same order, so
// it is the same float whichever way a matrix product's rows are tiled.
PRISM_AVX2 void vecDotPtq1Wide2x2(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by) {
  const int nb = n / QK_PTQ1_0;
  const block_ptq1_0* x[2] = {static_cast<const block_ptq1_0*>(vx),
                              reinterpret_cast<const block_ptq1_0*>(static_cast<const char*>(vx) + bx)};
  const block_q8_0* y[2] = {static_cast<const block_q8_0*>(vy),
                            reinterpret_cast<const block_q8_0*>(static_cast<const char*>(vy) + by)};
  // acc[r][c][h]: weight row r, activation row c, the sum of a pair's block h
  __m128 acc[2][2][2];
  for (auto& row : acc)
    for (auto& col : row) col[0] = col[1] = _mm_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) {
    const __m128 dy0 = activationScales(y[0] + 4 * i), dy1 = activationScales(y[1] + 4 * i);
    const __m128 ey0 = activationScales(y[0] + 4 * i + 4), ey1 = activationScales(y[1] + 4 * i + 4);
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
      __m256i a[4], b[4];
      tritPairSignsWide(x[r] + i, a, b);
      const float da = f16c(x[r][i].d), db = f16c(x[r][i + 1].d);
      acc[r][0][0] = tritDotWide(a, da, dy0, y[0] + 4 * i, acc[r][0][0]);
      acc[r][1][0] = tritDotWide(a, da, dy1, y[1] + 4 * i, acc[r][1][0]);
      acc[r][0][1] = tritDotWide(b, db, ey0, y[0] + 4 * i + 4, acc[r][0][1]);
      acc[r][1][1] = tritDotWide(b, db, ey1, y[1] + 4 * i + 4, acc[r][1][1]);
    }
  }
  if (i < nb) {
    const __m128 dy0 = activationScales(y[0] + 4 * i), dy1 = activationScales(y[1] + 4 * i);
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
      __m256i sg[4];
      tritBlockSignsWide(x[r] + i, sg);
      const float dx = f16c(x[r][i].d);
      acc[r][0][0] = tritDotWide(sg, dx, dy0, y[0] + 4 * i, acc[r][0][0]);
      acc[r][1][0] = tritDotWide(sg, dx, dy1, y[1] + 4 * i, acc[r][1][0]);
    }
  }
  // s[c · bs + r]: weight row r against activation row c
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) s[c * bs + r] = tritTotal(acc[r][c][0], acc[r][c][1]);
}

// ---------------------------------------------------------------- PTQ1_0, AVX-512 form
//
// The wide form's layout, with AVX-512's byte masks and 8-bit dot product (256-bit
// vectors: on the cores measured a 512-bit operation costs two 256-bit ones, so width
// buys nothing, while the masks and vpdpbusd save operations). Two unsigned comparisons
// give the weights whose trit is 2 and those whose trit is 0; a masked load and a masked
// subtraction turn the activations into +a, −a or 0 by them, and one vpdpbusd sums those
// four to a 32-bit lane. That replaces the sign vector, the sign flip and the 16-bit
// stage. The float steps are those of the other forms, so it gives the same float.
#define PRISM_TRIT512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,gfni,avx2,fma,f16c")))

// v times 9 (mod 256): v plus v shifted left by 3 within each byte, the shift one affine
// operation over GF(2).
PRISM_TRIT512 inline __m256i times9g(__m256i v) {
  return _mm256_add_epi8(_mm256_gf2p8affine_epi64_epi8(v, _mm256_set1_epi64x(0x0000000102040810LL), 0), v);
}

// [Q | 3Q], [9Q | 27Q] and 81Q in the low lane, from qs[0..15].
__attribute__((always_inline)) PRISM_TRIT512 inline void tritHead512(const block_ptq1_0* x, __m256i& s0, __m256i& s1,
                                                                     __m256i& q81) {
  const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs)));
  s0 = _mm256_mask_add_epi8(q, 0xFFFF0000u, _mm256_add_epi8(q, q), q);
  s1 = times9g(s0);
  q81 = times9g(s1);
}

// The encoded bytes of one block's four sub-blocks, each byte times the power of 3 that
// brings its weight's trit to the top (the layout of tritBlockSignsWide).
__attribute__((always_inline)) PRISM_TRIT512 inline void tritBlockCodes512(const block_ptq1_0* x, __m256i m[4]) {
  __m256i s0, s1, q81;
  tritHead512(x, s0, s1, q81);
  const __m256i tailBytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x->qs + 12)));
  const __m256i spread = _mm256_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11,  //
                                          4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i p1 = _mm256_shuffle_epi8(tailBytes, spread);  // [R R | R qh qh qh qh]
  const __m256i p3 = times3w(p1), p9 = times9g(p1), p27 = times9g(p3), p81 = times9g(p9);
  const __m256i r13 = _mm256_blend_epi32(p1, p3, 0x0C);
  const __m256i r927 = _mm256_blend_epi32(p9, p27, 0x0C);
  const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(p1, p3, 0x20), _mm256_blend_epi16(p9, p27, 0x80), 0xC0);
  m[0] = s0;
  m[1] = s1;
  m[2] = _mm256_permute2x128_si256(q81, r13, 0x20);
  m[3] = _mm256_blend_epi32(r927, _mm256_blend_epi16(p81, h, 0xF0), 0xF0);
}

// The same for two blocks, whose last 48 weights share one run of multiplies (the layout
// of tritPairSignsWide).
__attribute__((always_inline)) PRISM_TRIT512 inline void tritPairCodes512(const block_ptq1_0* x, __m256i a[4],
                                                                          __m256i b[4]) {
  __m256i a81, b81;
  tritHead512(x, a[0], a[1], a81);
  tritHead512(x + 1, b[0], b[1], b81);
  const __m256i tails = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(x[1].qs + 12),
                                            reinterpret_cast<const __m128i*>(x[0].qs + 12));
  const __m256i spread = _mm256_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13,  //
                                          4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i p1 = _mm256_shuffle_epi8(tails, spread);
  const __m256i p3 = times3w(p1), p9 = times9g(p1), p27 = times9g(p3), p81 = times9g(p9);
  const __m256i r13 = _mm256_unpacklo_epi64(p1, p3);
  const __m256i r927 = _mm256_unpacklo_epi64(p9, p27);
  const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(p1, p3, 0x20), _mm256_blend_epi16(p9, p27, 0x80), 0xC0);
  const __m256i r81h = _mm256_blend_epi32(p81, h, 0xCC);
  a[2] = _mm256_permute2x128_si256(a81, r13, 0x20);
  a[3] = _mm256_permute2x128_si256(r927, r81h, 0x20);
  b[2] = _mm256_blend_epi32(b81, r13, 0xF0);
  b[3] = _mm256_permute2x128_si256(r927, r81h, 0x31);
}

// Which weights of a sub-block have trit 2 and which trit 0: t = (m · 3) >> 8 is 2 for
// m ≥ 171 and 0 for m ≤ 85.
struct TritMask {
  __mmask32 two, zero;
};

PRISM_TRIT512 inline TritMask tritMask(__m256i m) {
  return {_mm256_cmpgt_epu8_mask(m, _mm256_set1_epi8(static_cast<char>(170))),
          _mm256_cmplt_epu8_mask(m, _mm256_set1_epi8(86))};
}

// Eight 32-bit shares of Σ (t − 1) · a over one sub-block. Q8_0 values lie in −127..127,
// so the negation never overflows.
PRISM_TRIT512 inline __m256i tritApply(TritMask k, const int8_t* act) {
  const __m256i plus = _mm256_maskz_loadu_epi8(k.two, act);
  const __m256i v = _mm256_mask_sub_epi8(plus, k.zero, _mm256_setzero_si256(),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act)));
  return _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1), v);
}

// [S0 S1 S2 S3 | S0 S1 S2 S3] (each lane a share) of four sub-blocks' 32-bit shares.
PRISM_TRIT512 inline __m256i tritLaneSums(const __m256i p[4]) {
  const __m256i t01 = _mm256_add_epi32(_mm256_unpacklo_epi32(p[0], p[1]), _mm256_unpackhi_epi32(p[0], p[1]));
  const __m256i t23 = _mm256_add_epi32(_mm256_unpacklo_epi32(p[2], p[3]), _mm256_unpackhi_epi32(p[2], p[3]));
  return _mm256_add_epi32(_mm256_unpacklo_epi64(t01, t23), _mm256_unpackhi_epi64(t01, t23));
}

// [S of block A | S of block B], the exact sub-block sums of a pair.
PRISM_TRIT512 inline __m256i tritPairSums(__m256i laneA, __m256i laneB) {
  return _mm256_add_epi32(_mm256_permute2x128_si256(laneA, laneB, 0x20), _mm256_permute2x128_si256(laneA, laneB, 0x31));
}

PRISM_TRIT512 inline __m128i tritBlockSums(__m256i lanes) {
  return _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
}

// Four fp16 values from a general register, as the other forms pack them.
PRISM_TRIT512 inline uint64_t halves4(const block_q8_0* y) {
  uint64_t h = 0;
  for (int k = 0; k < 4; ++k) h |= static_cast<uint64_t>(y[k].d) << (16 * k);
  return h;
}

// [dy of blocks 4i..4i+3 | of 4i+4..4i+7] and [dx_A four times | dx_B four times].
PRISM_TRIT512 inline __m256 pairActivationScales(const block_q8_0* y) {
  uint64_t lo = halves4(y), hi = halves4(y + 4);
  __asm__("" : "+r"(lo), "+r"(hi));
  return _mm256_cvtph_ps(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}

PRISM_TRIT512 inline __m256 pairWeightScales(const block_ptq1_0* x) {
  const __m128i a = _mm_set1_epi16(static_cast<short>(x[0].d)), b = _mm_set1_epi16(static_cast<short>(x[1].d));
  return _mm256_cvtph_ps(_mm_unpacklo_epi64(a, b));
}

// acc holds the other forms' two sums side by side: a pair's first block's in the low
// lane, its second's in the high one.
PRISM_TRIT512 inline float tritTotal512(__m256 acc) {
  return tritTotal(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
}

PRISM_TRIT512 inline __m256 tritLoneFma(__m128i sums, float dx, const block_q8_0* y, __m256 acc) {
  const __m128 lo = _mm_fmadd_ps(_mm_cvtepi32_ps(sums), _mm_mul_ps(activationScales(y), _mm_set1_ps(dx)),
                                 _mm256_castps256_ps128(acc));
  return _mm256_insertf128_ps(acc, lo, 0);
}

PRISM_TRIT512 void vecDotPtq1Vnni(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_ptq1_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PTQ1_0;
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) {
    const block_q8_0* yb = y + 4 * i;
    __m256i a[4], b[4], pa[4], pb[4];
    tritPairCodes512(x + i, a, b);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      pa[k] = tritApply(tritMask(a[k]), yb[k].qs);
      pb[k] = tritApply(tritMask(b[k]), yb[4 + k].qs);
    }
    const __m256i sums = tritPairSums(tritLaneSums(pa), tritLaneSums(pb));
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_mul_ps(pairActivationScales(yb), pairWeightScales(x + i)),
                          acc);
  }
  if (i < nb) {
    __m256i m[4], p[4];
    tritBlockCodes512(x + i, m);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) p[k] = tritApply(tritMask(m[k]), y[4 * i + k].qs);
    acc = tritLoneFma(tritBlockSums(tritLaneSums(p)), f16c(x[i].d), y + 4 * i, acc);
  }
  *s = tritTotal512(acc);
}

// Two rows by two activation rows: each sub-block's masks serve both activation rows.
PRISM_TRIT512 void vecDotPtq1Vnni2x2(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by) {
  const int nb = n / QK_PTQ1_0;
  const block_ptq1_0* x[2] = {static_cast<const block_ptq1_0*>(vx),
                              reinterpret_cast<const block_ptq1_0*>(static_cast<const char*>(vx) + bx)};
  const block_q8_0* y[2] = {static_cast<const block_q8_0*>(vy),
                            reinterpret_cast<const block_q8_0*>(static_cast<const char*>(vy) + by)};
  __m256 acc[2][2];  // weight row r, activation row c
  for (auto& row : acc) row[0] = row[1] = _mm256_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) {
    const __m256 dy[2] = {pairActivationScales(y[0] + 4 * i), pairActivationScales(y[1] + 4 * i)};
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
      __m256i a[4], b[4], pa[2][4], pb[2][4];
      tritPairCodes512(x[r] + i, a, b);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const TritMask ka = tritMask(a[k]), kb = tritMask(b[k]);
        for (int c = 0; c < 2; ++c) {
          pa[c][k] = tritApply(ka, y[c][4 * i + k].qs);
          pb[c][k] = tritApply(kb, y[c][4 * i + 4 + k].qs);
        }
      }
      const __m256 dx = pairWeightScales(x[r] + i);
      for (int c = 0; c < 2; ++c) {
        const __m256i sums = tritPairSums(tritLaneSums(pa[c]), tritLaneSums(pb[c]));
        acc[r][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_mul_ps(dy[c], dx), acc[r][c]);
      }
    }
  }
  if (i < nb) {
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
      __m256i m[4], p[2][4];
      tritBlockCodes512(x[r] + i, m);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const TritMask km = tritMask(m[k]);
        for (int c = 0; c < 2; ++c) p[c][k] = tritApply(km, y[c][4 * i + k].qs);
      }
      const float dx = f16c(x[r][i].d);
      for (int c = 0; c < 2; ++c)
        acc[r][c] = tritLoneFma(tritBlockSums(tritLaneSums(p[c])), dx, y[c] + 4 * i, acc[r][c]);
    }
  }
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) s[c * bs + r] = tritTotal512(acc[r][c]);
}

// ---------------------------------------------------------------- repacked PQ2_0, vector forms
//
// In the 8-row layout a 64-byte run holds, for one 8-weight group h, 8 bytes of each
// of the 8 rows, and bit pair k of byte t is weight 32 k + 8 h + t. Masking bit pair
// k gives the codes of sub-block k for 8 rows at once, against one broadcast of 8
// activation bytes; the sums land in two 32-bit lanes per row (bytes 0..3 and 4..7).
// The codes' offset of 1 becomes −Σ activations, a per-activation-block constant that
// is worked out once per call and split evenly over a row's two lanes.

// Σ of the 32 activation bytes of one block, row ar's of an interleaved one. psadbw
// sums unsigned bytes: the values go in biased by 128.
template <typename Act>
PRISM_AVX2 inline int activationSum(const Act& blk, int ar) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  if constexpr (sizeof(Act) == sizeof(block_q8_0)) {
    const __m256i s = _mm256_sad_epu8(
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qs)), bias), _mm256_setzero_si256());
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return static_cast<int>(_mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h)))) - 32 * 128;
  } else {
    // qword a of each 32-byte run is row a's 8 bytes of that run
    __m256i s = _mm256_setzero_si256();
    for (int h = 0; h < 4; ++h) {
      const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.qs + 32 * h));
      s = _mm256_add_epi64(s, _mm256_sad_epu8(_mm256_xor_si256(run, bias), _mm256_setzero_si256()));
    }
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    return static_cast<int>(lanes[ar]) - 32 * 128;
  }
}

// Per 128-weight block b of one activation row: scale[4 b + k] = dy_k · step_k and
// offset[b] = −½ Σ_k dy_k Σ_e a_e. step_k undoes where the kernel leaves bit pair k:
// 4^−j for codes that sit at bit pair j (kInPlace, kAvx2Steps). A decode works them out
// once a product (its threads sharing the blocks) and every piece reads them; a single
// call works them out itself. Vector sums and F16C rather than the baseline flags'.
constexpr float kInPlace[4] = {1.0f, 1.0f / 4, 1.0f / 16, 1.0f / 64};
constexpr float kAvx2Steps[4] = {1.0f, 1.0f / 4, 1.0f, 1.0f / 4};

template <typename Act>
__attribute__((always_inline)) PRISM_AVX2 inline void activationTables(const Act* act, int ar, int nb,
                                                                       const float* step, float* scale, float* offset) {
  constexpr bool kInterleaved = sizeof(Act) != sizeof(block_q8_0);
  for (int b = 0; b < nb; ++b) {
    float total = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const Act& blk = act[4 * b + k];
      float dy;
      if constexpr (kInterleaved)
        dy = f16c(blk.d[ar]);
      else
        dy = f16c(blk.d);
      scale[4 * b + k] = dy * step[k];
      total += dy * static_cast<float>(activationSum(blk, ar));
    }
    offset[b] = -0.5f * total;
  }
}

// Room for the tables of rows up to this many blocks on the stack; longer rows use the heap.
constexpr int kTableBlocks = 256;

struct Tables {
  alignas(64) float scaleBuf[4 * 4 * kTableBlocks];
  alignas(64) float offsetBuf[4 * kTableBlocks];
  std::vector<float> heap;
  float* scale[4];
  float* offset[4];
  Tables(int nb, int rows) {
    float* sc = scaleBuf;
    float* of = offsetBuf;
    if (nb > kTableBlocks) {
      heap.resize(static_cast<size_t>(5 * rows * nb));
      sc = heap.data();
      of = heap.data() + 4 * rows * nb;
    }
    for (int r = 0; r < 4; ++r) {
      scale[r] = sc + 4 * (r < rows ? r : 0) * nb;
      offset[r] = of + (r < rows ? r : 0) * nb;
    }
  }
};

#define PRISM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

template <typename Act>
inline const int8_t* actBytes(const Act* act, int blk, int ar, int h) {
  if constexpr (sizeof(Act) == sizeof(block_q8_0))
    return act[blk].qs + 8 * h;
  else
    return act[blk].qs + 32 * h + 8 * ar;
}

PRISM_AVX2 inline __m256i broadcast8(const int8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return _mm256_set1_epi64x(v);
}

// A matrix-vector call reads one piece of a matrix, and the decode hands each thread
// several pieces a matrix, each from a new place: the memory's latency at every start
// and the prefetcher's slow pick-up of each new stream cost about a tenth of a token's
// time. The first bytes of a piece are requested before the activation tables are
// worked out, and every block asks for the one this far ahead, never past the piece.
constexpr uintptr_t kPrefetchAhead = 8192;

// Addresses as integers: the one ahead may lie past the end of the weights. end 0: none.
inline void prefetchAhead(const block_pq2_0x8* blk, uintptr_t end) {
  const uintptr_t ahead = reinterpret_cast<uintptr_t>(blk) + kPrefetchAhead;
  if (ahead >= end) return;
  // 272 bytes from anywhere in a line lie within five lines
  for (uintptr_t line = 0; line < 5; ++line)
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * line), _MM_HINT_T0);
}

inline void prefetchHead(const void* start, uintptr_t end) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(start);
  for (uintptr_t p = first; p < end && p < first + kPrefetchAhead; p += 64)
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

// 8 rows of one group against one activation row over nb blocks, AVX2. maddubs
// saturates past 127 · 3 · 2 per pair with every code left in place, so bit pairs 0
// and 1 are masked in place and 2 and 3 shifted down to them: codes 0..3 or 0..12,
// four runs of which still fit 16 bits. On cores that split 256-bit operations in
// two the arithmetic is what limits the speed, so both halves of the group (rows 0..3
// and 4..7) share each broadcast of activations, and their sums are joined before
// they are scaled.
template <typename Act>
PRISM_AVX2 inline __m256 groupAvx2(const block_pq2_0x8* w, int nb, const Act* act, int ar, const float* scale,
                                   const float* offset, uintptr_t prefetchEnd) {
  const __m256i m = _mm256_set1_epi8(3);
  const __m256i m2 = _mm256_set1_epi8(12);
  const __m256i ones16 = _mm256_set1_epi16(1);
  // the row scales in the order the joined sums come in: 0 1 4 5 2 3 6 7
  const __m128i scaleOrder = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  __m256 acc = _mm256_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    prefetchAhead(w + b, prefetchEnd);
    // sub-blocks 0, 1 then 2, 3: few enough sums at a time to stay in registers
    __m256i rows[4];
#pragma GCC unroll 2
    for (int kp = 0; kp < 2; ++kp) {
      __m256i p[2][2];
#pragma GCC unroll 4
      for (int h = 0; h < 4; ++h) {
        const __m256i y0 = broadcast8(actBytes(act, 4 * b + 2 * kp, ar, h));
        const __m256i y1 = broadcast8(actBytes(act, 4 * b + 2 * kp + 1, ar, h));
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
          __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs + 64 * h + 32 * half));
          if (kp == 1) q = _mm256_srli_epi16(q, 4);
          const __m256i d0 = _mm256_maddubs_epi16(_mm256_and_si256(q, m), y0);
          const __m256i d1 = _mm256_maddubs_epi16(_mm256_and_si256(q, m2), y1);
          p[half][0] = h == 0 ? d0 : _mm256_add_epi16(p[half][0], d0);
          p[half][1] = h == 0 ? d1 : _mm256_add_epi16(p[half][1], d1);
        }
      }
      // the pair sums of both halves joined in 16 bits (at most 2 · 4 · 2 · 12 · 128) before
      // one widening multiply: the multiplies share one pipe with the byte dots
      for (int j = 0; j < 2; ++j) rows[2 * kp + j] = _mm256_madd_epi16(_mm256_hadd_epi16(p[0][j], p[1][j]), ones16);
    }
    // the offset is one row's: here each lane holds a whole row
    __m256 t = _mm256_set1_ps(2.0f * offset[b]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(rows[k]), _mm256_set1_ps(scale[4 * b + k]), t);
    const __m256 dx =
        _mm256_cvtph_ps(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].d)), scaleOrder));
    acc = _mm256_fmadd_ps(t, dx, acc);
  }
  return _mm256_permutevar8x32_ps(acc, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// GCC 12 takes the undefined upper halves inside its AVX-512 cast intrinsics for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with 512-bit VNNI: one register covers the 8 rows of a group h, and the
// codes stay in place (bit pair k masked, so scaled by 4^k, undone in the scale).
template <typename Act>
PRISM_AVX512 inline __m256 groupAvx512(const block_pq2_0x8* w, int nb, const Act* act, int ar, const float* scale,
                                       const float* offset, uintptr_t prefetchEnd) {
  const __m512i m[4] = {_mm512_set1_epi8(0x03), _mm512_set1_epi8(0x0C), _mm512_set1_epi8(0x30),
                        _mm512_set1_epi8(static_cast<char>(0xC0))};
  const __m512i dupIdx = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  __m512 acc = _mm512_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    prefetchAhead(w + b, prefetchEnd);
    __m512i sk[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const __m512i q = _mm512_loadu_si512(w[b].qs + 64 * h);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        int64_t a;
        std::memcpy(&a, actBytes(act, 4 * b + k, ar, h), 8);
        sk[k] = _mm512_dpbusd_epi32(sk[k], _mm512_and_si512(q, m[k]), _mm512_set1_epi64(a));
      }
    }
    __m512 t = _mm512_set1_ps(offset[b]);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) t = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sk[k]), _mm512_set1_ps(scale[4 * b + k]), t);
    const __m512 dx = _mm512_permutexvar_ps(
        dupIdx, _mm512_castps256_ps512(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].d)))));
    acc = _mm512_fmadd_ps(t, dx, acc);
  }
  const __m512 sum = _mm512_add_ps(acc, _mm512_permute_ps(acc, 0xB1));  // each lane pair: its row's total
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
  return _mm512_castps512_ps256(_mm512_permutexvar_ps(evens, sum));
}

// The matrix-vector and matrix-matrix forms around a group kernel, stamped out per
// instruction set (a target attribute cannot depend on a template argument). TABLES
// and GEMVT split GEMV in two: a decode works the tables of its one activation row out
// once, each thread its share of the blocks, and every piece of the matrix reads them.
#define PRISM_GEMX(ATTR, GEMV, GEMM, TABLES, GEMVT, GROUP, STEPS)                                                     \
  ATTR void TABLES(const void* vy, int b0, int b1, float* scale, float* offset) {                                     \
    activationTables(static_cast<const block_q8_0*>(vy) + 4 * b0, 0, b1 - b0, STEPS, scale + 4 * b0, offset + b0);    \
  }                                                                                                                   \
  ATTR void GEMVT(int n, float* s, const void* vx, const void* vy, const float* scale, const float* offset, int nc) { \
    const int nb = n / QK_PQ2_0;                                                                                      \
    const auto* y = static_cast<const block_q8_0*>(vy);                                                               \
    const auto* w = static_cast<const block_pq2_0x8*>(vx);                                                            \
    const uintptr_t end = reinterpret_cast<uintptr_t>(vx) + static_cast<size_t>(nc / 8) * nb * sizeof *w;             \
    prefetchHead(w, end);                                                                                             \
    for (int j = 0; j < nc / 8; ++j)                                                                                  \
      _mm256_storeu_ps(s + 8 * j, GROUP(w + static_cast<size_t>(j) * nb, nb, y, 0, scale, offset, end));              \
  }                                                                                                                   \
  ATTR void GEMV(int n, float* s, const void* vx, const void* vy, int nc) {                                           \
    const int nb = n / QK_PQ2_0;                                                                                      \
    Tables tab(nb, 1);                                                                                                \
    TABLES(vy, 0, nb, tab.scale[0], tab.offset[0]);                                                                   \
    GEMVT(n, s, vx, vy, tab.scale[0], tab.offset[0], nc);                                                             \
  }                                                                                                                   \
  ATTR void GEMM(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {                        \
    if (nr < 4 || nc < 8) return;                                                                                     \
    const int nb = n / QK_PQ2_0;                                                                                      \
    const int nbq = n / QK8_0;                                                                                        \
    Tables tab(nb, 4);                                                                                                \
    const auto* w = static_cast<const block_pq2_0x8*>(vx);                                                            \
    for (int i = 0; i < nr / 4; ++i) {                                                                                \
      const auto* a = static_cast<const block_q8_0x4*>(vy) + static_cast<size_t>(i) * nbq;                            \
      for (int ar = 0; ar < 4; ++ar) activationTables(a, ar, nb, STEPS, tab.scale[ar], tab.offset[ar]);               \
      /* a group's weights stay in the first-level cache across the four activation rows */                           \
      for (int j = 0; j < nc / 8; ++j)                                                                                \
        for (int ar = 0; ar < 4; ++ar)                                                                                \
          _mm256_storeu_ps(s + (4 * i + ar) * bs + 8 * j,                                                             \
                           GROUP(w + static_cast<size_t>(j) * nb, nb, a, ar, tab.scale[ar], tab.offset[ar], 0));      \
    }                                                                                                                 \
  }

PRISM_GEMX(PRISM_AVX2, gemvPq2Avx2, gemmPq2Avx2, tablesPq2Avx2, gemvPq2TabledAvx2, groupAvx2, kAvx2Steps)
PRISM_GEMX(PRISM_AVX512, gemvPq2Avx512, gemmPq2Avx512, tablesPq2Avx512, gemvPq2TabledAvx512, groupAvx512, kInPlace)
#undef PRISM_GEMX
#pragma GCC diagnostic pop

// Q8_0 activations with the reference's exact results: roundf (half away from zero)
// is trunc(v + copysign(0.49999997, v)) for |v| <= 127, and the scale goes through the
// same float division and round-to-nearest-even fp16 conversion.
PRISM_AVX2 void quantizeQ8Avx2(const float* x, block_q8_0* y, int64_t k) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 justBelowHalf = _mm256_set1_ps(0.49999997f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t i = 0; i < k / QK8_0; ++i) {
    const float* xb = x + i * QK8_0;
    __m256 v[4];
    for (int c = 0; c < 4; ++c) v[c] = _mm256_loadu_ps(xb + 8 * c);
    __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v[0]), _mm256_andnot_ps(sign, v[1])),
                             _mm256_max_ps(_mm256_andnot_ps(sign, v[2]), _mm256_andnot_ps(sign, v[3])));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = static_cast<lm_ggml_half>(_cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT));
    const __m256 mul = _mm256_set1_ps(id);
    __m256i q[4];
    for (int c = 0; c < 4; ++c) {
      const __m256 t = _mm256_mul_ps(v[c], mul);
      const __m256 r = _mm256_round_ps(_mm256_add_ps(t, _mm256_or_ps(_mm256_and_ps(t, sign), justBelowHalf)),
                                       _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      q[c] = _mm256_cvttps_epi32(r);
    }
    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[i].qs), _mm256_permutevar8x32_epi32(b, order));
  }
}

bool cpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool cpuHasAvx512Vnni() {
  __builtin_cpu_init();
  return cpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

#else
bool cpuHasAvx2() { return false; }
bool cpuHasAvx512Vnni() { return false; }
#endif

// ---------------------------------------------------------------- dispatch

using VecDot = void (*)(int, float*, const void*, const void*);
using Gemv = void (*)(int, float*, const void*, const void*, int);
using Gemm = void (*)(int, float*, size_t, const void*, const void*, int, int);
using TablesFn = void (*)(const void*, int, int, float*, float*);
using GemvTabled = void (*)(int, float*, const void*, const void*, const float*, const float*, int);

struct Kernels {
  VecDot pq2;
  Gemv gemv;
  Gemm gemm;
  TablesFn tables;
  GemvTabled gemvTabled;
};

constexpr Kernels kGeneric{vecDotPq2Generic, gemvPq2Generic, gemmPq2Generic, tablesPq2Generic, gemvPq2TabledGeneric};
#if PRISM_HAVE_X86
constexpr Kernels kAvx2{vecDotPq2Avx2, gemvPq2Avx2, gemmPq2Avx2, tablesPq2Avx2, gemvPq2TabledAvx2};
constexpr Kernels kAvx512Vnni{vecDotPq2Avx2, gemvPq2Avx512, gemmPq2Avx512, tablesPq2Avx512, gemvPq2TabledAvx512};
#endif

bool supported(int isa) {
  switch (isa) {
    case PRISM_ISA_GENERIC:
      return true;
    case PRISM_ISA_AVX2: {
      static const bool has = cpuHasAvx2();
      return has;
    }
    case PRISM_ISA_AVX512_VNNI: {
      static const bool has = cpuHasAvx512Vnni();
      return has;
    }
    default:
      return false;
  }
}

const Kernels* kernelsFor(int isa) {
  if (!supported(isa)) return nullptr;
#if PRISM_HAVE_X86
  if (isa == PRISM_ISA_AVX2) return &kAvx2;
  if (isa == PRISM_ISA_AVX512_VNNI) return &kAvx512Vnni;
#endif
  return &kGeneric;
}

int activeIsa() {
  static const int isa = supported(PRISM_ISA_AVX512_VNNI) ? PRISM_ISA_AVX512_VNNI
                         : supported(PRISM_ISA_AVX2)      ? PRISM_ISA_AVX2
                                                          : PRISM_ISA_GENERIC;
  return isa;
}

const Kernels& active() {
  static const Kernels& k = *kernelsFor(activeIsa());
  return k;
}

// Cores that split 256-bit operations in two: AMD's families 15h and 16h, the first Zen
// cores (17h below model 30h) and Hygon's, which are built on them. None of them has
// AVX-512; the masked form goes to every processor that has it with GFNI.
int ptq1FormFor(const char* vendor, int family, int model, bool avx512) {
  const std::string v = vendor ? vendor : "";
  const bool amd = v == "AuthenticAMD", hygon = v == "HygonGenuine";
  const bool splits =
      (amd && (family == 0x15 || family == 0x16 || (family == 0x17 && model < 0x30))) || (hygon && family == 0x18);
  if (splits) return PRISM_PTQ1_NARROW;
  return avx512 ? PRISM_PTQ1_AVX512 : PRISM_PTQ1_WIDE;
}

bool cpuHasPtq1Avx512() {
#if PRISM_HAVE_X86
  __builtin_cpu_init();
  return supported(PRISM_ISA_AVX512_VNNI) && __builtin_cpu_supports("gfni");
#else
  return false;
#endif
}

int cpuPtq1Form() {
#if PRISM_HAVE_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return PRISM_PTQ1_WIDE;
  char vendor[13];
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  vendor[12] = '\0';
  if (!__get_cpuid(1, &a, &b, &c, &d)) return PRISM_PTQ1_WIDE;
  const int baseFamily = static_cast<int>((a >> 8) & 0xF), baseModel = static_cast<int>((a >> 4) & 0xF);
  const int family = baseFamily == 0xF ? baseFamily + static_cast<int>((a >> 20) & 0xFF) : baseFamily;
  const int model =
      baseFamily == 0xF || baseFamily == 0x6 ? baseModel | static_cast<int>((a >> 16) & 0xF) << 4 : baseModel;
  return ptq1FormFor(vendor, family, model, cpuHasPtq1Avx512());
#else
  return PRISM_PTQ1_WIDE;
#endif
}

// -1: the portable form, as on a CPU without AVX2.
int activePtq1Form() {
  static const int form = supported(PRISM_ISA_AVX2) ? cpuPtq1Form() : -1;
  return form;
}

VecDot ptq1Dot(int form) {
#if PRISM_HAVE_X86
  if (form == PRISM_PTQ1_NARROW) return vecDotPtq1Avx2;
  if (form == PRISM_PTQ1_WIDE) return vecDotPtq1Wide;
  if (form == PRISM_PTQ1_AVX512) return vecDotPtq1Vnni;
#endif
  (void)form;
  return vecDotPtq1Generic;
}

// The dependency's signature: nrc 2 is two weight rows (bx apart) by two activation rows
// (by apart), written to s[0], s[1] and s[bs], s[bs + 1].
void ptq1DotAt(int form, int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc) {
  if (nrc != 2) {
    ptq1Dot(form)(n, s, vx, vy);
    return;
  }
#if PRISM_HAVE_X86
  if (form == PRISM_PTQ1_WIDE) {
    vecDotPtq1Wide2x2(n, s, bs, vx, bx, vy, by);
    return;
  }
  if (form == PRISM_PTQ1_AVX512) {
    vecDotPtq1Vnni2x2(n, s, bs, vx, bx, vy, by);
    return;
  }
#endif
  const VecDot dot = ptq1Dot(form);
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 2; ++r)
      dot(n, s + c * bs + r, static_cast<const char*>(vx) + r * bx, static_cast<const char*>(vy) + c * by);
}

template <int Form>
void ptq1FormAt(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc) {
  ptq1DotAt(Form, n, s, bs, vx, bx, vy, by, nrc);
}

// The two-by-two tile out of line and the single dot product looked up once, when the
// library loads: a decode step calls it for every weight row, and the lookup and the
// tile's setup cost about 40 instructions a call, a few percent of a 2048-weight row.
__attribute__((noinline)) void ptq1ActiveTile(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy,
                                              size_t by) {
  ptq1DotAt(activePtq1Form(), n, s, bs, vx, bx, vy, by, 2);
}

const VecDot kPtq1Single = ptq1Dot(activePtq1Form());

void ptq1ActiveAt(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by, int nrc) {
  if (nrc == 2)
    ptq1ActiveTile(n, s, bs, vx, bx, vy, by);
  else
    kPtq1Single(n, s, vx, vy);
}

// Adapters from the ggml kernel signatures; the strides and row counts that the
// callers never vary are not read.
template <VecDot Kernels::*Member, int Isa>
void vecDotAt(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  (kernelsFor(Isa)->*Member)(n, s, vx, vy);
}

template <int Isa>
void gemvAt(int n, float* s, size_t, const void* vx, const void* vy, int, int nc) {
  kernelsFor(Isa)->gemv(n, s, vx, vy, nc);
}

template <int Isa>
void gemmAt(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
  kernelsFor(Isa)->gemm(n, s, bs, vx, vy, nr, nc);
}

template <int Isa>
void tablesAt(const void* vy, int b0, int b1, float* scale, float* offset) {
  kernelsFor(Isa)->tables(vy, b0, b1, scale, offset);
}

template <int Isa>
void gemvTabledAt(int n, float* s, const void* vx, const void* vy, const float* scale, const float* offset, int nc) {
  kernelsFor(Isa)->gemvTabled(n, s, vx, vy, scale, offset, nc);
}

}  // namespace

extern "C" {

void quantize_row_pq2_0(const float* LM_GGML_RESTRICT x, void* LM_GGML_RESTRICT y, int64_t k) {
  quantize_row_pq2_0_ref(x, static_cast<block_pq2_0*>(y), k);
}

void quantize_row_ptq1_0(const float* LM_GGML_RESTRICT x, void* LM_GGML_RESTRICT y, int64_t k) {
  quantize_row_ptq1_0_ref(x, static_cast<block_ptq1_0*>(y), k);
}

void prism_quantize_row_q8_0(const float* LM_GGML_RESTRICT x, void* LM_GGML_RESTRICT y, int64_t k) {
#if PRISM_HAVE_X86
  if (supported(PRISM_ISA_AVX2)) {
    quantizeQ8Avx2(x, static_cast<block_q8_0*>(y), k);
    return;
  }
#endif
  quantize_row_q8_0_ref(x, static_cast<block_q8_0*>(y), k);
}

void lm_ggml_vec_dot_pq2_0_q8_0(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx, size_t,
                                const void* LM_GGML_RESTRICT vy, size_t, int) {
  active().pq2(n, s, vx, vy);
}

void lm_ggml_vec_dot_ptq1_0_q8_0(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                 size_t bx, const void* LM_GGML_RESTRICT vy, size_t by, int nrc) {
  ptq1ActiveAt(n, s, bs, vx, bx, vy, by, nrc);
}

void lm_ggml_vec_dot_pq2_0_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                        size_t, const void* LM_GGML_RESTRICT vy, size_t, int) {
  vecDotPq2Generic(n, s, vx, vy);
}

void lm_ggml_vec_dot_ptq1_0_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                         size_t bx, const void* LM_GGML_RESTRICT vy, size_t by, int nrc) {
  ptq1DotAt(-1, n, s, bs, vx, bx, vy, by, nrc);
}

void lm_ggml_gemv_pq2_0_8x8_q8_0(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                 const void* LM_GGML_RESTRICT vy, int, int nc) {
  active().gemv(n, s, vx, vy, nc);
}

void lm_ggml_pq2_0_q8_0_tables(const void* LM_GGML_RESTRICT vy, int b0, int b1, float* LM_GGML_RESTRICT scale,
                               float* LM_GGML_RESTRICT offset) {
  active().tables(vy, b0, b1, scale, offset);
}

void lm_ggml_gemv_pq2_0_8x8_q8_0_tabled(int n, float* LM_GGML_RESTRICT s, const void* LM_GGML_RESTRICT vx,
                                        const void* LM_GGML_RESTRICT vy, const float* LM_GGML_RESTRICT scale,
                                        const float* LM_GGML_RESTRICT offset, int nc) {
  active().gemvTabled(n, s, vx, vy, scale, offset, nc);
}

void lm_ggml_gemm_pq2_0_8x8_q8_0(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                 const void* LM_GGML_RESTRICT vy, int nr, int nc) {
  active().gemm(n, s, bs, vx, vy, nr, nc);
}

void lm_ggml_gemv_pq2_0_8x8_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                         const void* LM_GGML_RESTRICT vy, int, int nc) {
  gemvPq2Generic(n, s, vx, vy, nc);
}

void lm_ggml_gemm_pq2_0_8x8_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                         const void* LM_GGML_RESTRICT vy, int nr, int nc) {
  gemmPq2Generic(n, s, bs, vx, vy, nr, nc);
}

int prism_repack_pq2_0_rows(const void* src, void* dst, int64_t nrows, int64_t n_per_row) {
  if (nrows % 8 != 0) return -1;
  const int64_t nb = n_per_row / QK_PQ2_0;
  const auto* in = static_cast<const block_pq2_0*>(src);
  auto* out = static_cast<block_pq2_0x8*>(dst);
  for (int64_t g = 0; g < nrows / 8; ++g) {
    for (int64_t b = 0; b < nb; ++b) {
      block_pq2_0x8& o = out[g * nb + b];
      for (int r = 0; r < 8; ++r) {
        const block_pq2_0& row = in[(8 * g + r) * nb + b];
        o.d[r] = row.d;
        for (int h = 0; h < 4; ++h)
          for (int t = 0; t < 8; ++t) {
            uint8_t byte = 0;
            for (int k = 0; k < 4; ++k) byte |= static_cast<uint8_t>(pq2Code(row.qs, 32 * k + 8 * h + t) << (2 * k));
            o.qs[64 * h + 8 * r + t] = byte;
          }
      }
    }
  }
  return 0;
}

int lm_ggml_repack_pq2_0_8x8(struct lm_ggml_tensor* t, const void* LM_GGML_RESTRICT data, size_t data_size) {
  LM_GGML_ASSERT(t->type == LM_GGML_TYPE_PQ2_0);
  const int64_t nrows = lm_ggml_nrows(t);
  const int64_t nb = t->ne[0] / QK_PQ2_0;
  LM_GGML_ASSERT(data_size == static_cast<size_t>(nrows * nb) * sizeof(block_pq2_0));
  // Groups of 8 rows must not straddle two matrices of a 3-D (expert) tensor.
  if (t->ne[1] % 8 != 0) return -1;
  return prism_repack_pq2_0_rows(data, t->data, nrows, t->ne[0]);
}

int prism_isa_supported(int isa) { return supported(isa) ? 1 : 0; }

int prism_isa_active(void) { return activeIsa(); }

prism_vec_dot_fn prism_vec_dot_pq2_0_q8_0_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &vecDotAt<&Kernels::pq2, PRISM_ISA_GENERIC>;
    case PRISM_ISA_AVX2:
      return &vecDotAt<&Kernels::pq2, PRISM_ISA_AVX2>;
    case PRISM_ISA_AVX512_VNNI:
      return &vecDotAt<&Kernels::pq2, PRISM_ISA_AVX512_VNNI>;
    default:
      return nullptr;
  }
}

prism_vec_dot_fn prism_vec_dot_ptq1_0_q8_0_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &ptq1FormAt<-1>;
    case PRISM_ISA_AVX2:
    case PRISM_ISA_AVX512_VNNI:
      return &ptq1ActiveAt;
    default:
      return nullptr;
  }
}

prism_vec_dot_fn prism_vec_dot_ptq1_0_q8_0_form(int form) {
  if (!supported(PRISM_ISA_AVX2)) return nullptr;
  switch (form) {
    case PRISM_PTQ1_AVX512:
      return cpuHasPtq1Avx512() ? &ptq1FormAt<PRISM_PTQ1_AVX512> : nullptr;
    case PRISM_PTQ1_NARROW:
      return &ptq1FormAt<PRISM_PTQ1_NARROW>;
    case PRISM_PTQ1_WIDE:
      return &ptq1FormAt<PRISM_PTQ1_WIDE>;
    default:
      return nullptr;
  }
}

int prism_ptq1_form_for(const char* vendor, int family, int model, int avx512) {
  return ptq1FormFor(vendor, family, model, avx512 != 0);
}

int prism_ptq1_form_active(void) { return activePtq1Form(); }

prism_gemx_fn prism_gemv_pq2_0_8x8_q8_0_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &gemvAt<PRISM_ISA_GENERIC>;
    case PRISM_ISA_AVX2:
      return &gemvAt<PRISM_ISA_AVX2>;
    case PRISM_ISA_AVX512_VNNI:
      return &gemvAt<PRISM_ISA_AVX512_VNNI>;
    default:
      return nullptr;
  }
}

prism_tables_fn prism_pq2_0_q8_0_tables_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &tablesAt<PRISM_ISA_GENERIC>;
    case PRISM_ISA_AVX2:
      return &tablesAt<PRISM_ISA_AVX2>;
    case PRISM_ISA_AVX512_VNNI:
      return &tablesAt<PRISM_ISA_AVX512_VNNI>;
    default:
      return nullptr;
  }
}

prism_gemv_tabled_fn prism_gemv_pq2_0_8x8_q8_0_tabled_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &gemvTabledAt<PRISM_ISA_GENERIC>;
    case PRISM_ISA_AVX2:
      return &gemvTabledAt<PRISM_ISA_AVX2>;
    case PRISM_ISA_AVX512_VNNI:
      return &gemvTabledAt<PRISM_ISA_AVX512_VNNI>;
    default:
      return nullptr;
  }
}

prism_gemx_fn prism_gemm_pq2_0_8x8_q8_0_for(int isa) {
  switch (supported(isa) ? isa : -1) {
    case PRISM_ISA_GENERIC:
      return &gemmAt<PRISM_ISA_GENERIC>;
    case PRISM_ISA_AVX2:
      return &gemmAt<PRISM_ISA_AVX2>;
    case PRISM_ISA_AVX512_VNNI:
      return &gemmAt<PRISM_ISA_AVX512_VNNI>;
    default:
      return nullptr;
  }
}

}  // extern "C"

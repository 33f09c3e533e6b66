// CPU kernels of the prism types against Q8_0 activations: the dot products used by
// ggml's general matrix multiplication, the 4-row repacked PQ2_0 layout and its
// matrix-vector / matrix-matrix kernels.
//
// The dependency picks its SIMD code at compile time, and the library is built for a
// baseline that every x86-64 machine runs. These kernels instead carry an AVX2 form
// next to the portable one and choose at load time, so a baseline build still runs
// the vector code where the CPU has it.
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

#if defined(__x86_64__) || defined(__i386__)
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

// Codes of row r, sub-block l of a repacked block: chunk 4l + r, 8 bytes.
inline int pq2x4SubSum(const block_pq2_0x4& b, int r, int l, const int8_t* act) {
  const uint8_t* chunk = b.qs + (4 * l + r) * 8;
  int sum = 0;
  for (int e = 0; e < 32; ++e) sum += (((chunk[e / 4] >> (2 * (e % 4))) & 3) - 1) * act[e];
  return sum;
}

void gemvPq2Generic(int n, float* s, const void* vx, const void* vy, int nc) {
  const int nb = n / QK_PQ2_0;
  const auto* y = static_cast<const block_q8_0*>(vy);
  for (int j = 0; j < nc / 4; ++j) {
    const auto* w = static_cast<const block_pq2_0x4*>(vx) + static_cast<size_t>(j) * nb;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < nb; ++k) {
      for (int l = 0; l < 4; ++l) {
        const block_q8_0& yb = y[4 * k + l];
        const float dy = fp16(yb.d);
        for (int r = 0; r < 4; ++r) {
          const int isum = pq2x4SubSum(w[k], r, l, yb.qs);
          acc[r] = std::fma(fp16(w[k].d[r]) * static_cast<float>(isum), dy, acc[r]);
        }
      }
    }
    for (int r = 0; r < 4; ++r) s[4 * j + r] = acc[r];
  }
}

void gemmPq2Generic(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
  if (nr < 4 || nc < 4) return;
  const int nb = n / QK_PQ2_0;
  const int nbq = n / QK8_0;
  for (int i = 0; i < nr / 4; ++i) {
    const auto* a = static_cast<const block_q8_0x4*>(vy) + static_cast<size_t>(i) * nbq;
    for (int j = 0; j < nc / 4; ++j) {
      const auto* w = static_cast<const block_pq2_0x4*>(vx) + static_cast<size_t>(j) * nb;
      float acc[4][4] = {};
      for (int k = 0; k < nb; ++k) {
        for (int l = 0; l < 4; ++l) {
          const block_q8_0x4& ab = a[4 * k + l];
          for (int ar = 0; ar < 4; ++ar) {
            int8_t act[32];
            for (int e = 0; e < 32; ++e) act[e] = ab.qs[(e / 8) * 32 + ar * 8 + e % 8];
            const float da = fp16(ab.d[ar]);
            for (int r = 0; r < 4; ++r) {
              const int isum = pq2x4SubSum(w[k], r, l, act);
              acc[ar][r] = std::fma(fp16(w[k].d[r]) * static_cast<float>(isum), da, acc[ar][r]);
            }
          }
        }
      }
      for (int ar = 0; ar < 4; ++ar)
        for (int r = 0; r < 4; ++r) s[(4 * i + ar) * bs + 4 * j + r] = acc[ar][r];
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

// Encoded bytes times 3 (mod 256), which brings the next trit to the top: byte
// additions, as AVX2 has no 8-bit multiply and additions issue on every vector port.
PRISM_AVX2 inline __m256i times3(__m256i v) { return _mm256_add_epi8(_mm256_add_epi8(v, v), v); }

// dx·dy_k of two consecutive weight blocks, as [A0 A1 A2 A3 | B0 B1 B2 B3]. The halves
// are packed in general registers, leaving the vector ports to the dot product.
PRISM_AVX2 inline __m256 pairScales(const block_ptq1_0* x, const block_q8_0* y) {
  uint64_t dy[2];
  for (int b = 0; b < 2; ++b) {
    dy[b] = 0;
    for (int k = 0; k < 4; ++k) dy[b] |= static_cast<uint64_t>(y[4 * b + k].d) << (16 * k);
  }
  uint32_t dx = x[0].d | static_cast<uint32_t>(x[1].d) << 16;
  // an empty statement the compiler cannot see into, so that it does not vectorise the packing
  __asm__("" : "+r"(dy[0]), "+r"(dy[1]), "+r"(dx));
  const __m128i hy =
      _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(dy[0])), static_cast<long long>(dy[1]), 1);
  const __m128i hx = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(dx)),
                                      _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3));
  return _mm256_mul_ps(_mm256_cvtph_ps(hx), _mm256_cvtph_ps(hy));
}

// A byte whose sign is that of t − 1 for the trit t = (m · 3) >> 8 on top of m: m
// less m clamped to 86..170. Unsigned minimum and maximum need no sign flip and, on
// the cores measured, issue on more ports than signed comparisons.
PRISM_AVX2 inline __m256i tritSigns(__m256i m) {
  const __m256i high = _mm256_set1_epi8(static_cast<char>(170));
  const __m256i clamped = _mm256_min_epu8(_mm256_max_epu8(m, _mm256_set1_epi8(86)), high);
  return _mm256_sub_epi8(m, clamped);
}

// Two blocks A, B at once, in 16-weight chunks c = 0..7 with A in lane 0 and B in
// lane 1: chunks 0..4 are qs[0..15] at positions 0..4, chunks 5..7 the bytes
// qs[16..23] and qh, so that every chunk is read from its bytes without moving
// them across lanes.
PRISM_AVX2 inline __m256 pairDot(const block_ptq1_0* x, const block_q8_0* y, __m256 acc) {
  const __m256i gather = _mm256_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13,  //
                                          4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i v1 =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(x[1].qs), reinterpret_cast<const __m128i*>(x[0].qs));
  const __m256i w1 = _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(x[1].qs + 12),
                                                             reinterpret_cast<const __m128i*>(x[0].qs + 12)),
                                         gather);
  const __m256i v3 = times3(v1), v9 = times3(v3), v27 = times3(v9), v81 = times3(v27);
  const __m256i w3 = times3(w1), w9 = times3(w3), w27 = times3(w9), w81 = times3(w27);
  // word n of each lane's upper half: the qh bytes times 3^n, weights 120 + 2n, 121 + 2n
  const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(w1, w3, 0x20), _mm256_blend_epi16(w9, w27, 0x80), 0xC0);
  const __m256i w13 = _mm256_unpacklo_epi64(w1, w3), w927 = _mm256_unpacklo_epi64(w9, w27);
  const __m256i codes[8] = {v1, v3, v9, v27, v81, w13, w927, _mm256_blend_epi32(w81, h, 0xCC)};
  __m256i q[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    __m256i p[2];
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {
      const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(y[4 + k].qs + 16 * c),
                                            reinterpret_cast<const __m128i*>(y[k].qs + 16 * c));
      // Q8_0 values lie in −127..127, so the sign flip never overflows
      p[c] = _mm256_maddubs_epi16(ones, _mm256_sign_epi8(a, tritSigns(codes[2 * k + c])));
    }
    q[k] = _mm256_add_epi16(p[0], p[1]);
  }
  // per lane: the sub-block totals of one block
  const __m256i sums = subBlockSums(q[0], q[1], q[2], q[3]);
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), pairScales(x, y), acc);
}

PRISM_AVX2 void vecDotPtq1Avx2(int n, float* s, const void* vx, const void* vy) {
  const auto* x = static_cast<const block_ptq1_0*>(vx);
  const auto* y = static_cast<const block_q8_0*>(vy);
  const int nb = n / QK_PTQ1_0;
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 1 < nb; i += 2) acc = pairDot(x + i, y + 4 * i, acc);
  if (i < nb) {
    // the last block of an odd count: lane 0 holds qs[0..15] (weights 0..79), lane 1
    // qs[16..23] (weights 80..119) then the two qh bytes four times (120..127)
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
                                            4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 13, 12, 13, 12, 13);
    const uint8_t* xb = x[i].qs;
    const __m256i m1 = _mm256_shuffle_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(xb + 12), reinterpret_cast<const __m128i*>(xb)), gather);
    const __m256i m3 = times3(m1), m9 = times3(m3), m27 = times3(m9), m81 = times3(m27);
    // sub-block k as 32 bytes whose top trit is weight 32k + e
    const __m256i h = _mm256_blend_epi16(_mm256_blend_epi16(m1, m3, 0x20), _mm256_blend_epi16(m9, m27, 0x80), 0xC0);
    const __m256i codes[4] = {
        _mm256_inserti128_si256(m1, _mm256_castsi256_si128(m3), 1),
        _mm256_inserti128_si256(m9, _mm256_castsi256_si128(m27), 1),
        _mm256_blend_epi32(m81, _mm256_unpacklo_epi64(m1, m3), 0xF0),
        _mm256_permute2x128_si256(_mm256_unpacklo_epi64(m9, m27), _mm256_blend_epi16(h, m81, 0x0F), 0x31),
    };
    const block_q8_0* yb = y + 4 * i;
    __m256i p[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb[k].qs));
      p[k] = _mm256_maddubs_epi16(_mm256_set1_epi8(1), _mm256_sign_epi8(a, tritSigns(codes[k])));
    }
    const __m256i sums = subBlockSums(p[0], p[1], p[2], p[3]);
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), blockScales(f16c(x[i].d), yb), acc);
  }
  *s = hsum8(acc);
}

// Exact totals of four 8-lane partial sums, as one vector [t0, t1, t2, t3].
PRISM_AVX2 inline __m128i total4(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(p0, p1), _mm256_hadd_epi32(p2, p3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

PRISM_AVX2 inline __m128 rowScales(const block_pq2_0x4& b) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.d)));
}

PRISM_AVX2 void gemvPq2Avx2(int n, float* s, const void* vx, const void* vy, int nc) {
  const int nb = n / QK_PQ2_0;
  const auto* y = static_cast<const block_q8_0*>(vy);
  for (int j = 0; j < nc / 4; ++j) {
    const auto* w = static_cast<const block_pq2_0x4*>(vx) + static_cast<size_t>(j) * nb;
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < nb; ++k) {
      const __m128 dw = rowScales(w[k]);
      for (int l = 0; l < 4; ++l) {
        const block_q8_0& yb = y[4 * k + l];
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb.qs));
        const __m256i ap = pq2Activations(a);
        const __m256i sa = byteSum16(a);
        const uint8_t* chunks = w[k].qs + 32 * l;
        const __m128i isum = total4(codeDot(pq2Codes(chunks), ap, sa), codeDot(pq2Codes(chunks + 8), ap, sa),
                                    codeDot(pq2Codes(chunks + 16), ap, sa), codeDot(pq2Codes(chunks + 24), ap, sa));
        acc = _mm_fmadd_ps(_mm_cvtepi32_ps(isum), _mm_mul_ps(dw, _mm_set1_ps(f16c(yb.d))), acc);
      }
    }
    _mm_storeu_ps(s + 4 * j, acc);
  }
}

PRISM_AVX2 void gemmPq2Avx2(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc) {
  if (nr < 4 || nc < 4) return;
  const int nb = n / QK_PQ2_0;
  const int nbq = n / QK8_0;
  for (int i = 0; i < nr / 4; ++i) {
    const auto* a = static_cast<const block_q8_0x4*>(vy) + static_cast<size_t>(i) * nbq;
    for (int j = 0; j < nc / 4; ++j) {
      const auto* w = static_cast<const block_pq2_0x4*>(vx) + static_cast<size_t>(j) * nb;
      __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
      for (int k = 0; k < nb; ++k) {
        const __m128 dw = rowScales(w[k]);
        for (int l = 0; l < 4; ++l) {
          const block_q8_0x4& ab = a[4 * k + l];
          // Interleaved by 8 columns: register c holds columns 8c..8c+7 of rows 0..3.
          // A 4x4 transpose of 64-bit words gives each row its 32 columns in order.
          const auto* q = reinterpret_cast<const __m256i*>(ab.qs);
          const __m256i r0 = _mm256_loadu_si256(q), r1 = _mm256_loadu_si256(q + 1);
          const __m256i r2 = _mm256_loadu_si256(q + 2), r3 = _mm256_loadu_si256(q + 3);
          const __m256i lo01 = _mm256_unpacklo_epi64(r0, r1), hi01 = _mm256_unpackhi_epi64(r0, r1);
          const __m256i lo23 = _mm256_unpacklo_epi64(r2, r3), hi23 = _mm256_unpackhi_epi64(r2, r3);
          const __m256i rows[4] = {
              _mm256_permute2x128_si256(lo01, lo23, 0x20), _mm256_permute2x128_si256(hi01, hi23, 0x20),
              _mm256_permute2x128_si256(lo01, lo23, 0x31), _mm256_permute2x128_si256(hi01, hi23, 0x31)};
          const uint8_t* chunks = w[k].qs + 32 * l;
          const __m256i c0 = pq2Codes(chunks), c1 = pq2Codes(chunks + 8);
          const __m256i c2 = pq2Codes(chunks + 16), c3 = pq2Codes(chunks + 24);
          const __m128 da = _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ab.d)));
          alignas(16) float daLane[4];
          _mm_store_ps(daLane, da);
          for (int ar = 0; ar < 4; ++ar) {
            const __m256i ap = pq2Activations(rows[ar]);
            const __m256i sa = byteSum16(rows[ar]);
            const __m128i isum =
                total4(codeDot(c0, ap, sa), codeDot(c1, ap, sa), codeDot(c2, ap, sa), codeDot(c3, ap, sa));
            acc[ar] = _mm_fmadd_ps(_mm_cvtepi32_ps(isum), _mm_mul_ps(dw, _mm_set1_ps(daLane[ar])), acc[ar]);
          }
        }
      }
      for (int ar = 0; ar < 4; ++ar) _mm_storeu_ps(s + (4 * i + ar) * bs + 4 * j, acc[ar]);
    }
  }
}

bool cpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

#else
bool cpuHasAvx2() { return false; }
#endif

// ---------------------------------------------------------------- dispatch

using VecDot = void (*)(int, float*, const void*, const void*);
using Gemv = void (*)(int, float*, const void*, const void*, int);
using Gemm = void (*)(int, float*, size_t, const void*, const void*, int, int);

struct Kernels {
  VecDot pq2;
  VecDot ptq1;
  Gemv gemv;
  Gemm gemm;
};

constexpr Kernels kGeneric{vecDotPq2Generic, vecDotPtq1Generic, gemvPq2Generic, gemmPq2Generic};
#if PRISM_HAVE_X86
constexpr Kernels kAvx2{vecDotPq2Avx2, vecDotPtq1Avx2, gemvPq2Avx2, gemmPq2Avx2};
#endif

bool supported(int isa) {
  switch (isa) {
    case PRISM_ISA_GENERIC:
      return true;
    case PRISM_ISA_AVX2: {
      static const bool has = cpuHasAvx2();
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
#endif
  return &kGeneric;
}

int activeIsa() {
  static const int isa = supported(PRISM_ISA_AVX2) ? PRISM_ISA_AVX2 : PRISM_ISA_GENERIC;
  return isa;
}

const Kernels& active() {
  static const Kernels& k = *kernelsFor(activeIsa());
  return k;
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

}  // namespace

extern "C" {

void quantize_row_pq2_0(const float* LM_GGML_RESTRICT x, void* LM_GGML_RESTRICT y, int64_t k) {
  quantize_row_pq2_0_ref(x, static_cast<block_pq2_0*>(y), k);
}

void quantize_row_ptq1_0(const float* LM_GGML_RESTRICT x, void* LM_GGML_RESTRICT y, int64_t k) {
  quantize_row_ptq1_0_ref(x, static_cast<block_ptq1_0*>(y), k);
}

void lm_ggml_vec_dot_pq2_0_q8_0(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx, size_t,
                                const void* LM_GGML_RESTRICT vy, size_t, int) {
  active().pq2(n, s, vx, vy);
}

void lm_ggml_vec_dot_ptq1_0_q8_0(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx, size_t,
                                 const void* LM_GGML_RESTRICT vy, size_t, int) {
  active().ptq1(n, s, vx, vy);
}

void lm_ggml_vec_dot_pq2_0_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                        size_t, const void* LM_GGML_RESTRICT vy, size_t, int) {
  vecDotPq2Generic(n, s, vx, vy);
}

void lm_ggml_vec_dot_ptq1_0_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                         size_t, const void* LM_GGML_RESTRICT vy, size_t, int) {
  vecDotPtq1Generic(n, s, vx, vy);
}

void lm_ggml_gemv_pq2_0_4x8_q8_0(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                 const void* LM_GGML_RESTRICT vy, int, int nc) {
  active().gemv(n, s, vx, vy, nc);
}

void lm_ggml_gemm_pq2_0_4x8_q8_0(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                 const void* LM_GGML_RESTRICT vy, int nr, int nc) {
  active().gemm(n, s, bs, vx, vy, nr, nc);
}

void lm_ggml_gemv_pq2_0_4x8_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t, const void* LM_GGML_RESTRICT vx,
                                         const void* LM_GGML_RESTRICT vy, int, int nc) {
  gemvPq2Generic(n, s, vx, vy, nc);
}

void lm_ggml_gemm_pq2_0_4x8_q8_0_generic(int n, float* LM_GGML_RESTRICT s, size_t bs, const void* LM_GGML_RESTRICT vx,
                                         const void* LM_GGML_RESTRICT vy, int nr, int nc) {
  gemmPq2Generic(n, s, bs, vx, vy, nr, nc);
}

int prism_repack_pq2_0_rows(const void* src, void* dst, int64_t nrows, int64_t n_per_row) {
  if (nrows % 4 != 0) return -1;
  const int64_t nb = n_per_row / QK_PQ2_0;
  const auto* in = static_cast<const block_pq2_0*>(src);
  auto* out = static_cast<block_pq2_0x4*>(dst);
  for (int64_t g = 0; g < nrows / 4; ++g) {
    for (int64_t b = 0; b < nb; ++b) {
      block_pq2_0x4& o = out[g * nb + b];
      for (int r = 0; r < 4; ++r) o.d[r] = in[(4 * g + r) * nb + b].d;
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) std::memcpy(o.qs + (4 * c + r) * 8, in[(4 * g + r) * nb + b].qs + 8 * c, 8);
    }
  }
  return 0;
}

int lm_ggml_repack_pq2_0_4x8(struct lm_ggml_tensor* t, const void* LM_GGML_RESTRICT data, size_t data_size) {
  LM_GGML_ASSERT(t->type == LM_GGML_TYPE_PQ2_0);
  const int64_t nrows = lm_ggml_nrows(t);
  const int64_t nb = t->ne[0] / QK_PQ2_0;
  LM_GGML_ASSERT(data_size == static_cast<size_t>(nrows * nb) * sizeof(block_pq2_0));
  // Groups of 4 rows must not straddle two matrices of a 3-D (expert) tensor.
  if (t->ne[1] % 4 != 0) return -1;
  return prism_repack_pq2_0_rows(data, t->data, nrows, t->ne[0]);
}

int prism_isa_supported(int isa) { return supported(isa) ? 1 : 0; }

int prism_isa_active(void) { return activeIsa(); }

prism_vec_dot_fn prism_vec_dot_pq2_0_q8_0_for(int isa) {
  if (!supported(isa)) return nullptr;
  return isa == PRISM_ISA_AVX2 ? &vecDotAt<&Kernels::pq2, PRISM_ISA_AVX2> : &vecDotAt<&Kernels::pq2, PRISM_ISA_GENERIC>;
}

prism_vec_dot_fn prism_vec_dot_ptq1_0_q8_0_for(int isa) {
  if (!supported(isa)) return nullptr;
  return isa == PRISM_ISA_AVX2 ? &vecDotAt<&Kernels::ptq1, PRISM_ISA_AVX2>
                               : &vecDotAt<&Kernels::ptq1, PRISM_ISA_GENERIC>;
}

prism_gemx_fn prism_gemv_pq2_0_4x8_q8_0_for(int isa) {
  if (!supported(isa)) return nullptr;
  return isa == PRISM_ISA_AVX2 ? &gemvAt<PRISM_ISA_AVX2> : &gemvAt<PRISM_ISA_GENERIC>;
}

prism_gemx_fn prism_gemm_pq2_0_4x8_q8_0_for(int isa) {
  if (!supported(isa)) return nullptr;
  return isa == PRISM_ISA_AVX2 ? &gemmAt<PRISM_ISA_AVX2> : &gemmAt<PRISM_ISA_GENERIC>;
}

}  // extern "C"

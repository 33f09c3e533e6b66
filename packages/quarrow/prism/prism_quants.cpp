// Reference quantisers and dequantisers of the prism types PQ2_0 and PTQ1_0.
//
// Both keep one fp16 scale per 128 weights. The byte layouts are part of the file
// format, so every bit here is fixed; the CPU kernels (prism_cpu.cpp) read the same
// layouts.

#include "prism_trits.h"

#include "ggml-impl.h"
#include "ggml-quants.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace {

// Largest magnitude of a block; a strict comparison skips NaN.
float blockAmax(const float* x, int n) {
  float amax = 0.0f;
  for (int j = 0; j < n; ++j) {
    const float a = std::fabs(x[j]);
    if (a > amax) amax = a;
  }
  return amax;
}

// round-half-away-from-zero(v) clamped to [lo, hi]. The clamp happens in float so
// that a NaN (from a NaN weight) lands on `lo` instead of an undefined conversion.
int roundClamped(float v, int lo, int hi) {
  const float r = std::round(v);
  if (!(r >= static_cast<float>(lo))) return lo;
  if (r > static_cast<float>(hi)) return hi;
  return static_cast<int>(r);
}

}  // namespace

extern "C" {

void quantize_row_pq2_0_ref(const float* LM_GGML_RESTRICT x, block_pq2_0* LM_GGML_RESTRICT y, int64_t k) {
  const int64_t nb = k / QK_PQ2_0;
  for (int64_t i = 0; i < nb; ++i) {
    const float* xb = x + i * QK_PQ2_0;
    const float amax = blockAmax(xb, QK_PQ2_0);
    // The inverse comes from the unrounded maximum, not from the stored fp16 scale.
    const float id = amax > 0.0f ? 1.0f / amax : 0.0f;
    y[i].d = LM_GGML_COMPUTE_FP32_TO_FP16(amax);
    std::memset(y[i].qs, 0, sizeof(y[i].qs));
    for (int j = 0; j < QK_PQ2_0; ++j) {
      const int q = roundClamped(xb[j] * id, -1, 2);
      y[i].qs[j / 4] |= static_cast<uint8_t>((q + 1) << (2 * (j % 4)));
    }
  }
}

void dequantize_row_pq2_0(const block_pq2_0* LM_GGML_RESTRICT x, float* LM_GGML_RESTRICT y, int64_t k) {
  const int64_t nb = k / QK_PQ2_0;
  for (int64_t i = 0; i < nb; ++i) {
    const float d = LM_GGML_COMPUTE_FP16_TO_FP32(x[i].d);
    for (int j = 0; j < QK_PQ2_0; ++j) {
      const int code = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
      y[i * QK_PQ2_0 + j] = static_cast<float>(code - 1) * d;
    }
  }
}

size_t quantize_pq2_0(const float* LM_GGML_RESTRICT src, void* LM_GGML_RESTRICT dst, int64_t nrows, int64_t n_per_row,
                      const float* imatrix) {
  const size_t rowSize = lm_ggml_row_size(LM_GGML_TYPE_PQ2_0, n_per_row);
  if (!imatrix) {
    quantize_row_pq2_0_ref(src, static_cast<block_pq2_0*>(dst), nrows * n_per_row);
    return nrows * rowSize;
  }
  // Importance weights do not change the codes; rows are still taken one by one so
  // that each starts at its own row offset.
  char* out = static_cast<char*>(dst);
  for (int64_t r = 0; r < nrows; ++r) {
    quantize_row_pq2_0_ref(src + r * n_per_row, reinterpret_cast<block_pq2_0*>(out + r * rowSize), n_per_row);
  }
  return nrows * rowSize;
}

void quantize_row_ptq1_0_ref(const float* LM_GGML_RESTRICT x, block_ptq1_0* LM_GGML_RESTRICT y, int64_t k) {
  const int64_t nb = k / QK_PTQ1_0;
  for (int64_t i = 0; i < nb; ++i) {
    const float* xb = x + i * QK_PTQ1_0;
    const float amax = blockAmax(xb, QK_PTQ1_0);
    const float id = amax != 0.0f ? 1.0f / amax : 0.0f;
    uint8_t trits[QK_PTQ1_0];
    for (int e = 0; e < QK_PTQ1_0; ++e) trits[e] = static_cast<uint8_t>(roundClamped(xb[e] * id, -1, 1) + 1);
    prism::packTrits(trits, y[i].qs, y[i].qh);
    y[i].d = LM_GGML_COMPUTE_FP32_TO_FP16(amax);
  }
}

void dequantize_row_ptq1_0(const block_ptq1_0* LM_GGML_RESTRICT x, float* LM_GGML_RESTRICT y, int64_t k) {
  const int64_t nb = k / QK_PTQ1_0;
  for (int64_t i = 0; i < nb; ++i) {
    const float d = LM_GGML_COMPUTE_FP16_TO_FP32(x[i].d);
    uint8_t trits[QK_PTQ1_0];
    prism::unpackTrits(x[i].qs, x[i].qh, trits);
    for (int e = 0; e < QK_PTQ1_0; ++e) y[i * QK_PTQ1_0 + e] = static_cast<float>(trits[e] - 1) * d;
  }
}

size_t quantize_ptq1_0(const float* LM_GGML_RESTRICT src, void* LM_GGML_RESTRICT dst, int64_t nrows,
                       int64_t n_per_row) {
  const size_t rowSize = lm_ggml_row_size(LM_GGML_TYPE_PTQ1_0, n_per_row);
  char* out = static_cast<char*>(dst);
  for (int64_t r = 0; r < nrows; ++r) {
    quantize_row_ptq1_0_ref(src + r * n_per_row, reinterpret_cast<block_ptq1_0*>(out + r * rowSize), n_per_row);
  }
  return nrows * rowSize;
}

}  // extern "C"

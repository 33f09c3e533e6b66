#pragma once

// CPU kernels of the prism types, reachable per instruction set so that tests and
// benchmarks can set the portable and the vector forms side by side. The dependency's
// CPU back end calls the exported lm_ggml_vec_dot_* / lm_ggml_gemv_* / lm_ggml_gemm_*
// forms, which use the best level this CPU supports.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum prism_isa {
  PRISM_ISA_GENERIC = 0,
  PRISM_ISA_AVX2 = 1,         // AVX2 + FMA + F16C
  PRISM_ISA_AVX512_VNNI = 2,  // the above + AVX-512 F/BW/VL + VNNI
};

// Whether this build carries the kernels of `isa` and this CPU can run them.
int prism_isa_supported(int isa);
// The level the exported kernels use on this CPU.
int prism_isa_active(void);

typedef void (*prism_vec_dot_fn)(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy, size_t by,
                                 int nrc);
typedef void (*prism_gemx_fn)(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc);

// The kernels of one level; null when prism_isa_supported(isa) is 0.
prism_vec_dot_fn prism_vec_dot_pq2_0_q8_0_for(int isa);
prism_vec_dot_fn prism_vec_dot_ptq1_0_q8_0_for(int isa);
prism_gemx_fn prism_gemv_pq2_0_8x8_q8_0_for(int isa);
// The PTQ1_0 dot products take nrc 1 or 2, as the dependency's signature has it: 2 is
// two weight rows (bx apart) by two activation rows (by apart), results at s[0], s[1],
// s[bs] and s[bs + 1].
prism_gemx_fn prism_gemm_pq2_0_8x8_q8_0_for(int isa);

// The matrix-vector product in two steps, for a decode that shares one activation row
// among several pieces of a matrix: the per-block tables of Q8_0 blocks 4 b0 .. 4 b1 of
// vy into scale[4 b0 .. 4 b1) and offset[b0 .. b1), then any rows against the whole
// tables (4 · n/128 and n/128 floats). Together they give gemv's results exactly.
typedef void (*prism_tables_fn)(const void* vy, int b0, int b1, float* scale, float* offset);
typedef void (*prism_gemv_tabled_fn)(int n, float* s, const void* vx, const void* vy, const float* scale,
                                     const float* offset, int nc);
prism_tables_fn prism_pq2_0_q8_0_tables_for(int isa);
prism_gemv_tabled_fn prism_gemv_pq2_0_8x8_q8_0_tabled_for(int isa);

// The PTQ1_0 dot product's vector forms: 128-bit AVX2, for cores that split 256-bit
// operations in two; 256-bit AVX2 for the others; and 256-bit with AVX-512's byte masks
// and VNNI (with GFNI) where the processor has them.
enum prism_ptq1_form {
  PRISM_PTQ1_NARROW = 0,
  PRISM_PTQ1_WIDE = 1,
  PRISM_PTQ1_AVX512 = 2,
};
// The form for a processor by its cpuid vendor text, family and model, and whether it
// has AVX-512 F/BW/VL, VNNI and GFNI (avx512 non-zero).
int prism_ptq1_form_for(const char* vendor, int family, int model, int avx512);
// The form this processor uses, -1 where it has no AVX2 (the portable form).
int prism_ptq1_form_active(void);
// One form; null where this processor cannot run it or for another value.
prism_vec_dot_fn prism_vec_dot_ptq1_0_q8_0_form(int form);

// Q8_0 activations, bit for bit as quantize_row_q8_0_ref, with the AVX2 form where the
// CPU has it. The dependency's baseline build quantises every activation through it.
void prism_quantize_row_q8_0(const float* x, void* y, int64_t k);

// Rearranges nrows PQ2_0 rows of n_per_row weights (file layout, src) into groups of
// 8 interleaved rows (dst, same size; see block_pq2_0x8). 0 on success, -1 when nrows
// is not a multiple of 8 (nothing written).
int prism_repack_pq2_0_rows(const void* src, void* dst, int64_t nrows, int64_t n_per_row);

struct lm_ggml_tensor;
// The dependency's repack entry for PQ2_0 tensors (see prism_repack_pq2_0_rows).
int lm_ggml_repack_pq2_0_8x8(struct lm_ggml_tensor* t, const void* data, size_t data_size);

#ifdef __cplusplus
}
#endif

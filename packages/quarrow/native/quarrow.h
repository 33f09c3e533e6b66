#pragma once

// Quarrow: sessions over prism GGUF models (llama.cpp with the prism quantisation
// types and Hadamard-folded weights), as fourteen exported C functions, ABI 1.
//
// Ownership: the caller owns every record, string and buffer it passes, and the
// library reads them only during the call (it copies what it keeps). Texts returned
// by quarrow_engine_version and quarrow_last_error belong to the library.
//
// Status codes: 0 success; -2 bad argument; -3 model or context not created; -4 no
// such session; -5 evaluation failed; -6 prompt does not fit the context; -7
// tokenisation failed. -1 is never returned. Most failures also record a text, read
// with quarrow_last_error (id 0 for probe and open).
//
// Threads: calls that use one session (start, next, add_image, close) must not
// overlap; cancel may run on any thread during next. Different sessions may be used
// from different threads.

#include <stdint.h>

#if defined(_WIN32)
#define QUARROW_API __declspec(dllexport)
#else
#define QUARROW_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Read by quarrow_session_open. Zero-fill, then set the fields.
typedef struct QuarrowOpenParams {
  const char* model_path;   // required, UTF-8
  const char* mmproj_path;  // vision projector or null; only its presence is kept
  int32_t n_ctx;            // context size in tokens, applied when > 0
  int32_t n_threads;        // CPU threads, applied when > 0
  int32_t n_gpu_layers;     // passed to the model loader unchanged
  int32_t flash_attn;       // non-zero: enabled; zero: automatic
  int32_t use_mmap;         // non-zero: memory-mapped weights
} QuarrowOpenParams;

// Read by quarrow_session_start. Zero-fill, then set the fields.
typedef struct QuarrowGenerateParams {
  const char* prompt;       // required, UTF-8, the whole rendered prompt
  int32_t max_tokens;       // below 1 means 2048
  float temperature;        // 0 or less: greedy
  float top_p;              // used when strictly between 0 and 1
  int32_t top_k;            // used when 1 or more
  float min_p;              // used when > 0
  float repeat_penalty;     // 1: none
  float frequency_penalty;  // 0: none
  int32_t reset;            // non-zero clears the KV cache first
} QuarrowGenerateParams;

// Always 1 / 1.
QUARROW_API int32_t quarrow_abi_version(void);
QUARROW_API int32_t quarrow_available(void);
// Static text, never freed.
QUARROW_API const char* quarrow_engine_version(void);
// Where the thread counts the sessions' calibrations chose are kept across restarts (a file
// the other engine library may share); "" or null: in this process only. Call it before the
// first session opens.
QUARROW_API void quarrow_set_calibration_file(const char* path);

// 1 when the file is a prism model (file type 141, 142, 143, 40 or 41), 0 for any
// other loadable model, -2 for a null path, -3 when it cannot be opened. The
// architecture name goes into arch_buf (cut at a character boundary to arch_cap - 1
// bytes); arch_buf is emptied first when arch_cap >= 1.
QUARROW_API int32_t quarrow_probe_model(const char* path, char* arch_buf, int32_t arch_cap);

// A new session id (1, 2, 3 ... never reused), or -2 / -3. The session owns the
// model and context until quarrow_session_close.
QUARROW_API int64_t quarrow_session_open(const QuarrowOpenParams* params);
QUARROW_API int32_t quarrow_session_n_ctx(int64_t id);

// Starts a turn: tokenises the prompt, reuses the KV cache as far as it matches and
// evaluates the rest. 0, or -2, -4, -5 (cache then empty), -6, -7.
QUARROW_API int32_t quarrow_session_start(int64_t id, const QuarrowGenerateParams* params);

// One token: its text goes to buf (NUL-terminated; an unfinished UTF-8 sequence is
// held back for the next call). *status: 0 go on, 1 finished, 2 cancelled.
// 0, or -4 / -5 (status 1).
QUARROW_API int32_t quarrow_session_next(int64_t id, char* buf, int32_t cap, int32_t* status);

QUARROW_API int32_t quarrow_session_token_count(int64_t id);
QUARROW_API void quarrow_session_cancel(int64_t id);
QUARROW_API void quarrow_session_close(int64_t id);
// Stores a copy of the bytes (not given to the model); 0, or -2, -4.
QUARROW_API int32_t quarrow_session_add_image(int64_t id, const uint8_t* bytes, int64_t len);

// The last error text of the id, or "". Valid until the next error of that id or,
// for a session, its close. Copy it at once; never free it.
QUARROW_API const char* quarrow_last_error(int64_t id);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

// The record layouts are part of the interface.
static_assert(sizeof(QuarrowOpenParams) == 40, "QuarrowOpenParams is 40 bytes");
static_assert(offsetof(QuarrowOpenParams, model_path) == 0);
static_assert(offsetof(QuarrowOpenParams, mmproj_path) == 8);
static_assert(offsetof(QuarrowOpenParams, n_ctx) == 16);
static_assert(offsetof(QuarrowOpenParams, n_threads) == 20);
static_assert(offsetof(QuarrowOpenParams, n_gpu_layers) == 24);
static_assert(offsetof(QuarrowOpenParams, flash_attn) == 28);
static_assert(offsetof(QuarrowOpenParams, use_mmap) == 32);

static_assert(sizeof(QuarrowGenerateParams) == 40, "QuarrowGenerateParams is 40 bytes");
static_assert(offsetof(QuarrowGenerateParams, prompt) == 0);
static_assert(offsetof(QuarrowGenerateParams, max_tokens) == 8);
static_assert(offsetof(QuarrowGenerateParams, temperature) == 12);
static_assert(offsetof(QuarrowGenerateParams, top_p) == 16);
static_assert(offsetof(QuarrowGenerateParams, top_k) == 20);
static_assert(offsetof(QuarrowGenerateParams, min_p) == 24);
static_assert(offsetof(QuarrowGenerateParams, repeat_penalty) == 28);
static_assert(offsetof(QuarrowGenerateParams, frequency_penalty) == 32);
static_assert(offsetof(QuarrowGenerateParams, reset) == 36);
#endif

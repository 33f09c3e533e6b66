/* libtamsel: a llama.cpp engine behind its exported C functions.
 *
 * The tamsel_* functions run chat models, the haldrin_* ones the expert-streaming
 * engine. Every record is passed by value and has a fixed byte layout, checked
 * below. Texts are NUL-terminated UTF-8.
 *
 * Ownership: the caller allocates every record and text it passes in. The library
 * copies what it keeps, except for tamsel_inference, whose record texts and callbacks
 * it reads until it has made that request's done call (and never after). Texts the
 * library passes to callbacks are its own: valid for the duration of the callback;
 * a caller that reads them later copies them first.
 *
 * No C++ exception crosses this boundary. */
#ifndef TAMSEL_H
#define TAMSEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(TAMSEL_BUILD)
#define TAMSEL_API __attribute__((visibility("default")))
#else
#define TAMSEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the whole answer generated so far (not a delta), a JSON text and done = 1
 * exactly once, last. Once generation has begun the JSON object holds "tokens_predicted"
 * (tokens generated so far, those of a character not yet complete included) and
 * "tokens_evaluated" (the prompt's tokens), "prompt_n" (those evaluated for this request,
 * past any cached prefix) and "prompt_us" (the microseconds that took); the done call's
 * also holds the request's "choices" with log-probabilities when they were asked for.
 * Empty before generation and on failures. */
typedef void (*tamsel_response_callback)(const char* response, const char* json, uint8_t done);
/* Diagnostic text; one call may hold several lines separated by "[NL]". */
typedef void (*tamsel_log_callback)(const char* text);
/* One new piece (complete UTF-8, a delta), a second text, and done != 0 once, last. */
typedef void (*haldrin_piece_callback)(const char* piece, const char* extra, uint8_t done);

/* KV-cache element codes of cache_type_k / cache_type_v. */
enum {
  TAMSEL_CACHE_DEFAULT = 0, /* 16-bit floats */
  TAMSEL_CACHE_TQ3 = 41,    /* the CPU kernels have no 3-bit cache type: 4-bit blocks as TQ4 */
  TAMSEL_CACHE_TQ4 = 42     /* 4-bit blocks; the value cache falls back to 16 bits without flash attention */
};

enum { TAMSEL_FLASH_ATTN_ON = 1, TAMSEL_FLASH_ATTN_OFF = 2 };

typedef struct tamsel_inference_request {
  int32_t request_id;
  int32_t context_size;
  const char* input; /* the prompt, possibly led by one <img src="data:..."> or <audio src="data:..."> tag */
  int32_t max_tokens;
  int32_t _pad0;
  const char* model_path;
  const char* mmproj_path; /* optional */
  int32_t num_gpu_layers;  /* accepted; the CPU build runs every layer on the CPU */
  int32_t num_threads;
  float temperature; /* <= 0: greedy */
  float top_p;
  int32_t top_k;
  float min_p;
  float penalty_freq;
  float penalty_repeat;
  const char* grammar; /* optional GBNF, start symbol "root" */
  uint64_t reserved1;
  tamsel_log_callback logger; /* optional */
  uint64_t reserved2;
  int32_t cache_type_k;
  int32_t cache_type_v;
  int32_t fresh_prompt;         /* non-zero: the whole prompt is evaluated, no cached prefix reused */
  int32_t flash_attn;           /* TAMSEL_FLASH_ATTN_ON or _OFF; 0 reads as on */
  const char* draft_model_path; /* optional */
  int32_t draft_num_gpu_layers;
  int32_t n_draft;
  float draft_p_min;
  int32_t n_probs;              /* top candidates reported for the first generated token; 0 = none */
  const char* probs_candidates; /* optional, comma-separated texts, e.g. "T,N" */
  int32_t ctx_checkpoints;
  int32_t _pad1;
} tamsel_inference_request;

typedef struct tamsel_tokenize_request {
  const char* input;
  const char* model_path;
} tamsel_tokenize_request;

typedef struct haldrin_open_request {
  const char* model_path;
  int32_t context_size;
  int32_t num_threads;
  int32_t cache_mb;
  int32_t cache_ceil_mb;
  int32_t io_threads;
  int32_t _pad0;
  const char* dense_weights;
  uint8_t overlap;
  uint8_t o_direct;
  uint8_t _pad1[2];
  int32_t n_expert_used;
} haldrin_open_request;

typedef struct haldrin_generate_request {
  const char* prompt;
  int32_t max_tokens;
  float temperature;
  float top_p;
  int32_t top_k;
  uint32_t fixed_u32;
  uint8_t fixed_flag_a;
  uint8_t fixed_flag_b;
  uint8_t _pad0[2];
} haldrin_generate_request;

#ifdef __cplusplus
#define TAMSEL_STATIC_ASSERT static_assert
#else
#define TAMSEL_STATIC_ASSERT _Static_assert
#endif
TAMSEL_STATIC_ASSERT(sizeof(tamsel_inference_request) == 160, "tamsel_inference_request is 160 bytes");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, input) == 8, "input");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, max_tokens) == 16, "max_tokens");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, model_path) == 24, "model_path");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, mmproj_path) == 32, "mmproj_path");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, num_gpu_layers) == 40, "num_gpu_layers");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, temperature) == 48, "temperature");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, top_k) == 56, "top_k");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, penalty_repeat) == 68, "penalty_repeat");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, grammar) == 72, "grammar");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, logger) == 88, "logger");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, cache_type_k) == 104, "cache_type_k");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, flash_attn) == 116, "flash_attn");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, draft_model_path) == 120, "draft_model_path");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, draft_p_min) == 136, "draft_p_min");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, n_probs) == 140, "n_probs");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, probs_candidates) == 144, "probs_candidates");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_inference_request, ctx_checkpoints) == 152, "ctx_checkpoints");
TAMSEL_STATIC_ASSERT(sizeof(tamsel_tokenize_request) == 16, "tamsel_tokenize_request is 16 bytes");
TAMSEL_STATIC_ASSERT(offsetof(tamsel_tokenize_request, model_path) == 8, "model_path");
TAMSEL_STATIC_ASSERT(sizeof(haldrin_open_request) == 48, "haldrin_open_request is 48 bytes");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, cache_mb) == 16, "cache_mb");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, io_threads) == 24, "io_threads");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, dense_weights) == 32, "dense_weights");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, overlap) == 40, "overlap");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, o_direct) == 41, "o_direct");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_open_request, n_expert_used) == 44, "n_expert_used");
TAMSEL_STATIC_ASSERT(sizeof(haldrin_generate_request) == 32, "haldrin_generate_request is 32 bytes");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_generate_request, max_tokens) == 8, "max_tokens");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_generate_request, top_k) == 20, "top_k");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_generate_request, fixed_u32) == 24, "fixed_u32");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_generate_request, fixed_flag_a) == 28, "fixed_flag_a");
TAMSEL_STATIC_ASSERT(offsetof(haldrin_generate_request, fixed_flag_b) == 29, "fixed_flag_b");

/* Queues a generation and returns at once; it runs on the library's own thread, one
 * request at a time in arrival order. Loads model_path with the record's load values
 * the first time and keeps it; a later request whose context size, cache types or
 * flash-attention switch differ gets a fresh context on the same weights.
 * `callback` is called zero or more times with done = 0, then exactly once with
 * done = 1, also when the request was cancelled or failed; a failure's response text
 * begins with "Error:" (load failures say "Failed to load model"). With n_probs or
 * probs_candidates set, the done call's JSON is
 *   {"choices":[{"text":...,"logprobs":{"candidates":{text: logit,...},"logZ":...}}]}
 * where each candidate's value is the raw logit of its (first) token at the first
 * generated position and logZ the log of the sum of exp(logit) over the vocabulary,
 * so exp(value - logZ) is the token's probability. */
TAMSEL_API void tamsel_inference(tamsel_inference_request request, tamsel_response_callback callback);

/* Ends that request soon; it still makes its done call. Unknown ids are ignored. */
TAMSEL_API void tamsel_inference_cancel(int32_t request_id);

/* Cancels everything, waits for the generation thread and frees every model. */
TAMSEL_API void tamsel_shutdown(void);

/* Frees the model loaded for the path. Requests for it that are running or queued are
 * cancelled (each still makes its done call); returns once none uses the model. */
TAMSEL_API void tamsel_free_model(const char* model_path);

/* The thread count the token decodes of the model loaded for the path settled on in its
 * last request, up to the request's count: the one a timing of the counts chose, or fewer
 * on a busy machine (the settings' "Auto"). 0 before its first request in this process. */
TAMSEL_API int32_t tamsel_decode_threads(const char* model_path);

/* The file where the thread counts calibrations choose are kept across restarts, per model
 * file and machine (written atomically, read back within bounds); null or "" for none. */
TAMSEL_API void tamsel_set_calibration_file(const char* path);

/* Writes the KV state and its token list of the model loaded for the path to the file
 * (atomically: a temporary file, then a rename). 1 = saved, 0 = not saved. */
TAMSEL_API int32_t tamsel_state_save(const char* model_path, const char* state_path);

/* Restores a file of tamsel_state_save into the model loaded for the path; the next
 * generation reuses it as far as its prompt matches. Returns the number of tokens
 * restored, -1 on failure (the model's cache is then empty). */
TAMSEL_API int32_t tamsel_state_load(const char* model_path, const char* state_path);

/* Number of tokens of input under the model's tokenizer, beginning-of-text included.
 * Reads only the vocabulary when the model is not loaded. (size_t)-1 on failure. */
TAMSEL_API size_t tamsel_tokenize(tamsel_tokenize_request request);

/* Asked between the chunks of a long count; non-zero stops it. */
typedef int32_t (*tamsel_stop_query)(void* user_data);

/* As tamsel_tokenize, with a long input counted in chunks of about 64 KiB that end at a
 * word break, and `should_stop` (when not null) asked with `user_data` before each, on the
 * calling thread: when it answers non-zero the count ends and (size_t)-2 is returned.
 * Tokens that form across a cut are counted on the text around it, so the total is the
 * whole text's; only a run of over 256 KiB without a blank or line break is cut inside,
 * and there it can be a few tokens off. */
TAMSEL_API size_t tamsel_tokenize_stoppable(tamsel_tokenize_request request, tamsel_stop_query should_stop,
                                            void* user_data);

/* The token ids of input under the model's tokenizer, without the beginning-of-text
 * token (special tokens written in the text are recognised). Writes at most `capacity`
 * ids and returns how many the text has (call again with a larger buffer when that is
 * more than `capacity`); -1 on failure. */
TAMSEL_API int32_t tamsel_tokenize_ids(tamsel_tokenize_request request, int32_t* tokens, int32_t capacity);

/* Embeds input with the model at the path (kept as the embedding model; mean pooling).
 * normalize: 2 = Euclidean (unit length), 0 = none. Writes min(n, max_values) floats
 * and returns that count; 0 or less = no embedding. */
TAMSEL_API int32_t tamsel_embedding(const char* model_path, const char* input, int32_t normalize, float* output,
                                    int32_t max_values);

/* Frees the embedding model; nothing happens when none is loaded. */
TAMSEL_API void tamsel_embedding_free(void);

/* Returns the model's expert count (less than 1: not a mixture of experts) and writes
 * its architecture name, NUL-terminated, into the buffer of `buffer_size` bytes. Reads
 * the file's metadata only. */
TAMSEL_API int32_t haldrin_probe_model(const char* model_path, char* buffer, int32_t buffer_size);

/* Opens an expert-streaming session and returns its handle (> 0), 0 on failure.
 * The weights stay memory-mapped and are never locked: the system pages expert
 * weights in as the router picks them and drops cold ones under memory pressure.
 * cache_mb, cache_ceil_mb, io_threads, dense_weights, overlap, o_direct and
 * n_expert_used are accepted and not used by this engine. */
TAMSEL_API int32_t haldrin_session_open(haldrin_open_request request);

/* Generates on the calling thread, calling `callback` synchronously with each piece
 * and once with done = 1. One generation at a time per session; a second waits. The
 * done call's second text is empty when the generation ended normally or was
 * cancelled, and begins with "Error:" when it failed. */
TAMSEL_API void haldrin_session_generate(int32_t handle, haldrin_generate_request request,
                                         haldrin_piece_callback callback);

/* Stops the session's running generation before its next token (it still makes its
 * done call). Nothing happens when none runs; the next generation is not affected. */
TAMSEL_API void haldrin_session_cancel(int32_t handle);

/* Releases the session, stopping and waiting for a generation that runs on it. */
TAMSEL_API void haldrin_session_close(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* TAMSEL_H */

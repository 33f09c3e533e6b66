#pragma once

// Snorrel: the router model's engine. It turns a short request into tool calls over the
// tool schemas it was bound to, as five exported C functions. No exception leaves them.
//
// The model is the GGUF file named by SNORREL_MODEL_PATH (read when no model is loaded
// yet) or the bytes handed to snorrel_load. Calls must not overlap; the app makes them all
// from one worker thread.
//
// Results: 0 or more success; -2 bad argument; -3 no model loaded; -4 evaluation failed;
// -5 the prompt does not fit the context; -6 no tools bound; -7 output buffer too small;
// -8 the tools give no usable grammar; -9 out of memory or another internal failure.

#include <stdint.h>

#if defined(_WIN32)
#define SNORREL_API __declspec(dllexport)
#else
#define SNORREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 1 when a model is loaded (loading the SNORREL_MODEL_PATH file first when none is), else 0.
SNORREL_API int32_t snorrel_probe(void);

// Binds the facts line and the tool schemas (a JSON array of {"name", "description",
// "parameters"}) and evaluates the prompt they make. `index_path` (or null) names a file
// that caches the evaluated prompt between runs; a file that does not match is ignored
// and rewritten. Returns the number of tools bound; after a failure no tools are bound.
SNORREL_API int32_t snorrel_init(const char* facts, const char* tools_json, const char* index_path);

// Plans the query: writes one NUL-terminated JSON object {"function_calls": [...], ...}
// of at most `out_size` bytes into `out` (at least 64). `max_tokens` is kept within 1..256.
// Returns the number of calls in the reply.
SNORREL_API int32_t snorrel_complete(const char* query, int32_t max_tokens, char* out, int32_t out_size);

// Forgets the last query; the bound tools stay evaluated.
SNORREL_API void snorrel_reset(void);

// Loads the model from `len` bytes of a GGUF file (copied during the call); 0 on success.
SNORREL_API int32_t snorrel_load(const uint8_t* bytes, uint64_t len);

#ifdef __cplusplus
}  // extern "C"
#endif

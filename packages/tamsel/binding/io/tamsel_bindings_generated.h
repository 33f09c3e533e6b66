/*
 * Declares the C records, callback types and function wrappers through which the app calls the
 * library. A caller fills a record, gets a TamselBindings for its thread and calls a wrapper; the
 * wrapper looks its function up once, stores the pointer in its own slot and calls it. The records
 * cross the boundary as raw memory, so their field order, widths and padding are part of the
 * contract and a mismatch is caught here at compile time only where an assert covers it. Library
 * and lookup failures are reported as exceptions, while the functions' own results come back as
 * plain numbers.
 */
#pragma once

// The app's view of the Tamsel framework's exported functions and records. The records
// are laid out byte for byte as the framework reads them; the asserts below keep them so.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvelle::tamsel {

extern "C" {
using TamselResponseCallback = void (*)(const char* response, const char* json, uint8_t done);
using TamselLogCallback = void (*)(const char* text);
using HaldrinPieceCallback = void (*)(const char* piece, const char* extra, uint8_t done);
using TamselStopQuery = int32_t (*)(void* userData);

// Pointers are 8 bytes wide in this layout and must start at multiples of 8. Adding, removing or
// reordering a field shifts the ones behind it, so the library's own definition has to change
// together with this one.
struct TamselNativeInferenceRequest {
  int32_t request_id;
  int32_t context_size;
  char* input;
  int32_t max_tokens;
  // Names the gap before the next pointer: max_tokens ends at byte 20, and model_path has to start
  // at 24.
  int32_t pad0;
  char* model_path;
  char* mmproj_path;
  int32_t num_gpu_layers;
  int32_t num_threads;
  float temperature;
  float top_p;
  int32_t top_k;
  float min_p;
  float penalty_freq;
  float penalty_repeat;
  char* grammar;
  uint64_t reserved1;
  TamselLogCallback logger;
  uint64_t reserved2;
  int32_t cache_type_k;
  int32_t cache_type_v;
  int32_t fresh_prompt;
  int32_t flash_attn;
  char* draft_model_path;
  int32_t draft_num_gpu_layers;
  int32_t n_draft;
  float draft_p_min;
  int32_t n_probs;
  char* probs_candidates;
  int32_t ctx_checkpoints;
  // Fills the tail: ctx_checkpoints ends at 156, and the size must be a multiple of 8, which gives
  // 160.
  int32_t pad1;
};

// Shared by the counting calls and the id call; both fields are borrowed pointers to
// NUL-terminated text.
struct TamselNativeTokenizeRequest {
  char* input;
  char* model_path;
};

struct HaldrinNativeOpenRequest {
  char* model_path;
  int32_t context_size;
  int32_t num_threads;
  int32_t cache_mb;
  int32_t cache_ceil_mb;
  int32_t io_threads;
  // io_threads ends at 28, so four bytes are needed before the pointer at 32.
  int32_t pad0;
  char* dense_weights;
  uint8_t overlap;
  uint8_t o_direct;
  // The two one-byte flags end at 42; two more bytes bring n_expert_used to its 4-byte boundary at
  // 44.
  uint8_t pad1[2];
  int32_t n_expert_used;
};

struct HaldrinNativeGenerateRequest {
  char* prompt;
  int32_t max_tokens;
  float temperature;
  float top_p;
  int32_t top_k;
  uint32_t fixed_u32;
  uint8_t fixed_flag_a;
  uint8_t fixed_flag_b;
  // Bytes 30 and 31, which round the record up to 32.
  uint8_t pad0[2];
};
}

// The asserts check places and sizes, not types: a float exchanged for an int32_t at the same
// offset would still compile. They also tie the build to 64-bit pointers, since with 4-byte
// pointers the sizes no longer match.
static_assert(sizeof(TamselNativeInferenceRequest) == 160);
static_assert(offsetof(TamselNativeInferenceRequest, context_size) == 4);
static_assert(offsetof(TamselNativeInferenceRequest, input) == 8);
static_assert(offsetof(TamselNativeInferenceRequest, max_tokens) == 16);
static_assert(offsetof(TamselNativeInferenceRequest, model_path) == 24);
static_assert(offsetof(TamselNativeInferenceRequest, mmproj_path) == 32);
static_assert(offsetof(TamselNativeInferenceRequest, num_gpu_layers) == 40);
static_assert(offsetof(TamselNativeInferenceRequest, num_threads) == 44);
static_assert(offsetof(TamselNativeInferenceRequest, temperature) == 48);
static_assert(offsetof(TamselNativeInferenceRequest, top_p) == 52);
static_assert(offsetof(TamselNativeInferenceRequest, top_k) == 56);
static_assert(offsetof(TamselNativeInferenceRequest, min_p) == 60);
static_assert(offsetof(TamselNativeInferenceRequest, penalty_freq) == 64);
static_assert(offsetof(TamselNativeInferenceRequest, penalty_repeat) == 68);
static_assert(offsetof(TamselNativeInferenceRequest, grammar) == 72);
static_assert(offsetof(TamselNativeInferenceRequest, reserved1) == 80);
static_assert(offsetof(TamselNativeInferenceRequest, logger) == 88);
static_assert(offsetof(TamselNativeInferenceRequest, reserved2) == 96);
static_assert(offsetof(TamselNativeInferenceRequest, cache_type_k) == 104);
static_assert(offsetof(TamselNativeInferenceRequest, cache_type_v) == 108);
static_assert(offsetof(TamselNativeInferenceRequest, fresh_prompt) == 112);
static_assert(offsetof(TamselNativeInferenceRequest, flash_attn) == 116);
static_assert(offsetof(TamselNativeInferenceRequest, draft_model_path) == 120);
static_assert(offsetof(TamselNativeInferenceRequest, draft_num_gpu_layers) == 128);
static_assert(offsetof(TamselNativeInferenceRequest, n_draft) == 132);
static_assert(offsetof(TamselNativeInferenceRequest, draft_p_min) == 136);
static_assert(offsetof(TamselNativeInferenceRequest, n_probs) == 140);
static_assert(offsetof(TamselNativeInferenceRequest, probs_candidates) == 144);
static_assert(offsetof(TamselNativeInferenceRequest, ctx_checkpoints) == 152);
static_assert(sizeof(TamselNativeTokenizeRequest) == 16);
static_assert(offsetof(TamselNativeTokenizeRequest, model_path) == 8);
static_assert(sizeof(HaldrinNativeOpenRequest) == 48);
static_assert(offsetof(HaldrinNativeOpenRequest, context_size) == 8);
static_assert(offsetof(HaldrinNativeOpenRequest, num_threads) == 12);
static_assert(offsetof(HaldrinNativeOpenRequest, cache_mb) == 16);
static_assert(offsetof(HaldrinNativeOpenRequest, cache_ceil_mb) == 20);
static_assert(offsetof(HaldrinNativeOpenRequest, io_threads) == 24);
static_assert(offsetof(HaldrinNativeOpenRequest, dense_weights) == 32);
static_assert(offsetof(HaldrinNativeOpenRequest, overlap) == 40);
static_assert(offsetof(HaldrinNativeOpenRequest, o_direct) == 41);
static_assert(offsetof(HaldrinNativeOpenRequest, n_expert_used) == 44);
static_assert(sizeof(HaldrinNativeGenerateRequest) == 32);
static_assert(offsetof(HaldrinNativeGenerateRequest, max_tokens) == 8);
static_assert(offsetof(HaldrinNativeGenerateRequest, temperature) == 12);
static_assert(offsetof(HaldrinNativeGenerateRequest, top_p) == 16);
static_assert(offsetof(HaldrinNativeGenerateRequest, top_k) == 20);
static_assert(offsetof(HaldrinNativeGenerateRequest, fixed_u32) == 24);
static_assert(offsetof(HaldrinNativeGenerateRequest, fixed_flag_a) == 28);
static_assert(offsetof(HaldrinNativeGenerateRequest, fixed_flag_b) == 29);

// The library could not be opened or lacks a function.
class TamselLoadError : public std::runtime_error {
 public:
  // The message is stored as UTF-8, so code that catches it can turn what() back with
  // QString::fromUtf8 without losing characters.
  explicit TamselLoadError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The framework's library on this thread: opened on first use and kept for the
// thread's life (each worker and the UI thread have their own). Throws TamselLoadError.
void* tamselLibraryHandle();

// Where the library is looked for, in order: "tamsel.framework/tamsel", libtamsel.so
// beside the app library, beside the program and in its ../lib, then the loader's own
// search. A path set here (tests) is tried alone.
QStringList tamselLibraryCandidates();
// Call it before the thread under test first opens the library.
void setTamselLibraryPathForTesting(const QString& path);

// The framework's functions over one library handle, each looked up by name on first use.
class TamselBindings {
 public:
  // Borrows the handle and never closes it. Nothing is looked up here, so a missing function goes
  // unnoticed until its wrapper is called or resolve is asked for it.
  explicit TamselBindings(void* handle) : _handle(handle) {}
  // The bindings of the calling thread's handle.
  static TamselBindings& forThisThread();

  void tamsel_inference(TamselNativeInferenceRequest request, TamselResponseCallback callback);
  void tamsel_inference_cancel(int32_t requestId);
  void tamsel_shutdown();
  void tamsel_free_model(const char* modelPath);
  int32_t tamsel_state_save(const char* modelPath, const char* statePath);
  int32_t tamsel_state_load(const char* modelPath, const char* statePath);
  // The unsigned result also carries failure codes: the tokenize worker reads it as a signed
  // number, so size_t(-2) becomes -2, a count that was stopped.
  size_t tamsel_tokenize(TamselNativeTokenizeRequest request);
  // shouldStop receives userData back untouched; a non-zero answer asks for the count to stop.
  size_t tamsel_tokenize_stoppable(TamselNativeTokenizeRequest request, TamselStopQuery shouldStop, void* userData);
  // The result may exceed capacity; the caller here takes it as the room needed and calls again
  // with a larger buffer.
  int32_t tamsel_tokenize_ids(TamselNativeTokenizeRequest request, int32_t* tokens, int32_t capacity);
  // Returns the number of values; the caller treats anything below 1 as no embedding and caps a
  // number above maxValues.
  int32_t tamsel_embedding(const char* modelPath, const char* input, int32_t normalize, float* output,
                           int32_t maxValues);
  void tamsel_embedding_free();
  int32_t haldrin_probe_model(const char* modelPath, char* buffer, int32_t bufferSize);
  int32_t haldrin_session_open(HaldrinNativeOpenRequest request);
  // Blocks until the generation is over and calls back on the calling thread meanwhile, so it
  // needs a thread of its own.
  void haldrin_session_generate(int32_t handle, HaldrinNativeGenerateRequest request, HaldrinPieceCallback callback);
  void haldrin_session_cancel(int32_t handle);
  void haldrin_session_close(int32_t handle);

  // Looks a function up now (the embedding worker does at its start); throws when missing.
  void* resolve(const char* name);

 private:
  // A null slot means not looked up yet. When resolve throws, the slot stays null and the next
  // call looks again. Fn must match the C signature exactly, as the cast is unchecked, and each
  // name needs its own slot, or a pointer cached for one function would be called as another. The
  // slots have no lock, so one object must stay on one thread.
  template <typename Fn>
  Fn fn(const char* name, void*& slot) {
    if (!slot) slot = resolve(name);
    return reinterpret_cast<Fn>(slot);
  }
  void* _handle;
  // One cached pointer per wrapper, filled by fn; resolve itself does not store anything here.
  void* _inference = nullptr;
  void* _cancel = nullptr;
  void* _shutdown = nullptr;
  void* _freeModel = nullptr;
  void* _stateSave = nullptr;
  void* _stateLoad = nullptr;
  void* _tokenize = nullptr;
  void* _tokenizeStoppable = nullptr;
  void* _tokenizeIds = nullptr;
  void* _embedding = nullptr;
  void* _embeddingFree = nullptr;
  void* _probe = nullptr;
  void* _open = nullptr;
  void* _generate = nullptr;
  void* _cancelSession = nullptr;
  void* _close = nullptr;
};

}  // namespace corvelle::tamsel

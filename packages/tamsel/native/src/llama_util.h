// Small helpers over llama.cpp shared by the chat engine and the expert-streaming engine.
#pragma once

#include "llama-cpp.h"
#include "llama.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamsel {

using ModelPtr = llama_model_ptr;
using ContextPtr = llama_context_ptr;
using SamplerPtr = llama_sampler_ptr;

// Starts the backend once per process and routes llama.cpp's log lines: errors of a
// load are collected for the failing request's message, the rest is dropped.
void ensureBackend();
// Error lines llama.cpp logged on this thread since the last call.
std::string takeThreadErrors();

// A model for the path, or null with the reason in *error.
ModelPtr loadModel(const std::string& path, int gpuLayers, bool vocabOnly, std::string* error);

// The text's tokens; `addSpecial` adds what the model adds to every text (never a
// second beginning-of-text when the text already starts with it).
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool addSpecial,
                                  bool parseSpecial);
std::string tokenPiece(const llama_vocab* vocab, llama_token token, bool special);

enum class PromptFit { Fits, TooLong, Cancelled, Failed };

// Tokenizes a prompt that must hold at most `limit` tokens, as `tokenize` does, without
// reading all of a text that is plainly longer: a long text is counted chunk by chunk
// and refused as soon as the count passes the limit, and `cancel` is checked between
// chunks. *tokens is filled only when the result is Fits.
PromptFit tokenizeWithin(const llama_vocab* vocab, const std::string& text, bool addSpecial, bool parseSpecial,
                         size_t limit, const std::atomic<bool>* cancel, std::vector<llama_token>* tokens);

// What countTokens gives back when `stop` ended it.
constexpr int64_t kCountStopped = -2;

// The number of tokens `tokenize` would give the text (without dropping a doubled
// beginning-of-text), or -1 when the tokenizer fails. A long text is counted chunk by
// chunk and `stop` (when set) is asked between chunks: when it answers true the count
// ends with kCountStopped. Chunks end at a word break; where two meet, the text around
// the cut is counted whole and with the cut, and the difference added, so merges across
// the cut and the blank a tokenizer puts before each text are counted as in the whole
// text. Only a run of over 256 KiB without a word break is cut inside, and there the
// count can be a few tokens off.
int64_t countTokens(const llama_vocab* vocab, const std::string& text, bool addSpecial, bool parseSpecial,
                    const std::function<bool()>& stop);

// A JSON string literal of the text; bytes that are not UTF-8 become U+FFFD, so the
// document stays valid whatever the model produced.
std::string jsonEscape(const std::string& text);
bool isValidUtf8(const std::string& text);

// Decodes tokens at positions from `startPos` in sequence 0, in batches, asking for
// logits of the last one only. Checks `cancel` between batches. Returns 0, or the
// llama_decode status (2 = aborted).
int decodeTokens(llama_context* ctx, const llama_token* tokens, size_t count, int startPos, int batchSize,
                 const std::atomic<bool>* cancel);

// Keeps the longest prefix of `cached` shared with `tokens` in the context's memory and
// returns its length; at least one token of `tokens` is always left to decode.
size_t reusePrefix(llama_context* ctx, std::vector<llama_token>& cached, const std::vector<llama_token>& tokens);

struct SamplingValues {
  float temperature = 0.7f;
  float topP = 0.95f;
  int topK = 40;
  float minP = 0.05f;
  float penaltyRepeat = 1.1f;
  float penaltyFreq = 0.0f;
  std::string grammar;
};
// The sampler chain; null with *error when the grammar does not parse.
SamplerPtr makeSampler(const llama_vocab* vocab, const SamplingValues& values, std::string* error);

// Whether the chain for these values is the greedy choice alone: no temperature, no
// penalty, no grammar. Such a choice needs no chain: greedyToken() reads it off the logits.
bool isPlainGreedy(const SamplingValues& values);
// The token the greedy sampler picks at output `idx` (-1: the last), the first of equal
// largest logits, without copying the vocabulary into a candidate list.
llama_token greedyToken(llama_context* ctx, int32_t idx, int nVocab);

}  // namespace tamsel

/*
 * Checks a grammar, and a text against it, by driving llama.cpp's grammar sampler one byte token
 * at a time. Each probe builds its own sampler, so no parse state passes from one call to the
 * next; only the vocabulary is shared. A byte is first tested and then accepted, which moves the
 * grammar on to the next position. After the last byte, the end-of-sequence token tells a complete
 * text from a mere beginning.
 */
#include "grammar_probe.h"

#include "tiny_gguf.h"

#include <llama.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace corvelle::test {

namespace {

const llama_vocab* tinyVocab() {
  // The model is kept for the life of the process, because samplers use its vocabulary. If loading
  // throws, the static stays uninitialised and the next call tries again.
  static llama_model* model = [] {
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    params.n_gpu_layers = 0;
    llama_model* loaded = llama_model_load_from_file(tinyGgufPath().c_str(), params);
    if (!loaded) throw std::runtime_error("the tiny model's vocabulary did not load");
    return loaded;
  }();
  return llama_model_get_vocab(model);
}

using Sampler = std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)>;

Sampler grammarSampler(const std::string& grammar) {
  return Sampler(llama_sampler_init_grammar(tinyVocab(), grammar.c_str(), "root"), &llama_sampler_free);
}

// Whether the sampler's grammar leaves the token possible next.
bool allows(llama_sampler* sampler, llama_token token) {
  // The logit starts at a finite 0 and the grammar sets it to minus infinity for a token it
  // forbids, so finiteness is the answer.
  llama_token_data data{token, 0.0f, 0.0f};
  llama_token_data_array array{&data, 1, -1, false};
  llama_sampler_apply(sampler, &array);
  return std::isfinite(data.logit);
}

}  // namespace

bool grammarParses(const std::string& grammar) { return grammarSampler(grammar) != nullptr; }

GrammarVerdict probeGrammar(const std::string& grammar, const std::string& text) {
  Sampler sampler = grammarSampler(grammar);
  if (!sampler) return GrammarVerdict::Invalid;
  // The byte must be unsigned: 0xE2 has to add 226 to the first byte token, where a signed char
  // could add a negative number.
  for (const unsigned char byte : text) {
    const llama_token token = kTinyFirstByteToken + byte;
    if (!allows(sampler.get(), token)) return GrammarVerdict::Rejected;
    llama_sampler_accept(sampler.get(), token);
  }
  return allows(sampler.get(), llama_vocab_eos(tinyVocab())) ? GrammarVerdict::Accepted : GrammarVerdict::Unfinished;
}

}  // namespace corvelle::test

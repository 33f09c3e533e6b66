// The bare decode loop over a build of the same llama.cpp sources made for this machine
// (-march=native), as a helper process of local_decode: the two libraries cannot share
// one process. Commands on stdin, one answer line each on stdout:
//
//   (at start, once loaded)    ->  ready
//   run <tokens> <prompt...>   ->  <tokens decoded> <seconds from the first token>
//   prefill 0 <prompt...>      ->  <tokens decoded (at most a batch)> <seconds of their decode and first sample>
//                                  <the prompt's tokens>
//
//   local_decode_native <model> <threads>

#include "ggml-cpu.h"
#include "llama.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void quietLog(lm_ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: local_decode_native <model> <threads>\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  llama_log_set(quietLog, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(argv[1], mp);
  if (!model) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 2048;
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  cp.n_seq_max = 1;
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) {
    std::fprintf(stderr, "cannot make a context for %s\n", argv[1]);
    return 1;
  }
  // The best the library offers: a persistent pool, as its own tools use. It starts
  // paused: its threads would otherwise poll for work from the start, on the cores of
  // whatever round the bench runs meanwhile.
  lm_ggml_threadpool_params tpp = lm_ggml_threadpool_params_default(threads);
  tpp.paused = true;
  lm_ggml_threadpool* pool = lm_ggml_threadpool_new(&tpp);
#if defined(LOCAL_DECODE_PATCHED)
  // Our pool starts as on a shared machine: run it as the app-library bare loop runs its
  // own, as the engine's once its calibration found the cores its own.
  if (pool) lm_ggml_threadpool_set_machine_shared(pool, false);
#endif
  if (pool) llama_attach_threadpool(ctx, pool, pool);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_sampler* greedy = llama_sampler_init_greedy();
  // Loaded: the bench starts its rounds only now, so that no round meets the load.
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    int maxTokens = 0;
    in >> command >> maxTokens;
    if (command != "run" && command != "prefill") break;
    std::string prompt;
    std::getline(in, prompt);
    if (!prompt.empty() && prompt[0] == ' ') prompt.erase(0, 1);
    llama_memory_clear(llama_get_memory(ctx), true);
    std::vector<llama_token> tokens(prompt.size() + 8);
    const int n =
        llama_tokenize(vocab, prompt.data(), int(prompt.size()), tokens.data(), int(tokens.size()), true, true);
    tokens.resize(size_t(std::min(std::max(n, 0), int(cp.n_batch))));
    if (command == "prefill") {
      const auto begin = std::chrono::steady_clock::now();
      llama_decode(ctx, llama_batch_get_one(tokens.data(), int(tokens.size())));
      (void)llama_sampler_sample(greedy, ctx, -1);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (pool) lm_ggml_threadpool_pause(pool);
      std::printf("%zu %.6f %d\n", tokens.size(), seconds, n);
      std::fflush(stdout);
      continue;
    }
    llama_decode(ctx, llama_batch_get_one(tokens.data(), int(tokens.size())));
    llama_token token = llama_sampler_sample(greedy, ctx, -1);
    const auto start = std::chrono::steady_clock::now();
    int decoded = 0;
    while (decoded < maxTokens && !llama_vocab_is_eog(vocab, token)) {
      ++decoded;
      if (decoded >= maxTokens) break;
      llama_decode(ctx, llama_batch_get_one(&token, 1));
      token = llama_sampler_sample(greedy, ctx, -1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The pool's threads would spin on for a while after the last decode (the library's
    // default polling, over 100 ms on some processors) and take the cores from the round
    // that comes next; paused, they sleep until the next decode wakes them.
    if (pool) lm_ggml_threadpool_pause(pool);
    std::printf("%d %.6f\n", decoded, seconds);
    std::fflush(stdout);
  }
  llama_sampler_free(greedy);
  llama_free(ctx);
  if (pool) lm_ggml_threadpool_free(pool);
  llama_model_free(model);
  return 0;
}

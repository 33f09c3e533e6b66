// The exported functions: copy what is kept, catch everything, answer by value.
#include "engine.h"
#include "haldrin.h"
#include "tamsel.h"

#include <cstring>

using tamsel::Engine;

namespace {

std::string text(const char* p) { return p ? std::string(p) : std::string(); }

}  // namespace

extern "C" {

TAMSEL_API void tamsel_inference(tamsel_inference_request request, tamsel_response_callback callback) {
  if (!callback) return;
  try {
    auto job = std::make_shared<tamsel::Job>();
    job->id = request.request_id;
    job->contextSize = request.context_size;
    job->input = text(request.input);
    job->maxTokens = request.max_tokens;
    job->modelPath = text(request.model_path);
    job->mmprojPath = text(request.mmproj_path);
    job->gpuLayers = request.num_gpu_layers;
    job->threads = request.num_threads;
    job->sampling.temperature = request.temperature;
    job->sampling.topP = request.top_p;
    job->sampling.topK = request.top_k;
    job->sampling.minP = request.min_p;
    job->sampling.penaltyFreq = request.penalty_freq;
    job->sampling.penaltyRepeat = request.penalty_repeat > 0.0f ? request.penalty_repeat : 1.0f;
    job->sampling.grammar = text(request.grammar);
    job->logger = request.logger;
    job->cacheTypeK = request.cache_type_k;
    job->cacheTypeV = request.cache_type_v;
    job->flashAttn = request.flash_attn != TAMSEL_FLASH_ATTN_OFF;
    job->draftModelPath = text(request.draft_model_path);
    job->draftGpuLayers = request.draft_num_gpu_layers;
    job->nDraft = request.n_draft;
    job->draftPMin = request.draft_p_min;
    job->nProbs = request.n_probs;
    job->freshPrompt = request.fresh_prompt != 0;
    job->probsCandidates = text(request.probs_candidates);
    job->callback = callback;
    if (job->modelPath.empty()) {
      callback("Error: Failed to load model: no model path", "", 1);
      return;
    }
    Engine::instance().submit(std::move(job));
  } catch (const std::exception& e) {
    callback((std::string("Error: ") + e.what()).c_str(), "", 1);
  } catch (...) {
    callback("Error: unknown failure", "", 1);
  }
}

TAMSEL_API void tamsel_inference_cancel(int32_t request_id) {
  try {
    Engine::instance().cancel(request_id);
  } catch (...) {
  }
}

TAMSEL_API void tamsel_shutdown(void) {
  try {
    Engine::instance().shutdown();
    tamsel::closeAllSessions();
  } catch (...) {
  }
}

TAMSEL_API void tamsel_free_model(const char* model_path) {
  try {
    Engine::instance().freeModel(text(model_path));
  } catch (...) {
  }
}

TAMSEL_API void tamsel_set_calibration_file(const char* path) {
  try {
    tamsel::setCalibrationFile(path ? path : "");
  } catch (...) {
  }
}

TAMSEL_API int32_t tamsel_decode_threads(const char* model_path) {
  try {
    return model_path ? tamsel::decodeThreadsInUse(model_path) : 0;
  } catch (...) {
    return 0;
  }
}

TAMSEL_API int32_t tamsel_state_save(const char* model_path, const char* state_path) {
  try {
    if (!model_path || !state_path) return 0;
    return Engine::instance().saveState(model_path, state_path);
  } catch (...) {
    return 0;
  }
}

TAMSEL_API int32_t tamsel_state_load(const char* model_path, const char* state_path) {
  try {
    if (!model_path || !state_path) return -1;
    return Engine::instance().loadState(model_path, state_path);
  } catch (...) {
    return -1;
  }
}

TAMSEL_API size_t tamsel_tokenize(tamsel_tokenize_request request) {
  try {
    if (!request.model_path) return size_t(-1);
    const int64_t n = Engine::instance().tokenCount(request.model_path, text(request.input));
    return n < 0 ? size_t(-1) : size_t(n);
  } catch (...) {
    return size_t(-1);
  }
}

TAMSEL_API size_t tamsel_tokenize_stoppable(tamsel_tokenize_request request, tamsel_stop_query should_stop,
                                            void* user_data) {
  try {
    if (!request.model_path) return size_t(-1);
    std::function<bool()> stop = [should_stop, user_data]() { return should_stop(user_data) != 0; };
    if (!should_stop) stop = []() { return false; };
    const int64_t n = Engine::instance().tokenCount(request.model_path, text(request.input), stop);
    if (n == tamsel::kCountStopped) return size_t(-2);
    return n < 0 ? size_t(-1) : size_t(n);
  } catch (...) {
    return size_t(-1);
  }
}

TAMSEL_API int32_t tamsel_tokenize_ids(tamsel_tokenize_request request, int32_t* tokens, int32_t capacity) {
  try {
    if (!request.model_path) return -1;
    return Engine::instance().tokenIds(request.model_path, text(request.input), tokens, capacity);
  } catch (...) {
    return -1;
  }
}

TAMSEL_API int32_t tamsel_embedding(const char* model_path, const char* input, int32_t normalize, float* output,
                                    int32_t max_values) {
  try {
    if (!model_path || !input) return 0;
    return Engine::instance().embed(model_path, input, normalize, output, max_values);
  } catch (...) {
    return 0;
  }
}

TAMSEL_API void tamsel_embedding_free(void) {
  try {
    Engine::instance().freeEmbedding();
  } catch (...) {
  }
}

TAMSEL_API int32_t haldrin_probe_model(const char* model_path, char* buffer, int32_t buffer_size) {
  try {
    return tamsel::probeModel(model_path, buffer, buffer_size);
  } catch (...) {
    return -1;
  }
}

TAMSEL_API int32_t haldrin_session_open(haldrin_open_request request) {
  try {
    return tamsel::openSession(request);
  } catch (...) {
    return 0;
  }
}

TAMSEL_API void haldrin_session_generate(int32_t handle, haldrin_generate_request request,
                                         haldrin_piece_callback callback) {
  try {
    tamsel::generate(handle, request, callback);
  } catch (const std::exception& e) {
    if (callback) callback("", (std::string("Error: ") + e.what()).c_str(), 1);
  } catch (...) {
    if (callback) callback("", "Error: unknown failure", 1);
  }
}

TAMSEL_API void haldrin_session_cancel(int32_t handle) {
  try {
    tamsel::cancelSession(handle);
  } catch (...) {
  }
}

TAMSEL_API void haldrin_session_close(int32_t handle) {
  try {
    tamsel::closeSession(handle);
  } catch (...) {
  }
}

}  // extern "C"

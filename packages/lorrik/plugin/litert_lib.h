#pragma once

// The LiteRT-LM library's exported functions as the Lorrik plug-in uses them, one method
// each. Handles are opaque; every object a create gives is released through its own delete.
// A create that fails answers null and, when `error` is not null, says why in it. The
// library serialises the operations of one engine itself; a conversation runs one
// generation at a time.

#include <memory>
#include <string>

namespace corvelle::lorrik {

struct LiteRtLmEngineSettings;
struct LiteRtLmEngine;
struct LiteRtLmLoadedFile;
struct LiteRtLmSamplerParams;
struct LiteRtLmSessionConfig;
struct LiteRtLmConversationConfig;
struct LiteRtLmConversation;
struct LiteRtLmJsonResponse;
struct LiteRtLmStreamChunk;

// Called for each chunk of a streamed reply, in order, on the thread that started the
// stream. Answering false stops the stream: no further chunk comes and the generation ends.
using LiteRtLmStreamCallback = bool (*)(void* userData, const LiteRtLmStreamChunk* chunk);

class LiteRtLib {
 public:
  virtual ~LiteRtLib() = default;

  // Engine settings. Backends are named "gpu" and "cpu"; a null vision or audio backend
  // leaves that input out.
  virtual LiteRtLmEngineSettings* litert_lm_engine_settings_create(const char* modelPath, const char* backend,
                                                                   const char* visionBackend, const char* audioBackend,
                                                                   std::string* error) = 0;
  virtual void litert_lm_engine_settings_set_cache_dir(LiteRtLmEngineSettings* settings, const char* dir) = 0;
  virtual void litert_lm_engine_settings_set_enable_speculative_decoding(LiteRtLmEngineSettings* settings,
                                                                         bool enable) = 0;
  virtual void litert_lm_engine_settings_delete(LiteRtLmEngineSettings* settings) = 0;

  // Loads the model; blocks until the engine is ready. Null when it cannot run on the backend.
  virtual LiteRtLmEngine* litert_lm_engine_create(const LiteRtLmEngineSettings* settings, std::string* error) = 0;
  virtual void litert_lm_engine_delete(LiteRtLmEngine* engine) = 0;

  // Model-file inspection; null when the file cannot be opened.
  virtual LiteRtLmLoadedFile* litert_lm_loaded_file_create(const char* path) = 0;
  virtual bool litert_lm_loaded_file_has_speculative_decoding_support(const LiteRtLmLoadedFile* file) = 0;
  virtual void litert_lm_loaded_file_delete(LiteRtLmLoadedFile* file) = 0;

  // Sampler and session settings. A setter answers false for a value it refuses.
  virtual LiteRtLmSamplerParams* litert_lm_sampler_params_create(std::string* error) = 0;
  virtual bool litert_lm_sampler_params_set_top_k(LiteRtLmSamplerParams* params, int topK) = 0;
  virtual bool litert_lm_sampler_params_set_top_p(LiteRtLmSamplerParams* params, float topP) = 0;
  virtual bool litert_lm_sampler_params_set_temperature(LiteRtLmSamplerParams* params, float temperature) = 0;
  virtual bool litert_lm_sampler_params_set_seed(LiteRtLmSamplerParams* params, int seed) = 0;
  virtual void litert_lm_sampler_params_delete(LiteRtLmSamplerParams* params) = 0;
  virtual LiteRtLmSessionConfig* litert_lm_session_config_create(std::string* error) = 0;
  virtual void litert_lm_session_config_set_sampler_params(LiteRtLmSessionConfig* config,
                                                           const LiteRtLmSamplerParams* params) = 0;
  virtual void litert_lm_session_config_delete(LiteRtLmSessionConfig* config) = 0;

  // A conversation configuration starts with no system message, no initial messages and no
  // tools, constrained decoding and tool-call streaming off.
  virtual LiteRtLmConversationConfig* litert_lm_conversation_config_create(std::string* error) = 0;
  virtual void litert_lm_conversation_config_set_session_config(LiteRtLmConversationConfig* config,
                                                                const LiteRtLmSessionConfig* session) = 0;
  virtual void litert_lm_conversation_config_delete(LiteRtLmConversationConfig* config) = 0;
  virtual LiteRtLmConversation* litert_lm_conversation_create(LiteRtLmEngine* engine,
                                                              const LiteRtLmConversationConfig* config,
                                                              std::string* error) = 0;
  virtual void litert_lm_conversation_delete(LiteRtLmConversation* conversation) = 0;

  // Messages travel in the library's JSON message form: {"role": ..., "content": text, or a
  // list of parts {"type": "text", "text": ...} and {"type": "image", "blob": base64}}.
  // `options` may be null. Blocks for the whole reply message.
  virtual LiteRtLmJsonResponse* litert_lm_conversation_send_message(LiteRtLmConversation* conversation,
                                                                    const char* messageJson, const char* options,
                                                                    std::string* error) = 0;
  virtual const char* litert_lm_json_response_get_string(const LiteRtLmJsonResponse* response) = 0;
  virtual void litert_lm_json_response_delete(LiteRtLmJsonResponse* response) = 0;

  // Streams the reply: chunks go to `callback` until one is final, one carries an error, or
  // the callback answers false. Answers false, with the reason, when the stream could not start.
  virtual bool litert_lm_conversation_send_message_stream(LiteRtLmConversation* conversation, const char* messageJson,
                                                          const char* options, LiteRtLmStreamCallback callback,
                                                          void* userData, std::string* error) = 0;
  // The chunk's reply text so far, or only its new text; null when it has none.
  virtual const char* litert_lm_stream_chunk_get_text(const LiteRtLmStreamChunk* chunk) = 0;
  // Null unless the chunk reports a failure.
  virtual const char* litert_lm_stream_chunk_get_error(const LiteRtLmStreamChunk* chunk) = 0;
  virtual bool litert_lm_stream_chunk_is_final(const LiteRtLmStreamChunk* chunk) = 0;

  // Any thread: the generation running on the conversation stops soon. May fail.
  virtual bool litert_lm_conversation_cancel_process(LiteRtLmConversation* conversation) = 0;
};

// This platform's library: settings can be made, but no engine can be created and no model
// file opened.
std::shared_ptr<LiteRtLib> platformLiteRtLib();

}  // namespace corvelle::lorrik

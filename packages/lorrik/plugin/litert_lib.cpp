/*
 * Implements the LiteRtLib interface with no library behind it, and platformLiteRtLib hands it
 * out. Making settings succeeds, so a caller gets as far as litert_lm_engine_create, which fails
 * with its reason. The other creates give null too, so the settings handle is the only one that
 * ever exists, and the setters and deletes have nothing to change or free.
 */
#include "litert_lib.h"

namespace corvelle::lorrik {

namespace {

// The library is not part of this platform: what needs no model works, so the plug-in walks
// its whole path, and creating an engine says why nothing can run.
class UnavailableLiteRtLib : public LiteRtLib {
 public:
  LiteRtLmEngineSettings* litert_lm_engine_settings_create(const char*, const char*, const char*, const char*,
                                                           std::string*) override {
    // The handle is the address of a member byte: not null, so the caller goes on, and never read
    // through. Each call on one object gives the same handle, which is valid only while that
    // object lives. Since nothing is allocated, the matching delete must stay empty.
    return reinterpret_cast<LiteRtLmEngineSettings*>(&_settings);
  }
  void litert_lm_engine_settings_set_cache_dir(LiteRtLmEngineSettings*, const char*) override {}
  void litert_lm_engine_settings_set_enable_speculative_decoding(LiteRtLmEngineSettings*, bool) override {}
  void litert_lm_engine_settings_delete(LiteRtLmEngineSettings*) override {}
  LiteRtLmEngine* litert_lm_engine_create(const LiteRtLmEngineSettings*, std::string* error) override {
    return fail<LiteRtLmEngine>(error, "LiteRT-LM engine creation is not available on this platform");
  }
  void litert_lm_engine_delete(LiteRtLmEngine*) override {}
  // There is no error string here, so null is all the caller learns.
  LiteRtLmLoadedFile* litert_lm_loaded_file_create(const char*) override { return nullptr; }
  bool litert_lm_loaded_file_has_speculative_decoding_support(const LiteRtLmLoadedFile*) override { return false; }
  void litert_lm_loaded_file_delete(LiteRtLmLoadedFile*) override {}
  LiteRtLmSamplerParams* litert_lm_sampler_params_create(std::string* error) override {
    return fail<LiteRtLmSamplerParams>(error, kNoLibrary);
  }
  bool litert_lm_sampler_params_set_top_k(LiteRtLmSamplerParams*, int) override { return false; }
  bool litert_lm_sampler_params_set_top_p(LiteRtLmSamplerParams*, float) override { return false; }
  bool litert_lm_sampler_params_set_temperature(LiteRtLmSamplerParams*, float) override { return false; }
  bool litert_lm_sampler_params_set_seed(LiteRtLmSamplerParams*, int) override { return false; }
  void litert_lm_sampler_params_delete(LiteRtLmSamplerParams*) override {}
  LiteRtLmSessionConfig* litert_lm_session_config_create(std::string* error) override {
    return fail<LiteRtLmSessionConfig>(error, kNoLibrary);
  }
  void litert_lm_session_config_set_sampler_params(LiteRtLmSessionConfig*, const LiteRtLmSamplerParams*) override {}
  void litert_lm_session_config_delete(LiteRtLmSessionConfig*) override {}
  LiteRtLmConversationConfig* litert_lm_conversation_config_create(std::string* error) override {
    return fail<LiteRtLmConversationConfig>(error, kNoLibrary);
  }
  void litert_lm_conversation_config_set_session_config(LiteRtLmConversationConfig*,
                                                        const LiteRtLmSessionConfig*) override {}
  void litert_lm_conversation_config_delete(LiteRtLmConversationConfig*) override {}
  LiteRtLmConversation* litert_lm_conversation_create(LiteRtLmEngine*, const LiteRtLmConversationConfig*,
                                                      std::string* error) override {
    return fail<LiteRtLmConversation>(error, kNoLibrary);
  }
  void litert_lm_conversation_delete(LiteRtLmConversation*) override {}
  LiteRtLmJsonResponse* litert_lm_conversation_send_message(LiteRtLmConversation*, const char*, const char*,
                                                            std::string* error) override {
    return fail<LiteRtLmJsonResponse>(error, kNoLibrary);
  }
  const char* litert_lm_json_response_get_string(const LiteRtLmJsonResponse*) override { return nullptr; }
  void litert_lm_json_response_delete(LiteRtLmJsonResponse*) override {}
  bool litert_lm_conversation_send_message_stream(LiteRtLmConversation*, const char*, const char*,
                                                  LiteRtLmStreamCallback, void*, std::string* error) override {
    // Written out because fail returns a pointer and this method a bool. The callback is never
    // called, so the caller must take false as the end and not wait for a final chunk.
    if (error) *error = kNoLibrary;
    return false;
  }
  const char* litert_lm_stream_chunk_get_text(const LiteRtLmStreamChunk*) override { return nullptr; }
  // No stream starts here, so no chunk is ever made; the three chunk methods still agree on one
  // that has no text, has failed and is final.
  const char* litert_lm_stream_chunk_get_error(const LiteRtLmStreamChunk*) override { return kNoLibrary; }
  bool litert_lm_stream_chunk_is_final(const LiteRtLmStreamChunk*) override { return true; }
  bool litert_lm_conversation_cancel_process(LiteRtLmConversation*) override { return false; }

 private:
  // A string literal lives for the whole process, so the pointer handed out as a chunk's error
  // outlasts this object.
  static constexpr const char* kNoLibrary = "the LiteRT-LM library is not available on this platform";
  // T appears only in the return type, so each call has to name it. The reason replaces whatever
  // the caller's string held, and a null error just drops it.
  template <typename T>
  static T* fail(std::string* error, const char* why) {
    if (error) *error = why;
    return nullptr;
  }
  // Only the address matters; the value is never read.
  char _settings = 0;
};

}  // namespace

// Each call makes a separate object, so the caller must keep this pointer for as long as it uses a
// settings handle from it.
std::shared_ptr<LiteRtLib> platformLiteRtLib() { return std::make_shared<UnavailableLiteRtLib>(); }

}  // namespace corvelle::lorrik

/*
 * Answers the LiteRT-LM calls from memory, with no model behind them. Each handle it gives out is
 * a pointer to the same plain struct, cast to the library's type; setters fill that struct, and
 * sampler values are copied from sampler parameters to session configuration to conversation
 * configuration to conversation. Creating and deleting engines and conversations, replying and
 * cancelling take one mutex, which also guards the script and the record. Replies run on the
 * caller's thread and wait on a condition variable that opening the gate or cancelling wakes.
 */
#pragma once

// A LiteRT-LM library the tests script: which backends fail, which conversation creations
// fail, the chunks a stream gives, a gate that holds a reply until the test opens it; and a
// record of every attempt, conversation and message.

#include "litert_lib.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <set>

namespace corvelle::test {

class ScriptedLiteRt : public lorrik::LiteRtLib {
 public:
  // What one engine creation asked for. It is recorded before the script decides the outcome, so
  // refused creations are in the list too.
  struct Attempt {
    std::string backend;
    std::string vision;  // "" when none
    bool speculative = false;
    std::string cacheDir;
  };
  // The sampler values as they stood when the conversation was created. A seed that was not set
  // stays -1, the other values 0.
  struct Made {
    int id;
    int topK;
    float topP;
    float temperature;
    int seed;
  };

  std::mutex lock;
  std::condition_variable changed;
  // The script.
  std::set<std::string> failingBackends;
  // Goes down by one with each refused creation: at 2, two creations return null and the third
  // succeeds.
  int failConversations = 0;  // the next this many creations fail
  QStringList chunks{QStringLiteral("Hello"), QStringLiteral("Hello there")};
  // While this is set no text chunk is marked final, so the error chunk is what ends the stream.
  std::string streamError;  // a chunk with this error after the chunks
  std::string reply =
      R"({"role":"model","content":[{"type":"text","text":"Hello"},{"type":"image"},{"type":"text","text":"there"}]})";
  // A negative value means no gate. With the default chunks, 1 lets "Hello" through and holds
  // "Hello there"; the index one past the last chunk holds the error chunk. A one-shot reply waits
  // at any value from 0 up.
  int gateAt = -1;  // a stream waits before this chunk, a one-shot reply before answering
  // Stays true once opened, so later replies pass the gate without waiting unless the test sets it
  // back.
  bool open = false;
  bool speculativeFile = true;
  // The record.
  std::vector<Attempt> attempts;
  // Ids count from 1 in order of creation, so conversation 3 is made[2]. A refused creation uses
  // up no id.
  std::vector<Made> made;
  std::vector<std::pair<int, std::string>> sent;  // conversation id, message
  QStringList log;
  int liveEngines = 0;
  int liveConversations = 0;
  int active = 0;
  // The highest value active has reached; 1 means that no two replies overlapped.
  int mostActive = 0;

  void openGate() {
    std::lock_guard g(lock);
    open = true;
    changed.notify_all();
  }
  // Runs f under the lock. The mutex is not recursive, so f must not call openGate or an override
  // that takes it. The plain auto return type drops a reference, so such a result is copied before
  // the lock is released.
  template <typename F>
  auto with(F f) {
    std::lock_guard g(lock);
    return f();
  }

  lorrik::LiteRtLmEngineSettings* litert_lm_engine_settings_create(const char*, const char* backend, const char* vision,
                                                                   const char*, std::string*) override {
    auto* o = new Obj;
    o->attempt.backend = backend;
    o->attempt.vision = vision ? vision : "";
    return as<lorrik::LiteRtLmEngineSettings>(o);
  }
  void litert_lm_engine_settings_set_cache_dir(lorrik::LiteRtLmEngineSettings* s, const char* dir) override {
    obj(s)->attempt.cacheDir = dir;
  }
  void litert_lm_engine_settings_set_enable_speculative_decoding(lorrik::LiteRtLmEngineSettings* s, bool on) override {
    obj(s)->attempt.speculative = on;
  }
  void litert_lm_engine_settings_delete(lorrik::LiteRtLmEngineSettings* s) override { delete obj(s); }
  lorrik::LiteRtLmEngine* litert_lm_engine_create(const lorrik::LiteRtLmEngineSettings* s,
                                                  std::string* error) override {
    std::lock_guard g(lock);
    const Attempt& a = cobj(s)->attempt;
    // Copied, because the caller may delete the settings as soon as the engine exists.
    attempts.push_back(a);
    log.append(QStringLiteral("create engine ") + QString::fromStdString(a.backend));
    if (failingBackends.count(a.backend)) {
      *error = "no " + a.backend;
      return nullptr;
    }
    ++liveEngines;
    return as<lorrik::LiteRtLmEngine>(new Obj);
  }
  void litert_lm_engine_delete(lorrik::LiteRtLmEngine* e) override {
    std::lock_guard g(lock);
    --liveEngines;
    log.append(QStringLiteral("delete engine"));
    delete obj(e);
  }
  lorrik::LiteRtLmLoadedFile* litert_lm_loaded_file_create(const char* path) override {
    // Looks at the real file system, so a test needs an actual file at the path to get a handle;
    // its contents are not read.
    if (!QFile::exists(QFile::decodeName(path))) return nullptr;
    return as<lorrik::LiteRtLmLoadedFile>(new Obj);
  }
  bool litert_lm_loaded_file_has_speculative_decoding_support(const lorrik::LiteRtLmLoadedFile*) override {
    return speculativeFile;
  }
  void litert_lm_loaded_file_delete(lorrik::LiteRtLmLoadedFile* f) override { delete obj(f); }
  lorrik::LiteRtLmSamplerParams* litert_lm_sampler_params_create(std::string*) override {
    return as<lorrik::LiteRtLmSamplerParams>(new Obj);
  }
  bool litert_lm_sampler_params_set_top_k(lorrik::LiteRtLmSamplerParams* p, int k) override {
    obj(p)->made.topK = k;
    return true;
  }
  bool litert_lm_sampler_params_set_top_p(lorrik::LiteRtLmSamplerParams* p, float v) override {
    obj(p)->made.topP = v;
    return true;
  }
  bool litert_lm_sampler_params_set_temperature(lorrik::LiteRtLmSamplerParams* p, float v) override {
    obj(p)->made.temperature = v;
    return true;
  }
  bool litert_lm_sampler_params_set_seed(lorrik::LiteRtLmSamplerParams* p, int seed) override {
    obj(p)->made.seed = seed;
    return true;
  }
  void litert_lm_sampler_params_delete(lorrik::LiteRtLmSamplerParams* p) override { delete obj(p); }
  lorrik::LiteRtLmSessionConfig* litert_lm_session_config_create(std::string*) override {
    return as<lorrik::LiteRtLmSessionConfig>(new Obj);
  }
  void litert_lm_session_config_set_sampler_params(lorrik::LiteRtLmSessionConfig* c,
                                                   const lorrik::LiteRtLmSamplerParams* p) override {
    obj(c)->made = cobj(p)->made;
  }
  void litert_lm_session_config_delete(lorrik::LiteRtLmSessionConfig* c) override { delete obj(c); }
  lorrik::LiteRtLmConversationConfig* litert_lm_conversation_config_create(std::string*) override {
    return as<lorrik::LiteRtLmConversationConfig>(new Obj);
  }
  void litert_lm_conversation_config_set_session_config(lorrik::LiteRtLmConversationConfig* c,
                                                        const lorrik::LiteRtLmSessionConfig* s) override {
    obj(c)->made = cobj(s)->made;
  }
  void litert_lm_conversation_config_delete(lorrik::LiteRtLmConversationConfig* c) override { delete obj(c); }
  lorrik::LiteRtLmConversation* litert_lm_conversation_create(lorrik::LiteRtLmEngine*,
                                                              const lorrik::LiteRtLmConversationConfig* c,
                                                              std::string* error) override {
    std::lock_guard g(lock);
    if (failConversations > 0) {
      --failConversations;
      *error = "no memory for a conversation";
      return nullptr;
    }
    auto* o = new Obj;
    o->made = cobj(c)->made;
    // Taken from the record's size before the push, under the lock, so ids stay unique when
    // several threads create conversations.
    o->made.id = int(made.size()) + 1;
    made.push_back(o->made);
    ++liveConversations;
    return as<lorrik::LiteRtLmConversation>(o);
  }
  void litert_lm_conversation_delete(lorrik::LiteRtLmConversation* c) override {
    std::lock_guard g(lock);
    --liveConversations;
    // The conversation must have no reply running: a waiting reply reads its cancelled flag each
    // time it wakes.
    delete obj(c);
  }
  lorrik::LiteRtLmJsonResponse* litert_lm_conversation_send_message(lorrik::LiteRtLmConversation* c,
                                                                    const char* message, const char*,
                                                                    std::string* error) override {
    std::unique_lock g(lock);
    // Declared after the lock so that it is destroyed first: the running count then goes down
    // while the mutex is still held.
    Turn turn(*this, obj(c), message);
    // Waiting releases the mutex, which lets other replies start and lets openGate or a cancel get
    // in.
    if (gateAt >= 0) changed.wait(g, [&] { return open || obj(c)->cancelled; });
    if (obj(c)->cancelled) {
      *error = "cancelled";
      return nullptr;
    }
    auto* o = new Obj;
    o->text = reply;
    return as<lorrik::LiteRtLmJsonResponse>(o);
  }
  const char* litert_lm_json_response_get_string(const lorrik::LiteRtLmJsonResponse* r) override {
    // The pointer leads into the response's own string and ends with the response.
    return cobj(r)->text.c_str();
  }
  void litert_lm_json_response_delete(lorrik::LiteRtLmJsonResponse* r) override { delete obj(r); }
  bool litert_lm_conversation_send_message_stream(lorrik::LiteRtLmConversation* c, const char* message, const char*,
                                                  lorrik::LiteRtLmStreamCallback callback, void* userData,
                                                  std::string*) override {
    std::unique_lock g(lock);
    Turn turn(*this, obj(c), message);
    // A copy, since the lock is dropped around each callback and the test may change the chunks
    // meanwhile. streamError is read afresh on each round.
    const QStringList script = chunks;
    // Goes one step past the last chunk to leave room for an error. With two chunks and an error,
    // rounds 0 and 1 send text and round 2 sends the error; without an error, round 1 is final and
    // ends the loop.
    for (qsizetype i = 0; i <= script.size(); ++i) {
      if (i == gateAt) changed.wait(g, [&] { return open || obj(c)->cancelled; });
      Obj chunk;
      if (obj(c)->cancelled) {
        chunk.error = "cancelled";
      } else if (i == script.size()) {
        // An empty script with no error still sends one chunk, without text and marked final, so
        // the receiver learns of the end.
        if (streamError.empty() && !script.isEmpty()) break;
        chunk.error = streamError;
        chunk.final = streamError.empty();
      } else {
        chunk.text = script[i].toStdString();
        chunk.final = i + 1 == script.size() && streamError.empty();
      }
      // The callback runs unlocked, so it may cancel this conversation or use other members that
      // take the mutex.
      g.unlock();
      // The chunk lives on this stack frame: its handle and the strings read from it are good only
      // during the callback.
      const bool more = callback(userData, as<lorrik::LiteRtLmStreamChunk>(&chunk));
      g.lock();
      if (!more || chunk.final || !chunk.error.empty()) break;
    }
    log.append(QStringLiteral("stream ended"));
    // Also true after a cancel or a scripted error; those reach the caller through the callback
    // alone.
    return true;
  }
  const char* litert_lm_stream_chunk_get_text(const lorrik::LiteRtLmStreamChunk* c) override {
    return cobj(c)->text.c_str();
  }
  const char* litert_lm_stream_chunk_get_error(const lorrik::LiteRtLmStreamChunk* c) override {
    // Null rather than an empty string stands for no error.
    return cobj(c)->error.empty() ? nullptr : cobj(c)->error.c_str();
  }
  bool litert_lm_stream_chunk_is_final(const lorrik::LiteRtLmStreamChunk* c) override { return cobj(c)->final; }
  bool litert_lm_conversation_cancel_process(lorrik::LiteRtLmConversation* c) override {
    std::lock_guard g(lock);
    // Nothing here sets the flag back, so later replies of this conversation report "cancelled" as
    // well.
    obj(c)->cancelled = true;
    // Wakes all waiting replies; each checks its own conversation's flag, and those not cancelled
    // go on waiting unless the gate is open.
    changed.notify_all();
    return true;
  }

 private:
  // Stands behind all the handle types; each kind uses some of the fields and leaves the rest at
  // their defaults.
  struct Obj {
    Attempt attempt;
    Made made{0, 0, 0, 0, -1};
    std::string text;
    std::string error;
    bool final = false;
    bool cancelled = false;
  };
  // Counts replies running at once; the lock is held on entry and exit.
  struct Turn {
    ScriptedLiteRt& lib;
    Turn(ScriptedLiteRt& l, Obj* conversation, const char* message) : lib(l) {
      lib.sent.emplace_back(conversation->made.id, message);
      // The count is raised first and then compared, so the new reply is included in the maximum.
      lib.mostActive = std::max(lib.mostActive, ++lib.active);
    }
    ~Turn() { --lib.active; }
  };
  template <typename T>
  static T* as(Obj* o) {
    // The casts check nothing, so a handle must come from this class and must not be used after
    // its delete call.
    return reinterpret_cast<T*>(o);
  }
  template <typename T>
  static Obj* obj(T* p) {
    return reinterpret_cast<Obj*>(p);
  }
  template <typename T>
  static const Obj* cobj(const T* p) {
    return reinterpret_cast<const Obj*>(p);
  }
};

}  // namespace corvelle::test

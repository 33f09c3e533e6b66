// The chat engine behind tamsel_*: loaded models by path, one generation thread that
// serves requests in arrival order, and the blocking calls (state, tokenize, embed).
#pragma once

#include "compute_pool.h"
#include "llama_util.h"
#include "tamsel.h"
#include "thread_governor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mtmd_context;

namespace tamsel {

// A generation request with its texts copied.
struct Job {
  int32_t id = 0;
  int contextSize = 0;
  std::string input;
  int maxTokens = 0;
  std::string modelPath;
  std::string mmprojPath;
  int gpuLayers = 0;
  int threads = 0;
  SamplingValues sampling;
  tamsel_log_callback logger = nullptr;
  int cacheTypeK = 0;
  int cacheTypeV = 0;
  bool flashAttn = true;
  std::string draftModelPath;
  int draftGpuLayers = 0;
  int nDraft = 0;
  float draftPMin = 0.0f;
  int nProbs = 0;
  bool freshPrompt = false;
  std::string probsCandidates;
  tamsel_response_callback callback = nullptr;
  std::atomic<bool> cancelled{false};

  void log(const std::string& text) const;
};

struct ContextKey {
  int nCtx = 0;
  int typeK = 0;
  int typeV = 0;
  bool flashAttn = true;
  bool operator==(const ContextKey&) const = default;
};

// One model and its context. `mutex` guards everything below it.
struct ModelSlot {
  std::string path;
  ModelPtr model;
  std::mutex mutex;
  // The model's compute threads, shared by its context and its draft's; freed after both.
  corvelle::engine::ComputePool pool;
  int poolThreads = 0;
  // Token decodes' thread count on a shared machine and what was learnt finding it (none: all).
  std::optional<corvelle::engine::ThreadGovernor> governor;
  ContextPtr ctx;
  ContextKey key;
  std::vector<llama_token> cached;  // tokens whose state the context holds
  std::string draftPath;
  ModelPtr draft;
  ContextPtr draftCtx;
  std::vector<llama_token> draftCached;
  std::string mmprojPath;
  mtmd_context* media = nullptr;
  ~ModelSlot();
};

// The token decodes' thread count a calibration chose for a model at a count of threads, 0
// when none has run in this process.
// `fastest`: the fastest window it saw at each count (ThreadGovernor::fastestWindows).
// With a calibration file set, counts are also kept there across restarts (per model file
// and machine) and read from it when this process has none.
void setCalibrationFile(const std::string& path);
int calibratedThreads(const std::string& path, int threads, std::vector<double>* fastest = nullptr);
void keepCalibratedThreads(const std::string& path, int threads, int chosen, const std::vector<double>& fastest = {});
// The token decodes' thread count the model's last request settled on (by a calibration, or
// by the governor on a busy machine); 0 before its first request in this process.
void keepDecodeThreads(const std::string& path, int count);
int decodeThreadsInUse(const std::string& path);

class Engine {
 public:
  static Engine& instance();

  void submit(std::shared_ptr<Job> job);
  void cancel(int32_t id);
  void shutdown();
  void freeModel(const std::string& path);
  int32_t saveState(const std::string& path, const std::string& statePath);
  int32_t loadState(const std::string& path, const std::string& statePath);
  // -1 on failure; with `stop`, counted in chunks and kCountStopped when it answered true.
  int64_t tokenCount(const std::string& path, const std::string& input, const std::function<bool()>& stop = {});
  int32_t tokenIds(const std::string& path, const std::string& input, int32_t* out, int32_t capacity);
  int32_t embed(const std::string& path, const std::string& input, int normalize, float* out, int maxValues);
  void freeEmbedding();

 private:
  Engine() = default;
  void loop();
  void run(Job& job);
  std::shared_ptr<ModelSlot> slotFor(const Job& job, std::string* error);
  std::shared_ptr<ModelSlot> findSlot(const std::string& path);
  // The vocabulary, holding its model for as long as the caller keeps it: a model freed
  // while a tokenize runs stays until the tokenize is done.
  std::shared_ptr<const llama_vocab> vocabFor(const std::string& path);
  bool ensureContext(ModelSlot& slot, const Job& job, std::string* error);
  bool ensureDraft(ModelSlot& slot, const Job& job, std::string* error);

  std::mutex _slotsMutex;
  std::map<std::string, std::shared_ptr<ModelSlot>> _slots;
  std::map<std::string, std::shared_ptr<llama_model>> _vocabs;  // vocabulary-only loads for tokenize

  std::mutex _queueMutex;
  std::condition_variable _queueCv;
  std::deque<std::shared_ptr<Job>> _queue;
  std::map<int32_t, std::shared_ptr<Job>> _live;
  std::thread _thread;
  bool _stopping = false;

  std::mutex _embedMutex;
  std::string _embedPath;
  ModelPtr _embedModel;
  ContextPtr _embedCtx;
};

}  // namespace tamsel

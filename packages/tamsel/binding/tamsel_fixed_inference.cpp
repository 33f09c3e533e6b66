#include "tamsel_fixed_inference.h"

#include "tamsel/binding/io/tamsel_io_helpers.h"

#include "platform/app_paths.h"
#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QHash>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace corvelle::tamsel {

namespace {

// The library's callbacks carry no context, so each request in flight borrows one of a
// fixed set of distinct entry points; the slot tells the request apart.
constexpr int kSlots = 128;

struct CallbackSlot {
  std::atomic<int32_t> requestId{-1};
};
std::array<CallbackSlot, kSlots> g_logSlots;

// One library callback, copied off the engine's thread.
struct RawResponse {
  QByteArray response;
  QByteArray json;
  bool done = false;
};

// Responses wait here and travel in batches: waking the worker and the UI thread on every
// token takes cores from the engine's compute threads, which then wait at their barriers.
// Every response is still delivered, in order; only the wake-ups are fewer.
struct ResponseSlot : CallbackSlot {
  std::mutex mutex;
  std::vector<RawResponse> waiting;                // guarded by mutex
  bool drainPosted = false;                        // guarded by mutex
  std::chrono::steady_clock::time_point lastPost;  // guarded by mutex
};
std::array<ResponseSlot, kSlots> g_responseSlots;

// Short against a frame, long against a token of a small model.
constexpr auto kBatchInterval = std::chrono::milliseconds(8);

platform::WorkerThread& worker() {
  // Lives to the end of the process: the library may call back at any time.
  static auto* thread = new platform::WorkerThread(QStringLiteral("tamsel-inference"));
  return *thread;
}

// ---- UI thread ----------------------------------------------------------------------

int g_nextId = 1;
QHash<int, TamselResponseFn> g_responseFns;
QHash<int, std::function<void(const QString&)>> g_logFns;

void deliverResponse(int id, const QString& response, const QString& json, bool done) {
  auto it = g_responseFns.find(id);
  if (it == g_responseFns.end()) return;
  // Copy first: the function may start the next request, which touches the map.
  TamselResponseFn fn = it.value();
  if (done) {
    g_responseFns.erase(it);
    g_logFns.remove(id);
  }
  fn(response, json, done);
}

void deliverLog(int id, const QString& text) {
  auto it = g_logFns.find(id);
  if (it == g_logFns.end() || text.trimmed().isEmpty()) return;
  auto fn = it.value();
  fn(text);
}

void postToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// ---- worker thread ------------------------------------------------------------------

struct InFlight {
  TamselNativeInferenceRequest* record = nullptr;
  int responseSlot = -1;
  int logSlot = -1;
};
QHash<int, InFlight> g_inFlight;  // worker only

template <typename Slot>
int takeSlot(std::array<Slot, kSlots>& slots, int32_t id) {
  for (int i = 0; i < kSlots; ++i) {
    int32_t expected = -1;
    if (slots[size_t(i)].requestId.compare_exchange_strong(expected, id)) return i;
  }
  return -1;
}

void finishOnWorker(int id) {
  auto it = g_inFlight.find(id);
  if (it == g_inFlight.end()) return;
  freeNativeRequest(it->record);
  if (it->responseSlot >= 0) g_responseSlots[size_t(it->responseSlot)].requestId = -1;
  if (it->logSlot >= 0) g_logSlots[size_t(it->logSlot)].requestId = -1;
  g_inFlight.erase(it);
}

void failOnWorker(int id, const QString& message) {
  finishOnWorker(id);
  const QString text = QStringLiteral("Error: ") + message;
  postToUi([id, text] { deliverResponse(id, text, QString(), true); });
}

struct DecodedResponse {
  QString text;
  QString json;
  bool done = false;
};

void drainOnWorker(int id, int slot) {
  std::vector<RawResponse> batch;
  {
    ResponseSlot& s = g_responseSlots[size_t(slot)];
    std::lock_guard lock(s.mutex);
    batch.swap(s.waiting);
    s.drainPosted = false;
  }
  if (batch.empty()) return;
  std::vector<DecodedResponse> decoded;
  decoded.reserve(batch.size());
  bool done = false;
  for (const RawResponse& raw : batch) {
    decoded.push_back({decodeUtf8Prefix(raw.response), decodeUtf8Prefix(raw.json), raw.done});
    done = done || raw.done;
  }
  auto deliver = [id, decoded = std::move(decoded)] {
    for (const DecodedResponse& r : decoded) deliverResponse(id, r.text, r.json, r.done);
  };
  if (!done) {
    postToUi(std::move(deliver));
    return;
  }
  // A drain posted before the last log lines can pick up the final reply; going once more
  // through the queue lets those lines reach the UI thread first.
  worker().post([id, deliver = std::move(deliver)]() mutable {
    postToUi(std::move(deliver));
    finishOnWorker(id);
  });
}

// Runs on the library's threads: copy the texts, then post now and then; nothing else.
void onResponse(int slot, const char* response, const char* json, uint8_t done) {
  ResponseSlot& s = g_responseSlots[size_t(slot)];
  const int32_t id = s.requestId.load();
  if (id < 0) return;
  const bool isDone = done == 1;
  const auto now = std::chrono::steady_clock::now();
  bool post = false;
  {
    std::lock_guard lock(s.mutex);
    s.waiting.push_back({QByteArray(response ? response : ""), QByteArray(json ? json : ""), isDone});
    // What waits goes out with the next token at the latest, and always with the last.
    if (!s.drainPosted && (isDone || now - s.lastPost >= kBatchInterval)) {
      s.drainPosted = true;
      s.lastPost = now;
      post = true;
    }
  }
  if (!post) return;
  worker().post([id, slot] { drainOnWorker(id, slot); });
}

void onLog(int slot, const char* text) {
  const int32_t id = g_logSlots[size_t(slot)].requestId.load();
  if (id < 0 || !text) return;
  QByteArray bytes(text);
  worker().post([id, bytes = std::move(bytes)] {
    const QString decoded = pointerCharToString(bytes.constData());
    postToUi([id, decoded] { deliverLog(id, decoded); });
  });
}

template <size_t... I>
constexpr std::array<TamselResponseCallback, sizeof...(I)> responseThunks(std::index_sequence<I...>) {
  return {{[](const char* r, const char* j, uint8_t d) { onResponse(int(I), r, j, d); }...}};
}
template <size_t... I>
constexpr std::array<TamselLogCallback, sizeof...(I)> logThunks(std::index_sequence<I...>) {
  return {{[](const char* t) { onLog(int(I), t); }...}};
}
const auto kResponseThunks = responseThunks(std::make_index_sequence<kSlots>());
const auto kLogThunks = logThunks(std::make_index_sequence<kSlots>());

// The thread counts the library's calibrations choose are kept in the app's home, so a model
// loaded after a restart starts at its fastest count. Once, before the first request (an
// older library without the call keeps them per process).
void setCalibrationFileOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  using Fn = void (*)(const char*);
  if (const auto fn = reinterpret_cast<Fn>(dlsym(tamselLibraryHandle(), "tamsel_set_calibration_file"))) {
    const QByteArray path = QFile::encodeName(platform::AppPaths::dataFile(QStringLiteral("thread-counts.tsv")));
    fn(path.constData());
  }
}

void startOnWorker(int id, const TamselInferenceRequest& request, bool hasLogger) {
  InFlight flight;
  flight.responseSlot = takeSlot(g_responseSlots, id);
  if (flight.responseSlot >= 0) {
    ResponseSlot& s = g_responseSlots[size_t(flight.responseSlot)];
    std::lock_guard lock(s.mutex);
    s.waiting.clear();
    s.drainPosted = false;
    s.lastPost = {};
  }
  if (flight.responseSlot < 0) {
    postToUi([id] {
      deliverResponse(id, QStringLiteral("Error: too many generation requests in flight"), QString(), true);
    });
    return;
  }
  if (hasLogger) flight.logSlot = takeSlot(g_logSlots, id);
  try {
    flight.record = toNativeRequest(id, request, flight.logSlot >= 0 ? kLogThunks[size_t(flight.logSlot)] : nullptr);
    g_inFlight.insert(id, flight);
    setCalibrationFileOnce();
    TamselBindings::forThisThread().tamsel_inference(*flight.record, kResponseThunks[size_t(flight.responseSlot)]);
  } catch (const std::exception& e) {
    if (!g_inFlight.contains(id)) g_inFlight.insert(id, flight);
    failOnWorker(id, QString::fromUtf8(e.what()));
  }
}

}  // namespace

TamselNativeInferenceRequest* toNativeRequest(int requestId, const TamselInferenceRequest& request,
                                              TamselLogCallback logger) {
  auto* r = static_cast<TamselNativeInferenceRequest*>(std::calloc(1, sizeof(TamselNativeInferenceRequest)));
  if (!r) throw std::bad_alloc();
  r->request_id = requestId;
  r->context_size = int32_t(request.contextSize);
  r->input = stringToPointerChar(request.input);
  r->max_tokens = int32_t(request.maxTokens);
  r->model_path = stringToPointerChar(request.modelPath);
  r->mmproj_path = optionalPointerChar(request.mmprojPath);
  r->num_gpu_layers = int32_t(request.numGpuLayers);
  r->num_threads = int32_t(request.numThreads);
  r->temperature = float(request.temperature);
  r->top_p = float(request.topP);
  r->top_k = int32_t(request.topK);
  r->min_p = float(request.minP);
  r->penalty_freq = float(request.penaltyFreq);
  r->penalty_repeat = float(request.penaltyRepeat);
  r->grammar = optionalPointerChar(request.grammar);
  r->logger = logger;
  r->cache_type_k = int32_t(request.cacheTypeK);
  r->cache_type_v = int32_t(request.cacheTypeV);
  r->fresh_prompt = request.freshPrompt ? 1 : 0;
  r->flash_attn = request.flashAttn ? 1 : 2;
  r->draft_model_path = optionalPointerChar(request.draftModelPath);
  r->draft_num_gpu_layers = int32_t(request.draftNumGpuLayers);
  r->n_draft = int32_t(request.nDraft);
  r->draft_p_min = float(request.draftPMin);
  r->n_probs = int32_t(request.nProbs);
  r->probs_candidates = optionalPointerChar(request.probsCandidates);
  r->ctx_checkpoints = int32_t(request.ctxCheckpoints);
  return r;
}

void freeNativeRequest(TamselNativeInferenceRequest* record) {
  if (!record) return;
  freePointerChar(record->input);
  freePointerChar(record->model_path);
  freePointerChar(record->grammar);
  freePointerChar(record->mmproj_path);
  freePointerChar(record->draft_model_path);
  freePointerChar(record->probs_candidates);
  std::free(record);
}

int tamselInferenceFixed(TamselInferenceRequest request, TamselResponseFn onResponse) {
  const int id = g_nextId++;
  g_responseFns.insert(id, std::move(onResponse));
  const bool hasLogger = bool(request.log);
  if (hasLogger) {
    g_logFns.insert(id, std::move(request.log));
    request.log = nullptr;
  }
  worker().post([id, request = std::move(request), hasLogger] { startOnWorker(id, request, hasLogger); });
  return id;
}

void tamselCancelInferenceFixed(int requestId) {
  worker().post([requestId] {
    try {
      TamselBindings::forThisThread().tamsel_inference_cancel(requestId);
    } catch (const std::exception& e) {
      qDebug().noquote() << "[tamsel] cancel failed:" << e.what();
    }
  });
}

namespace {

// The whole number after `"key":` in the engine's flat JSON, or -1.
qint64 countAfter(const QString& json, QLatin1StringView key) {
  const qsizetype at = json.indexOf(key);
  if (at < 0) return -1;
  qsizetype i = at + key.size();
  qint64 value = 0;
  bool any = false;
  // The engine's counts fit an int; more digits than that is not its text.
  for (int digits = 0; i < json.size() && json[i].isDigit() && digits < 10; ++i, ++digits) {
    value = value * 10 + json[i].digitValue();
    any = true;
  }
  return any ? value : -1;
}

}  // namespace

TamselTokenCounts tamselTokenCounts(const QString& json) {
  if (json.isEmpty()) return {};
  return {countAfter(json, QLatin1StringView("\"tokens_predicted\":")),
          countAfter(json, QLatin1StringView("\"tokens_evaluated\":")),
          countAfter(json, QLatin1StringView("\"prompt_n\":")), countAfter(json, QLatin1StringView("\"prompt_us\":"))};
}

}  // namespace corvelle::tamsel

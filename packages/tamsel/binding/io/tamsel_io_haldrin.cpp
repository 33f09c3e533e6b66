/*
 * Runs the session calls of the expert-streaming engine without blocking the UI thread, apart from
 * probe, cancel and close, which run on the caller's thread. Opening and generating each start a
 * detached thread that fills a zeroed C record, calls the library and frees the record. Results
 * travel back as queued calls on the application object's thread, where they complete an awaiter
 * or feed a channel that the generator reads. The integer handle from opening ties the later calls
 * to the session.
 */
#include "tamsel_io_haldrin.h"

#include "tamsel_bindings_generated.h"
#include "tamsel_io_helpers.h"

#include "platform/callback_awaiter.h"
#include "platform/stream_channel.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

namespace corvelle::tamsel {

namespace {

// Queued calls posted by one thread run in the order they were posted, which is why tokens reach
// the channel before the close or error that follows them.
void postToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// The piece callback runs synchronously on the generating thread, so the thread's own
// sink routes it.
thread_local std::function<void(HaldrinToken)>* t_sink = nullptr;

// The callback has no user data argument, hence the thread_local sink. Both texts are copied into
// QStrings before returning, so the engine may reuse its buffers; null becomes an empty text.
void onPiece(const char* piece, const char* extra, uint8_t done) {
  if (!t_sink) return;
  HaldrinToken token;
  token.piece = piece ? QString::fromUtf8(piece) : QString();
  token.extra = extra ? QString::fromUtf8(extra) : QString();
  token.done = done != 0;
  (*t_sink)(std::move(token));
}

}  // namespace

HaldrinProbeResult haldrinProbeModel(const QString& modelPath) {
  char* path = stringToPointerChar(modelPath);
  char* buffer = static_cast<char*>(std::calloc(64, 1));
  HaldrinProbeResult result;
  try {
    result.expertCount = TamselBindings::forThisThread().haldrin_probe_model(path, buffer, 64);
    // Ends the text within the buffer even if the engine wrote all 64 bytes, so at most 63 are
    // read.
    buffer[63] = '\0';
    result.architecture = QString::fromUtf8(buffer);
  } catch (...) {
    freePointerChar(path);
    std::free(buffer);
    throw;
  }
  freePointerChar(path);
  std::free(buffer);
  return result;
}

// An exception cannot leave the detached thread, so a failure is carried as text in the variant
// and thrown again as TamselLoadError in the awaiting coroutine.
QCoro::Task<int> haldrinSessionOpen(HaldrinOpenParams params) {
  using Outcome = std::variant<int, QString>;
  auto awaiter = platform::awaitCallback<Outcome>([params](std::function<void(Outcome)> done) {
    std::thread([params, done]() {
      auto* record = static_cast<HaldrinNativeOpenRequest*>(std::calloc(1, sizeof(HaldrinNativeOpenRequest)));
      // Stays the outcome when the record cannot be allocated.
      Outcome outcome = QStringLiteral("out of memory");
      if (record) {
        record->model_path = stringToPointerChar(params.modelPath);
        // The qint64 settings are narrowed to 32 bits and must fit; the default cacheMb of -1
        // passes unchanged.
        record->context_size = int32_t(params.contextSize);
        record->num_threads = int32_t(params.threads);
        record->cache_mb = int32_t(params.cacheMb);
        record->cache_ceil_mb = int32_t(params.cacheCeilMb);
        record->io_threads = int32_t(params.ioThreads);
        record->dense_weights = stringToPointerChar(params.denseWeights);
        record->overlap = params.overlap ? 1 : 0;
        record->o_direct = params.oDirect ? 1 : 0;
        record->n_expert_used = int32_t(params.nExpertUsed);
        try {
          // A fresh table over this thread's own handle.
          TamselBindings bindings(tamselLibraryHandle());
          outcome = int(bindings.haldrin_session_open(*record));
        } catch (const std::exception& e) {
          outcome = QString::fromUtf8(e.what());
        }
        freePointerChar(record->model_path);
        freePointerChar(record->dense_weights);
        std::free(record);
      }
      // done runs on the application's thread, not on this one, which ends right after.
      postToUi([done, outcome] { done(outcome); });
    }).detach();
  });
  const Outcome outcome = co_await awaiter;
  if (const auto* error = std::get_if<QString>(&outcome)) throw TamselLoadError(*error);
  co_return std::get<int>(outcome);
}

// Leaving the loop early does not stop the engine, because nothing here cancels the session;
// haldrinSessionCancel does that.
QCoro::AsyncGenerator<HaldrinToken> haldrinSessionGenerate(int handle, qint64 maxTokens, QString prompt, qint64 topK,
                                                           double temperature, double topP) {
  auto channel = platform::StreamChannel<HaldrinToken>::create();
  try {
    std::thread([channel, handle, maxTokens, prompt, topK, temperature, topP]() {
      auto* record = static_cast<HaldrinNativeGenerateRequest*>(std::calloc(1, sizeof(HaldrinNativeGenerateRequest)));
      std::function<void(HaldrinToken)> sink = [channel](HaldrinToken token) {
        postToUi([channel, token = std::move(token)] { channel->add(token); });
      };
      if (record) {
        record->prompt = stringToPointerChar(prompt);
        record->max_tokens = int32_t(maxTokens);
        record->temperature = float(temperature);
        record->top_p = float(topP);
        record->top_k = int32_t(topK);
        // These three are the same for every generation and cannot be set by the caller.
        record->fixed_u32 = 0xFFFFFFFFu;
        record->fixed_flag_a = 0;
        record->fixed_flag_b = 1;
        // Must be set before the engine is called, as pieces arrive during the call and onPiece
        // drops them without a sink.
        t_sink = &sink;
        std::optional<QString> loadError;
        try {
          TamselBindings bindings(tamselLibraryHandle());
          bindings.haldrin_session_generate(handle, *record, onPiece);
        } catch (const std::exception& e) {
          // The caller learns of it: a reply cut short must not look complete.
          loadError = QString::fromUtf8(e.what());
        }
        // sink is a local of this thread's function, so the pointer is cleared before sink goes
        // away.
        t_sink = nullptr;
        freePointerChar(record->prompt);
        std::free(record);
        if (loadError) {
          postToUi([channel, message = *loadError] {
            channel->addError(std::make_exception_ptr(TamselLoadError(message)));
          });
          // The error ends the stream, so the close below is skipped.
          return;
        }
      }
      postToUi([channel] { channel->close(); });
    }).detach();
  } catch (const std::exception& e) {
    // The std::thread constructor throws when no thread can be started; the loop below then meets
    // this error first.
    channel->addError(std::make_exception_ptr(std::runtime_error(e.what())));
  }
  while (true) {
    auto next = channel->next();
    auto token = co_await next;
    // An empty token means the channel is closed. The done message is a normal token: it is passed
    // on and does not end the loop.
    if (!token) break;
    co_yield *token;
  }
}

// Uses the calling thread's own bindings while the generation blocks another thread; the handle
// alone links the two.
void haldrinSessionCancel(int handle) { TamselBindings::forThisThread().haldrin_session_cancel(handle); }

void haldrinSessionClose(int handle) { TamselBindings::forThisThread().haldrin_session_close(handle); }

}  // namespace corvelle::tamsel

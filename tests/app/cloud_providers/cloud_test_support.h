/*
 * Runs the cloud provider code against a loopback HTTP server in place of a real service. A test
 * scripts a ScriptedPeer with replies, directs a provider's base URL to it with pointAt, and uses
 * collect or await to drive the asynchronous calls to completion. It then checks the items, the
 * error and the requests that the peer recorded. The peer answers on server threads, so its script
 * and its log share one mutex. CloudTest resets the process-wide singletons before and after a
 * test.
 */
#pragma once

#include "app_services/secure_storage_manager.h"
#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_tool_loop.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <QCoroAsyncGenerator>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvelle::test {

using namespace corvelle::app;
using platform::Preferences;

// What a peer saw of the requests sent to it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A scripted answer: a status, headers, and a body sent in pieces with a short pause between
// them so that they reach the client as separate reads.
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  bool cut = false;      // drop the connection after the pieces
  int pauseAfterMs = 0;  // keep the connection silent this long after the pieces
  std::string contentType = "text/event-stream";
};

// A loopback peer that answers every POST and GET with the next scripted reply (the last
// one repeats) and records each request.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply;
      {
        // The lock covers recording the request and copying out one reply, not sending the body,
        // so script() and seen() do not have to wait for a slow or paused answer.
        std::lock_guard<std::mutex> lock(_mutex);
        SeenRequest seen{req.method, req.path, {}, req.body, {}};
        std::string query;
        // The query is rebuilt from the parsed parameters, so it comes in key order: a request for
        // ?b=2&a=1 is recorded as a=1&b=2.
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        seen.query = query;
        for (const auto& [k, v] : req.headers) {
          std::string name = k;
          // Lower-casing lets a test look up "authorization" however the client spelled it. When a
          // header is repeated, the last value seen replaces the earlier one.
          for (auto& c : name) c = char(std::tolower(c));
          seen.headers[name] = v;
        }
        _seen.push_back(seen);
        // The index is clamped to the last reply: with two replies and _next at 5, min(5, 1) picks
        // the second. The empty case is tested first because size() - 1 would wrap around; it
        // answers 200 with no body.
        reply = _replies.empty() ? ScriptedReply{} : _replies[std::min(_next, _replies.size() - 1)];
        ++_next;
      }
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      auto closed = _closed;
      // The provider runs after this handler has returned, so it holds its own copy of the reply
      // and a shared pointer to the closed flag instead of references to locals.
      res.set_chunked_content_provider(reply.contentType, [reply, closed](size_t, httplib::DataSink& sink) {
        for (const auto& piece : reply.pieces) {
          if (!sink.write(piece.data(), piece.size())) {
            *closed = true;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        if (reply.pauseAfterMs > 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.pauseAfterMs);
          // The silence is spent in 5 ms steps so that a client hanging up in the middle of it is
          // noticed and recorded for sawClose().
          while (std::chrono::steady_clock::now() < until) {
            if (!sink.is_writable()) {
              *closed = true;
              return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        // Returning false without done() ends the connection before the closing chunk, so the
        // client sees a truncated body and not a normal end.
        if (reply.cut) return false;
        sink.done();
        return true;
      });
    };
    // A connection serves one request, so a retry or a further tool round has to connect again.
    _peer.server.set_keep_alive_max_count(1);
    _peer.server.Post(".*", handler);
    _peer.server.Get(".*", handler);
    _peer.start();
  }

  void script(std::vector<ScriptedReply> replies) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The new script starts at its first reply, but _seen is kept, so request counts keep adding
    // up across several scripts in one test.
    _replies = std::move(replies);
    _next = 0;
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }
  // The flag is sticky: once a client has closed early it stays true for the life of the peer,
  // also after a new script.
  bool sawClose() const { return *_closed; }
  QString url(const QString& path = QString()) const { return _peer.url(path); }

 private:
  HttpPeer _peer;
  std::mutex _mutex;
  std::vector<ScriptedReply> _replies;
  size_t _next = 0;
  std::vector<SeenRequest> _seen;
  std::shared_ptr<std::atomic<bool>> _closed = std::make_shared<std::atomic<bool>>(false);
};

inline std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// An OpenAI-style stream event carrying this text.
inline std::string delta(const std::string& text) {
  // The text is pasted into the JSON unescaped, so a quote or backslash in it must already be
  // escaped by the caller.
  return sse(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
}

// An event stream in these pieces, the connection dropped after them when `cut`.
inline ScriptedReply streamReply(std::vector<std::string> pieces, bool cut = false) {
  ScriptedReply r;
  r.pieces = std::move(pieces);
  r.cut = cut;
  return r;
}
// One JSON body with this status.
inline ScriptedReply jsonReply(int status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.pieces = {std::move(body)};
  r.headers = std::move(headers);
  r.contentType = "application/json";
  return r;
}

// What a stream gave: its items, and the error that ended it.
template <typename Item>
struct Collected {
  QList<Item> items;
  // Both errors stay empty when the stream ends normally or is dropped after stopAfter items;
  // items that came before a failure are kept.
  std::optional<CloudProviderException> error;
  std::optional<std::string> otherError;
};

// g++ 12 cannot co_await a dependent increment inside a template, so one body per item type.
#define CORVELLE_COLLECT_INTO(Item)                                                                           \
  inline QCoro::Task<> collectInto(QCoro::AsyncGenerator<Item> stream, Collected<Item>* out, int stopAfter) { \
    try {                                                                                                     \
      auto it = co_await stream.begin();                                                                      \
      for (; it != stream.end(); co_await ++it) {                                                             \
        out->items.append(*it);                                                                               \
        if (stopAfter > 0 && out->items.size() >= stopAfter) co_return;                                       \
      }                                                                                                       \
    } catch (const CloudProviderException& e) {                                                               \
      out->error = e;                                                                                         \
    } catch (const std::exception& e) {                                                                       \
      out->otherError = e.what();                                                                             \
    }                                                                                                         \
  }
// Each use defines an overload of collectInto, chosen by the item type. begin() and the increments
// all sit inside the try because a generator can throw at whichever step resumes it. A stopAfter
// of 0 means no limit.
CORVELLE_COLLECT_INTO(CloudStreamChunk)
CORVELLE_COLLECT_INTO(CloudInferenceItem)
CORVELLE_COLLECT_INTO(CloudToolLoopRecord)
#undef CORVELLE_COLLECT_INTO

// Runs a stream to its end (or `stopAfter` items, then drops it).
template <typename Item>
Collected<Item> collect(QCoro::AsyncGenerator<Item> stream, int stopAfter = 0, int timeoutMs = 15000) {
  Collected<Item> out;
  // On a timeout the expectation fails and the caller still gets the items gathered so far.
  EXPECT_TRUE(runTask(collectInto(std::move(stream), &out, stopAfter), timeoutMs));
  return out;
}

template <typename T>
T await(QCoro::Task<T> task, int timeoutMs = 15000) {
  std::optional<T> result;
  // The task and the result pointer are passed as parameters, not captured, because parameters are
  // stored in the coroutine's own frame while captures live in the lambda object.
  auto run = [](QCoro::Task<T> t, std::optional<T>* out) -> QCoro::Task<> { *out = co_await std::move(t); };
  EXPECT_TRUE(runTask(run(std::move(task), &result), timeoutMs));
  // Without a result the test has already been marked as failed; a default value is returned so
  // that it can go on, which requires T to be default-constructible.
  return result ? std::move(*result) : T{};
}

// A fresh home with the preferences prefix, the credential store and the cloud singletons
// reset.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    CloudUsageTracker::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    // The wire limits are one global object reached by reference, so a test that changes them
    // would affect later tests without this and the matching line in TearDown.
    cloudWireLimits() = CloudWireLimits{};
  }
  void TearDown() override {
    CloudUsageTracker::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    SecureStorageManager::resetForTesting();
    cloudWireLimits() = CloudWireLimits{};
    _home.reset();
  }
  void pointAt(const QString& providerId, const ScriptedPeer& peer, const QString& suffix = QString()) {
    // The key is built from the provider id: "openai" gives cloud.openai_base_url.
    Preferences::instance().setString(QStringLiteral("cloud.") + providerId + QStringLiteral("_base_url"),
                                      peer.url(suffix));
  }
  TempHome& home() { return *_home; }

 private:
  std::unique_ptr<TempHome> _home;
};

// The loop starts from an empty history, and just the items are returned; an error that ends the
// loop is not passed on.
inline QList<CloudToolLoopRecord> collectLoop(CloudToolLoop& loop) { return collect(loop.run({})).items; }

inline QList<CloudMessage> userSays(const QString& text) {
  CloudMessage m;
  m.role = QStringLiteral("user");
  m.content = text;
  return {m};
}

}  // namespace corvelle::test

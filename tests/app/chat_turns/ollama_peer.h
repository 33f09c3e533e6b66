/*
 * Records each chat request and answers it from a script the test sets. The constructor installs
 * the handlers and starts the server, so the public fields are filled after construction and
 * before the first request. A queued reply answers a request that is not streamed; otherwise a
 * status other than 200 gives an error body, and what remains gets the single reply or the chunked
 * stream. Handlers run on server threads, so the recorded bodies are read and written under the
 * mutex.
 */
#pragma once

#include "common/http_peer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::test {

// A loopback server that speaks the online server's POST /api/chat: a scripted NDJSON stream
// (pieces with pauses) or one JSON reply, and the request bodies it saw.
class OllamaPeer {
 public:
  struct Piece {
    std::string bytes;
    int pauseBeforeMs = 0;
  };
  // Replies taken from the queue carry their own status instead of this one.
  int status = 200;
  std::vector<Piece> stream;
  // The duration is in nanoseconds: 4 tokens in 2 seconds make 2 tokens a second.
  std::string single =
      R"({"message":{"role":"assistant","content":"One reply."},"done":true,"prompt_eval_count":5,"eval_count":4,"eval_duration":2000000000})";
  // Scripted non-streamed replies (status, body), taken in order before `single`.
  std::deque<std::pair<int, std::string>> replies;
  // The answer to POST /api/show.
  std::string show = R"({"details":{"parameter_size":"8B","families":["llama"]}})";

  OllamaPeer() {
    _peer.server.Post("/api/show", [this](const httplib::Request&, httplib::Response& res) {
      ++_shows;
      res.set_content(show, "application/json");
    });
    _peer.server.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block because the queue below locks the same mutex, which one
        // thread must not lock twice.
        std::lock_guard lock(_mutex);
        _bodies.push_back(req.body);
      }
      res.status = status;
      // Parsing without exceptions turns a malformed body into a value that is no object, so it
      // counts as not streamed.
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      const bool streaming = body.is_object() && body.value("stream", false);
      if (!streaming) {
        std::lock_guard lock(_mutex);
        if (!replies.empty()) {
          res.status = replies.front().first;
          res.set_content(replies.front().second, "application/json");
          replies.pop_front();
          return;
        }
      }
      if (status != 200) {
        res.set_content(R"({"error":"boom"})", "application/json");
        return;
      }
      if (!streaming) {
        res.set_content(single, "application/json");
        return;
      }
      // The provider runs after this handler has returned, so it holds its own copies of the
      // pieces and of the shared flag.
      auto pieces = stream;
      auto closing = _closing;
      res.set_chunked_content_provider("application/x-ndjson", [pieces, closing](size_t, httplib::DataSink& sink) {
        for (const auto& piece : pieces) {
          // The pause is slept in 5 ms steps so that closing is noticed early; 12 ms becomes three
          // steps, 15 ms.
          for (int waited = 0; waited < piece.pauseBeforeMs && !*closing; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (*closing || !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    _peer.start();
  }
  ~OllamaPeer() { *_closing = true; }

  QString url() const { return _peer.url(); }
  int showRequests() const { return _shows; }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& body : _bodies) out.push_back(nlohmann::json::parse(body, nullptr, false));
    return out;
  }

  static std::string line(const std::string& content, const std::string& thinking = {}) {
    nlohmann::json message{{"role", "assistant"}, {"content", content}};
    if (!thinking.empty()) message["thinking"] = thinking;
    return nlohmann::json{{"message", message}, {"done", false}}.dump() + "\n";
  }
  static std::string doneLine(const std::string& reason = "stop") {
    return nlohmann::json{{"message", {{"role", "assistant"}, {"content", ""}}},
                          {"done", true},
                          {"done_reason", reason},
                          {"prompt_eval_count", 7},
                          {"eval_count", 3},
                          {"eval_duration", 1500000000},
                          {"total_duration", 2000000000}}
               .dump() +
           "\n";
  }

 private:
  std::shared_ptr<std::atomic<bool>> _closing = std::make_shared<std::atomic<bool>>(false);
  std::mutex _mutex;
  std::atomic<int> _shows{0};
  std::vector<std::string> _bodies;
  // Declared last and so destroyed first, while the mutex and the bodies its handlers use still
  // exist.
  HttpPeer _peer;
};

}  // namespace corvelle::test

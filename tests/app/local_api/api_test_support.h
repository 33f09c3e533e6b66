#pragma once

#include "common/temp_home.h"

#include <QString>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace corvelle::test {

// Runs `work` on its own thread while this (the UI) thread's event loop turns, so the
// server's handlers can answer; gives back what `work` returned.
template <typename Work>
auto offThread(Work work, int timeoutMs = 60000) -> decltype(work()) {
  auto future = std::async(std::launch::async, std::move(work));
  const bool done =
      waitUntil([&]() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs);
  EXPECT_TRUE(done) << "the client did not finish in time";
  return future.get();
}

// A TCP port nobody listens on right now.
int freePort();

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // chunked bodies are joined
};

// Sends `request` as it stands on a new connection to 127.0.0.1:`port` and reads one
// response. With `headOnly` the body is not parsed: everything up to the server's close
// (the request must say "Connection: close") is returned as the body.
RawResponse rawExchange(int port, const std::string& request, bool headOnly = false);

// Sends `bytes` on a new connection, closing its sending side after them when
// `halfClose`, and reads replies until the server closes (or nothing comes for
// `timeoutMs`). Replies are split by their own framing, so pipelined answers come apart.
std::vector<RawResponse> exchangeAll(int port, const std::string& bytes, bool halfClose = false, int timeoutMs = 10000);

// The replies the server sent on `fd` before it closed (`fd` is read to its end).
std::vector<RawResponse> repliesOn(int fd);

// A new connection to 127.0.0.1:`port`, or -1.
int connectTo(int port);

// GET "/" on a new connection with a client that waits at most `timeoutMs` for the whole
// reply; its status, 0 when none came in time.
int healthStatusWithin(int port, int timeoutMs);

// Sends `request`, reads until the first event arrives and closes the connection; false
// when no event came.
bool readFirstEventThenHangUp(int port, const std::string& request);

// The parts of an event-stream body: the text after each "data: ", in order.
std::vector<std::string> sseData(const std::string& body);

}  // namespace corvelle::test

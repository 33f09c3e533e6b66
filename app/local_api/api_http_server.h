#pragma once

#include "local_api/api_reply.h"
#include "local_api/local_api_handlers.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QObject;

namespace corvelle::app::local_api {

// The HTTP side of the local API: one thread that accepts connections and reads, checks
// and answers requests without blocking, so idle, slow or waiting clients cost a socket
// and a small buffer each, never a thread. A request goes through the reader's limits
// (head size and field count, framing), then the Host and Origin checks, the size check,
// the key check, the route table and the content-type check; the handlers run on the UI
// thread (posted to `uiContext`) and their replies, event streams included, come back
// here to be written. Requests on one connection are answered in order.
class ApiHttpServer final {
 public:
  // Open connections at most, counted before any check of the request. A new one beyond
  // it replaces the oldest that is idle, lingering, waiting for the UI thread or trickling
  // a request (served connections before ones still waiting for their first reply, and
  // those only once they are a quarter second old); while none can go, newcomers wait in
  // the system's queue. A connection has one request in flight; what it pipelines behind
  // it is read only once that one is answered.
  static constexpr std::size_t kMaxConnections = 256;
  // Requests waiting for the model or the tokenizer at once (running, queued or being
  // prepared); past it a new one is answered 503 with Retry-After at once, so waiting
  // clients never hold every slot.
  static constexpr std::size_t kMaxWaitingRequests = 32;
  // A connection with no request may sit this long.
  static constexpr std::chrono::seconds kIdleTimeout{5};
  // A request's head must be in this long after its first byte.
  static constexpr std::chrono::seconds kHeadTimeout{10};
  // A body must keep arriving (no pause longer than the first) and be in within the second.
  static constexpr std::chrono::seconds kBodyStallTimeout{10};
  static constexpr std::chrono::seconds kBodyTimeout{120};
  // A client that reads nothing of its reply for this long is dropped.
  static constexpr std::chrono::seconds kWriteStallTimeout{30};

  struct Settings {
    std::string apiKey;
    // The machine's own addresses that a Host may name besides the loopback ones; null
    // means the interfaces are listed (and listed again when an unknown host comes).
    std::shared_ptr<std::vector<std::string>> ownAddresses;
  };

  ApiHttpServer(Settings settings, std::shared_ptr<LocalApiHandlers> handlers, QObject* uiContext);
  ~ApiHttpServer();
  ApiHttpServer(const ApiHttpServer&) = delete;
  ApiHttpServer& operator=(const ApiHttpServer&) = delete;

  // Binds the listening socket (IPv4, no shared binding). False with the system's reason
  // in `error`; `addressInUse` tells a port that another program holds.
  bool bind(const std::string& host, int port, std::string* error, bool* addressInUse);
  // Serves on its own thread until stop().
  void start();
  // Ends every connection (streams included, their generations cancelled) and the thread.
  // Any thread but the server's own; never waits for the UI thread.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> _core;
  std::thread _thread;
};

// The machine's interface addresses (IPv4 and IPv6, loopback left out), as text.
std::vector<std::string> listOwnAddresses();

}  // namespace corvelle::app::local_api

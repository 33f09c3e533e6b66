#pragma once

#include "local_api/api_middleware.h"
#include "local_api/api_reply.h"
#include "local_api/local_api_handlers.h"

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class QObject;

namespace corvelle::app::local_api {

// The HTTP side of the local API on cpp-httplib's connection threads. Every request goes
// through the size check, then the key check, then the route table; the handlers run on
// the UI thread (posted to `uiContext`) and their replies, event streams included, are
// written here. Bodies are read with a hard cap whether or not their length is declared.
// The server tracks its connections so that stopping it drops them at once.
class ApiHttpServer final : public httplib::Server {
 public:
  // Connection threads; enough for a few streams, waiting requests and keep-alive clients.
  static constexpr size_t kThreadCount = 32;

  ApiHttpServer(std::string apiKey, std::shared_ptr<LocalApiHandlers> handlers, QObject* uiContext);
  ~ApiHttpServer() override;

  // Refuses new work and ends every open connection (streams included). Any thread;
  // the listener itself ends with stop().
  void dropConnections();

 private:
  struct Hop;

  bool process_and_close_socket(socket_t sock) override;

  HandlerResponse preRoute(const httplib::Request& request, httplib::Response& response);
  void handlePost(Route route, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& reader);

  // Runs `job` on the UI thread and waits for its reply; nullopt when the client went
  // away or the server is stopping first (the token is then cancelled).
  std::optional<ApiReply> callOnUi(std::function<QCoro::Task<ApiReply>()> job,
                                   const std::shared_ptr<CancelToken>& cancel);
  std::optional<ApiReply> callOnUiSync(std::function<ApiReply()> job);
  std::optional<ApiReply> waitForHop(const std::shared_ptr<Hop>& hop, const std::shared_ptr<CancelToken>& cancel);

  void respond(httplib::Response& response, ApiReply reply);
  bool clientGone() const;

  bool registerConnection(int fd);
  void unregisterConnection(int fd);

  const std::string _apiKey;
  const std::shared_ptr<LocalApiHandlers> _handlers;
  QObject* const _uiContext;  // lives on the UI thread and outlives the server

  std::atomic<bool> _closing{false};
  std::mutex _connectionsMutex;
  std::set<int> _connections;
};

}  // namespace corvelle::app::local_api

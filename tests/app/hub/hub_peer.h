#pragma once

// A loopback peer that speaks the model hub's REST shape; each test installs its routes and
// reads back what arrived.

#include "common/http_peer.h"

#include <mutex>
#include <string>
#include <vector>

namespace corvelle::test {

struct SeenRequest {
  std::string path;
  std::string query;  // the raw query string, as sent
  httplib::Params params;
  std::string authorization;
  std::string accept;
};

struct HubPeer {
  HttpPeer peer;
  std::mutex mutex;
  std::vector<SeenRequest> seen;

  // A short keep-alive, so that stopping the peer does not wait out idle connections.
  HubPeer() { peer.server.set_keep_alive_timeout(1); }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    SeenRequest s{req.path, {}, req.params, req.get_header_value("Authorization"), req.get_header_value("Accept")};
    const auto q = req.target.find('?');
    if (q != std::string::npos) s.query = req.target.substr(q + 1);
    seen.push_back(std::move(s));
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& s : seen) n += s.path == path ? 1 : 0;
    return n;
  }
};

}  // namespace corvelle::test

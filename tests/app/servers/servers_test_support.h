/*
 * Gives each server test an environment of its own and a record of what its peers received. The
 * fixture resets the shared session, credential store and preferences prefix around a temporary
 * home, while RequestLog collects requests on the peer's threads for the test to read.
 */
#pragma once

#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "servers/server_http.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvelle::test {

using namespace corvelle::app;
using platform::Preferences;

// What a peer saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A fresh home, preferences and credential store for each test.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes first, so that what is set up next works inside it.
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
    // Puts the defaults back in case an earlier test changed these shared limits.
    serverWireLimits() = ServerWireLimits{};
  }
  void TearDown() override {
    resetSessionForTesting();
    SecureStorageManager::resetForTesting();
    _home.reset();
  }

  Preferences& prefs() { return Preferences::instance(); }

 private:
  std::unique_ptr<TempHome> _home;
};

// Records every request a peer answers.
struct RequestLog {
  std::mutex mutex;
  std::vector<SeenRequest> requests;
  void add(const httplib::Request& req) {
    SeenRequest seen{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      // Header names are case-insensitive, so lookups need one spelling; a repeated header keeps
      // its last value.
      std::string lower = k;
      for (auto& c : lower) c = char(std::tolower(c));
      seen.headers[lower] = v;
    }
    std::lock_guard lock(mutex);
    requests.push_back(seen);
  }
  // Returns a copy, which stays valid while further requests arrive.
  std::vector<SeenRequest> all() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

}  // namespace corvelle::test

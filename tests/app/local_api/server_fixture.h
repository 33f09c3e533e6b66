/*
 * Drives the one process-wide server over raw HTTP text, with a fake engine, a temporary home and
 * a free port. SetUp only prepares: a test first stores its key and preferences, then calls
 * startServer, and TearDown stops the server before the home goes away.
 */
#pragma once

#include "api_test_support.h"
#include "fake_engine.h"

#include "app_services/secure_storage_manager.h"
#include "local_api/local_api_handlers.h"
#include "local_api/local_api_server.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace corvelle::test {

using app::LocalApiServer;
using app::LocalApiServerState;
using app::SecureStorageManager;
using platform::Preferences;
using json = nlohmann::json;

// Has 64 lowercase hex digits, the shape of a generated key.
inline const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Each line in headers must end with CRLF, because the blank line that closes the head follows it
// directly.
inline std::string request(const std::string& method, const std::string& path, const std::string& headers = {},
                           const std::string& body = {}) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  // Without a body no length is written, so a test can declare its own Content-Length in headers.
  if (!body.empty())
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

inline std::string bearer(const QString& key) { return "Authorization: Bearer " + key.toStdString() + "\r\n"; }

class LocalApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    engine = std::make_shared<FakeEngine>();
    server().setEngine(engine);
    server().setLanIpProvider(nullptr);
    port = freePort();
    Preferences::instance().setInt(QStringLiteral("local_api_port"), port);
  }

  void TearDown() override {
    EXPECT_TRUE(runTask(server().stop()));
    server().setLanIpProvider(nullptr);
    SecureStorageManager::resetForTesting();
    _home.reset();
  }

  static LocalApiServer& server() { return LocalApiServer::instance(); }

  void startServer() {
    ASSERT_TRUE(runTask(server().start()));
    ASSERT_EQ(server().state(), LocalApiServerState::Running)
        << server().errorMessage().value_or(QString()).toStdString();
  }

  RawResponse send(const std::string& text, bool headOnly = false) {
    // The lambda takes a copy of the port, so the other thread never touches the fixture.
    const int p = port;
    return offThread([p, text, headOnly]() { return rawExchange(p, text, headOnly); });
  }

  RawResponse post(const std::string& path, const json& body) { return send(request("POST", path, {}, body.dump())); }

  std::shared_ptr<FakeEngine> engine;
  int port = 0;

 private:
  std::unique_ptr<TempHome> _home;
};

}  // namespace corvelle::test

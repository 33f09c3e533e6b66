#pragma once

#include "agents/tools/agent_tool_handler.h"
#include "agents/tools/url_guard.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QHostAddress>

#include <gtest/gtest.h>

#include <atomic>

namespace corvelle::test {

// The tool's text, or "ERR " and the failure's text.
inline QString outcomeOf(QCoro::Task<QString> task) {
  try {
    return resultOf(std::move(task));
  } catch (const app::AgentToolError& e) {
    return QStringLiteral("ERR ") + e.message();
  }
}

// A fresh home, and a resolver that knows only a few test names, so no lookup leaves the
// machine: "peer.test" is the loopback peer (the one exempt origin once a peer runs).
class WebToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::UrlGuard::resetForTesting();
    app::UrlGuard::setResolverForTesting([this](QString host) -> QCoro::Task<QList<QHostAddress>> {
      ++lookups;
      if (host == u"peer.test") {
        // A second answer would point elsewhere: the connection must keep to the first.
        if (lookups > 1 && rebind) co_return QList<QHostAddress>{QHostAddress("10.0.0.9")};
        co_return QList<QHostAddress>{QHostAddress::LocalHost};
      }
      if (host == u"public.test" || host == u"example.org")
        co_return QList<QHostAddress>{QHostAddress("93.184.216.34")};
      if (host == u"multi.test") co_return QList<QHostAddress>{QHostAddress("93.184.216.34"), QHostAddress("10.0.0.7")};
      if (host == u"v6.test") co_return QList<QHostAddress>{QHostAddress("2606:4700::1"), QHostAddress("::1")};
      if (host == u"meta.test") co_return QList<QHostAddress>{QHostAddress("169.254.169.254")};
      if (host == u"loop.test") co_return QList<QHostAddress>{QHostAddress("127.0.0.2")};
      if (host == u"none.test") co_return QList<QHostAddress>{};
      throw std::runtime_error("unknown test host");
    });
  }
  void TearDown() override { app::UrlGuard::resetForTesting(); }

  platform::Preferences& prefs() { return platform::Preferences::instance(); }
  TempHome home;
  int lookups = 0;
  bool rebind = false;
};

}  // namespace corvelle::test

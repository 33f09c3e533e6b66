/*
 * Runs whole chat turns through sender::send for tests that derive from the fixture. SetUp creates
 * a temporary home, then resets the process-wide stores and managers that would otherwise carry
 * state from one test to the next. A test may adjust options before it calls send, which drives
 * the coroutine to its end. Meanwhile the callbacks installed in SetUp fill snacks and finalText.
 */
#pragma once

#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_tool_host.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <memory>

#include <gtest/gtest.h>

namespace corvelle::test {

// Whole turns through sender::send in one inference mode: a temporary home, a fresh session,
// chat list and dispatcher, titles off; the snack bars and the final streamed text are kept.
class TurnFixture : public ::testing::Test {
 protected:
  explicit TurnFixture(app::InferenceMode mode) : _mode(mode) {}

  void SetUp() override {
    using namespace corvelle::app;
    _home = std::make_unique<TempHome>();
    platform::Preferences::setPrefix(QStringLiteral("ollama."));
    SecureStorageManager::resetForTesting();
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    // The mode is set after the reset, which could otherwise undo it.
    InferenceManager::instance().setModeSync(_mode);
    session().sharedPrefs = &platform::Preferences::instance();
    platform::Preferences::instance().setBool("generateTitles", false);
    view.showSnackBar = [this](const TurnSnackBar& bar) { snacks << bar.text; };
    options.onStream = [this](const QString& text, bool done) {
      if (done) finalText = text;
    };
  }
  void TearDown() override {
    using namespace corvelle::app;
    // A test may have installed a host that it owns itself, so the global pointer is dropped
    // before the rest is torn down.
    CloudToolHost::setInstance(nullptr);
    TurnDispatch::instance().resetForTesting();
    ChatListStore::resetForTesting();
    resetSessionForTesting();
    SecureStorageManager::resetForTesting();
    _home.reset();
  }

  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask(
        [&]() -> QCoro::Task<> {
          auto sending = app::sender::send(text, view, options);
          reply = co_await std::move(sending);
        }(),
        120000));
    // If the turn outlasts the 120000 ms limit, the expectation fails and the reply comes back
    // empty.
    return reply;
  }

  app::TurnView view;
  app::SendOptions options;
  QStringList snacks;
  QString finalText;

 private:
  app::InferenceMode _mode;
  std::unique_ptr<TempHome> _home;
};

}  // namespace corvelle::test

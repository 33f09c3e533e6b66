#pragma once

// What the local turn tests share: a fresh session and facade in offline mode, the tiny model
// loaded with the turn's settings, everything put back afterwards.

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "tiny_model_facade.h"

#include <gtest/gtest.h>

namespace corvelle::test {

class LocalTurnFixture : public ::testing::Test {
 protected:
  static constexpr int kTimeout = 120000;

  void SetUp() override {
    app::resetSessionForTesting();
    app::ChatListStore::resetForTesting();
    app::TurnDispatch::instance().resetForTesting();
    app::StreamResumeManager::instance().clearResumeState();
    resetLocalInference();
    app::InferenceManager::instance().setModeSync(app::InferenceMode::Offline);
    app::session().sharedPrefs = &platform::Preferences::instance();
    view.showSnackBar = [this](const app::TurnSnackBar& bar) { snacks.append(bar.text); };
  }
  void TearDown() override {
    runTask(app::LocalInference::instance().unloadModel(), kTimeout);
    app::RuntimeRegistry::instance().clearForTesting();
    app::ChatListStore::resetForTesting();
    app::resetSessionForTesting();
  }
  // Saves the turn's settings and loads the model with them.
  void loadModel(const QString& path, qint64 contextSize, qint64 maxTokens) {
    app::InferenceConfig config = tinyModelConfig(contextSize);
    config.maxTokens = maxTokens;
    // Stored too: whatever reads the settings afresh (the follow-up suggestions) finds offline.
    config.mode = app::InferenceMode::Offline;
    ASSERT_TRUE(runTask(app::InferenceManager::instance().saveConfig(config)));
    app::InferenceManager::instance().setModeSync(app::InferenceMode::Offline);
    const auto error = loadIntoFacade(path, config, kTimeout);
    ASSERT_FALSE(error) << error->toStdString();
  }

  TempHome home;
  app::TurnView view;
  QStringList snacks;
};

}  // namespace corvelle::test

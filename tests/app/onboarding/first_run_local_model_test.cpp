// While the hosted chat runs, the main screen's start-up finds the onboarding's on-device model
// and switches to it: offline mode, the model loaded, the onboarding complete.

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/temp_home.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "model_library/local_model_manager.h"
#include "onboarding/managed_onboarding_service.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "startup/auth_gate.h"
#include "tiny_model_facade.h"

#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// Starts the app's root on a home that holds a finished onboarding download and checks that the
// on-device model takes over from the hosted chat. The test first lays down what such a home
// contains: the model's configuration, its file, its library record and the onboarding flags. It
// then enters the hosted mode and shows the gate, following the start-up through the preferences
// it writes. The order counts, since the managers are reset after their data is stored and must
// read it back.
TEST(FirstRunLocalModel, TheDownloadedOnboardingModelTakesOverFromTheHostedChat) {
  TempHome home;
  resetSessionForTesting();
  ChatListStore::resetForTesting();
  resetLocalInference();
  LocalModelManager::instance().resetForTesting();
  CloudProviderManager::instance().resetForTesting();
  CloudInference::instance().resetForTesting();
  ManagedOnboardingService::instance().resetForTesting();
  auto& prefs = Preferences::instance();
  session().sharedPrefs = &prefs;
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(tinyModelConfig())));
  InferenceManager::instance().resetForTesting();

  // The onboarding's model (its default id) as the library records a finished download.
  const QString id = ManagedOnboardingService::instance().config().localModelId;
  auto& library = LocalModelManager::instance();
  ASSERT_TRUE(runTask(library.initialize()));
  // The onboarding's default id has to be in the catalogue, as the entry is dereferenced
  // unchecked.
  const LocalModel entry = *library.catalogueEntry(id);
  const QString path = library.modelFilePath(entry, entry.modelFormat);
  // A tiny model stands at the path the library expects for the catalogue entry, so a real load
  // can run without the real download. The copy fails if the target already exists, so it relies
  // on a fresh home.
  ASSERT_TRUE(QFile::copy(tinyChatModel(QStringLiteral("corvelle-tiny-onboarding.gguf")), path));
  const LocalModel done = entry.copyWith({.filePath = path,
                                          .isDownloaded = true,
                                          .downloadedAt = QDateTime::currentDateTime(),
                                          .downloadProgress = 100,
                                          .downloadStatus = DownloadTaskStatus::Complete});
  prefs.setStringList(QStringLiteral("downloaded_models"), {QString::fromStdString(done.toJson().dump())});
  // The library was initialized before this record existed; after the reset it has to read the
  // record from the store.
  library.resetForTesting();

  // As "Start chatting" left the home: past the welcome flow, in the hosted chat.
  prefs.setBool(QStringLiteral("welcomeFinished"), true);
  prefs.setBool(QStringLiteral("onboarding_start_local_download"), true);
  ASSERT_TRUE(runTask(InferenceManager::instance().enterFreeOnboardingMode()));
  {
    AuthGate gate;
    gate.resize(1100, 760);
    gate.show();
    // With true as the default a removed key still looks pending, so only a stored false ends the
    // wait. The long limit leaves room for loading the model.
    ASSERT_TRUE(
        waitUntil([&] { return !prefs.getBool(QStringLiteral("onboarding_start_local_download"), true); }, 120000));
    // The default of -1 makes a missing key fail instead of passing for a mode.
    EXPECT_EQ(prefs.getInt(QStringLiteral("inference_mode"), -1), 1);
    EXPECT_EQ(prefs.getString(QStringLiteral("model")), id);
    EXPECT_TRUE(prefs.getBool(QStringLiteral("onboarding_complete"), false));
    EXPECT_FALSE(ManagedOnboardingService::instance().isFreeChatActive());
    EXPECT_TRUE(LocalInference::instance().isModelLoaded());
    const QString said = AppLocalizations::current().shellNowRunningPrivately();
    // The message may appear after the flag is cleared, and several snack bars can exist at once,
    // so all labels are searched until one matches.
    EXPECT_TRUE(waitUntil([&] {
      for (auto* label : gate.findChildren<QLabel*>(QStringLiteral("snackBarText")))
        if (label->text() == said) return true;
      return false;
    }));
    // Lets the start-up finish before the gate is destroyed at the end of this block.
    ASSERT_TRUE(waitUntil([&gate] { return gate.loadReport().has_value(); }, 60000));
  }
  // The model is unloaded while its runtime is still registered; the registry is cleared further
  // down.
  runTask(LocalInference::instance().unloadModel(), 60000);
  LocalModelManager::instance().resetForTesting();
  CloudProviderManager::instance().resetForTesting();
  RuntimeRegistry::instance().clearForTesting();
  ChatListStore::resetForTesting();
  resetSessionForTesting();
}

}  // namespace
}  // namespace corvelle::test

/*
 * Runs the start-up model selection against scripted model sources and checks what it leaves in
 * the session, in the preferences and in the fake's own records. A test first sets the fake's
 * fields and the session, then runs autoSelectModel to its end through select(), and reads the
 * results only after that. The session and the preferences are shared through singletons, so the
 * fixture resets the session around each test and points it at the preferences again. The last
 * tests leave the sources alone and check plain mappings: stored flags to an onboarding route, a
 * crash phase to dialog texts, and a route string to a page.
 */
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "shell/main_app_startup.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using corvelle::test::TempHome;

namespace {

// Model sources with a fixed answer per mode that record what is loaded and stored.
class FakeSources : public ModelSources {
 public:
  // The answers are read when a method runs, so a test can change them between two select() calls
  // on the same fake.
  InferenceMode mode = InferenceMode::Offline;
  QList<LocalModelChoice> downloaded;
  std::optional<CloudProviderChoice> provider;
  QStringList online;
  // onlineModels notes the host before it looks at this flag, so askedHosts lists attempts and not
  // successes.
  bool onlineFails = false;
  // Set by the test alone: loadLocalModel only adds to loads and leaves this as it is.
  std::optional<QString> loaded;
  QStringList loads;
  QStringList storedCloud;
  QStringList askedHosts;

  QCoro::Task<InferenceMode> activeMode() override { co_return mode; }
  QCoro::Task<QList<LocalModelChoice>> downloadedModels() override { co_return downloaded; }
  QCoro::Task<std::optional<CloudProviderChoice>> activeCloudProvider() override {
    std::optional<CloudProviderChoice> answer = provider;
    co_return answer;
  }
  QCoro::Task<> storeCloudSelection(QString id) override {
    storedCloud << id;
    co_return;
  }
  QCoro::Task<QStringList> onlineModels(QString host) override {
    askedHosts << host;
    if (onlineFails) throw std::runtime_error("server down");
    co_return online;
  }
  std::optional<QString> loadedLocalModelId() override { return loaded; }
  QCoro::Task<> loadLocalModel(LocalModelChoice model) override {
    loads << model.id;
    co_return;
  }
};

// Name and path are built from the id: local("b") gives "b name" and "/models/b.gguf". No such
// file is needed, since the fake notes only the id of a model it is told to load.
LocalModelChoice local(const QString& id, bool withPath = true) {
  return LocalModelChoice{
      id, id + QStringLiteral(" name"),
      withPath ? std::optional<QString>(QStringLiteral("/models/") + id + QStringLiteral(".gguf")) : std::nullopt,
      QStringLiteral("gguf"), std::nullopt};
}

struct SelectionFixture : ::testing::Test {
  TempHome home;
  FakeSources sources;
  void SetUp() override {
    // The reset comes before the pointer is set, so it cannot undo it. home is a member and
    // therefore already constructed when the preferences are reached here.
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
  }
  void TearDown() override { resetSessionForTesting(); }
  Preferences& prefs() { return *session().sharedPrefs; }
  // The callback says the screen is still there. A failed ASSERT leaves only this helper, so the
  // calling test goes on to its own checks.
  void select() {
    ASSERT_TRUE(runTask(autoSelectModel(sources, []() { return true; })));
  }
};

}  // namespace

// "gone" is not among the downloaded models, so a new one is chosen: the stored default "b",
// although "a" comes first in the list.
TEST_F(SelectionFixture, OfflineSwitchesFromAMissingModelToTheDefaultAndLoadsIt) {
  sources.downloaded = {local(QStringLiteral("a")), local(QStringLiteral("b"))};
  prefs().setString(QStringLiteral("defaultLocalModel"), QStringLiteral("b"));
  session().currentModelName = QStringLiteral("gone");
  // A leftover of the missing model. The switch has to replace this flag together with the name,
  // or "b" would count as multimodal.
  session().currentModelMultimodal = true;
  select();
  EXPECT_EQ(session().currentModelName, QStringLiteral("b"));
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("b name"));
  EXPECT_FALSE(session().currentModelMultimodal);
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("b"));
  EXPECT_EQ(prefs().getString(QStringLiteral("selected_local_model_id")), QStringLiteral("b"));
  EXPECT_EQ(prefs().getString(QStringLiteral("selected_local_model_format")), QStringLiteral("gguf"));
  EXPECT_EQ(sources.loads, QStringList({QStringLiteral("b")}));
}

// "a" is both downloaded and loaded, so there is no switch: "model" is never written, while the
// selected_local_model keys still are.
TEST_F(SelectionFixture, OfflineWithTheChosenModelAlreadyLoadedStoresButDoesNotLoad) {
  sources.downloaded = {local(QStringLiteral("a")), local(QStringLiteral("b"))};
  sources.loaded = QStringLiteral("a");
  session().currentModelName = QStringLiteral("a");
  select();
  EXPECT_EQ(prefs().getString(QStringLiteral("selected_local_model_id")), QStringLiteral("a"));
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("model")));
  EXPECT_TRUE(sources.loads.isEmpty());
  // Nothing downloaded: nothing changes.
  sources.downloaded.clear();
  session().currentModelName.reset();
  select();
  EXPECT_FALSE(session().currentModelName.has_value());
}

// Without a host the selection ends before the server is asked, which the empty askedHosts shows.
TEST_F(SelectionFixture, OnlineNeedsAHostAndPrefersTheDefaultModel) {
  sources.mode = InferenceMode::Online;
  sources.online = {QStringLiteral("llama3:8b"), QStringLiteral("qwen3:4b")};
  select();  // no host set
  EXPECT_TRUE(sources.askedHosts.isEmpty());
  EXPECT_FALSE(session().currentModelName.has_value());

  session().ollamaHost = QStringLiteral("http://127.0.0.1:11434");
  prefs().setString(QStringLiteral("defaultOnlineModel"), QStringLiteral("qwen3:4b"));
  // An online model is known by its id alone, so the old display name must be emptied or it would
  // label the new model.
  session().currentModelDisplayName = QStringLiteral("stale");
  select();
  EXPECT_EQ(session().currentModelName, QStringLiteral("qwen3:4b"));
  EXPECT_FALSE(session().currentModelDisplayName.has_value());
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("qwen3:4b"));

  // A listed current model stays; a failing server changes nothing.
  session().currentModelName = QStringLiteral("llama3:8b");
  // The default is still "qwen3:4b", so this shows that it applies only when the current model is
  // not listed.
  select();
  EXPECT_EQ(session().currentModelName, QStringLiteral("llama3:8b"));
  sources.onlineFails = true;
  // With a working server this unlisted name would give way to the default. The exception has to
  // end inside autoSelectModel, because select() still expects the task to succeed.
  session().currentModelName = QStringLiteral("elsewhere");
  select();
  EXPECT_EQ(session().currentModelName, QStringLiteral("elsewhere"));
}

TEST_F(SelectionFixture, CloudWithoutAndWithAProvider) {
  sources.mode = InferenceMode::Cloud;
  select();
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("Cloud AI (not configured)"));
  // No model is selected here, so the first one listed, "m1", is taken.
  sources.provider = CloudProviderChoice{QStringLiteral("Provider"),
                                         std::nullopt,
                                         {{QStringLiteral("m1"), QStringLiteral("Model One"), false},
                                          {QStringLiteral("m2"), QStringLiteral("Model Two"), true}}};
  select();
  EXPECT_EQ(session().currentModelName, QStringLiteral("m1"));
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("Model One"));
  EXPECT_FALSE(session().currentModelMultimodal);
  // One entry after two runs: the run without a provider stored nothing.
  EXPECT_EQ(sources.storedCloud, QStringList({QStringLiteral("m1")}));
  // A selected model the provider does not list shows the provider's name and counts as visual.
  sources.provider->selectedModelId = QStringLiteral("custom");
  select();
  EXPECT_EQ(session().currentModelDisplayName, QStringLiteral("Provider"));
  EXPECT_TRUE(session().currentModelMultimodal);
}

// A model is there to be chosen, so only the callback's false can explain that neither the session
// nor the loader is touched. The task itself still ends normally.
TEST_F(SelectionFixture, NothingIsWrittenOnceTheScreenIsGone) {
  sources.downloaded = {local(QStringLiteral("a"))};
  ASSERT_TRUE(runTask(autoSelectModel(sources, []() { return false; })));
  EXPECT_FALSE(session().currentModelName.has_value());
  EXPECT_TRUE(sources.loads.isEmpty());
}

// The flags add up from step to step and none is taken back, so each check also shows which flag
// outranks the earlier ones.
TEST_F(SelectionFixture, OnboardingRoutesAndItsModelIsStoredById) {
  EXPECT_EQ(onboardingRoute(prefs()), OnboardingRoute::Welcome);
  prefs().setBool(QStringLiteral("welcomeSlidesShown"), true);
  EXPECT_EQ(onboardingRoute(prefs()), OnboardingRoute::InstantStart);
  prefs().setBool(QStringLiteral("welcomeFinished"), true);
  EXPECT_EQ(onboardingRoute(prefs()), OnboardingRoute::MainScreen);
  // welcomeFinished is still true, yet the running download wins over the main screen.
  prefs().setBool(QStringLiteral("onboarding_download_in_progress"), true);
  EXPECT_EQ(onboardingRoute(prefs()), OnboardingRoute::GettingStarted);

  // Set to true first, so that the false read at the end proves the call cleared it.
  prefs().setBool(QStringLiteral("onboarding_start_local_download"), true);
  storeOnboardingLocalModel(prefs(), QStringLiteral("gemma-3-1b"));
  EXPECT_EQ(prefs().getString(QStringLiteral("model")), QStringLiteral("gemma-3-1b"));
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode")), 1);
  EXPECT_EQ(prefs().getBool(QStringLiteral("onboarding_complete")), true);
  EXPECT_EQ(prefs().getBool(QStringLiteral("onboarding_start_local_download")), false);
}

// The phase picks both title and text. The loading text is compared only by its start, the
// inference text in full.
TEST(CrashDialog, TextsByPhase) {
  const auto load = crashDialogTexts(PendingCrash{QStringLiteral("big"), CrashPhase::load, 512});
  EXPECT_EQ(load.title, QStringLiteral("Model failed to load"));
  EXPECT_TRUE(load.text.startsWith(QStringLiteral("Corvelle stopped while loading \"big\". This usually means")));
  const auto run = crashDialogTexts(PendingCrash{QStringLiteral("m"), CrashPhase::inference, std::nullopt});
  EXPECT_EQ(run.title, QStringLiteral("Inference may have crashed"));
  EXPECT_EQ(run.text, QStringLiteral("Corvelle may have crashed while running \"m\". Enable CPU Safe Mode for more "
                                     "stable (but slower) inference?"));
}

// A route that is not known gives None and does not fall back to some page.
TEST(WhatsNew, RoutesNameTheirPages) {
  EXPECT_EQ(whatsNewTarget(QStringLiteral("/settings/help")), WhatsNewTarget::SettingsHelp);
  EXPECT_EQ(whatsNewTarget(QStringLiteral("/settings/behavior")), WhatsNewTarget::SettingsBehavior);
  EXPECT_EQ(whatsNewTarget(QStringLiteral("/notes")), WhatsNewTarget::Notes);
  EXPECT_EQ(whatsNewTarget(QStringLiteral("/elsewhere")), WhatsNewTarget::None);
}

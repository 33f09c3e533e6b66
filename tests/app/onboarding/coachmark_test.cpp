// The presets tip offered by the sidebar's settings entry in the app's own root: shown once,
// held back during a walkthrough, not again after a reset until the next run; and its events.

#include "onboarding/coachmark_manager.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/coachmark_triggers.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_store_testing.h"
#include "cloud_services/cloud_backend.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/sidebar/sidebar_view.h"
#include "startup/auth_gate.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/navigator.h"

#include "common/temp_home.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace corvelle::app {
namespace {

using platform::Preferences;
using test::waitUntil;

// Keeps the analytics events that reach the back end, with their parameters.
class RecordingCloud : public CloudBackend, public AnalyticsBackend {
 public:
  QCoro::Task<> initializeApp() override { co_return; }
  AnalyticsBackend* analytics() override { return this; }
  CrashReportBackend* crashReports() override { return nullptr; }
  AuthBackend* auth() override { return nullptr; }
  QCoro::Task<> callFunction(const QString&, const QVariantMap&) override { co_return; }
  void setCollectionEnabled(bool) override {}
  void logEvent(const QString& name, const AnalyticsParams& params) override {
    if (name.startsWith(QLatin1String("coachmark_"))) events << name + u' ' + QString::fromStdString(params.dump());
  }
  void setUserProperty(const QString&, const QString&) override {}
  void setUserId(const std::optional<QString>&) override {}
  QStringList events;
};

struct PresetsTip : ::testing::Test {
  test::TempHome home;
  RecordingCloud cloud;
  void SetUp() override {
    // Earlier tests' homes are gone, and so is the store the session points at.
    resetSessionForTesting();
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    resetChatStoresForTesting();
    TutorialManager::resetForTesting();
    CoachmarkTriggers::resetForTesting();
    FirebaseAnalyticsManager::instance().resetForTesting();
    CloudBackend::setInstance(&cloud);
    ASSERT_TRUE(test::runTask(FirebaseAnalyticsManager::instance().initialize()));
    // A home that finished onboarding: the main screen starts at once.
    Preferences::instance().setBool(QStringLiteral("welcomeSlidesShown"), true);
    Preferences::instance().setBool(QStringLiteral("welcomeFinished"), true);
  }
  void TearDown() override {
    resetSessionForTesting();
    CloudBackend::setInstance(nullptr);
    FirebaseAnalyticsManager::instance().resetForTesting();
    TutorialManager::resetForTesting();
    CoachmarkTriggers::resetForTesting();
    resetChatStoresForTesting();
  }
};

// One run of the app: its root, up to the main screen's start-up.
struct AppRun {
  AuthGate gate;
  AppRun() {
    gate.resize(1200, 800);
    gate.show();
    EXPECT_TRUE(
        waitUntil([this] { return gate.loadReport().has_value() && TutorialManager::instance().isInitialized(); }));
  }
  // Opens the settings from the sidebar and answers the tip's title, empty when none shows;
  // `whileOpen` runs before the settings, and the tip shown in them, are closed again.
  QString openSettings(const std::function<void()>& whileOpen = {}) {
    auto* entry = gate.findChild<QPushButton*>(QStringLiteral("sidebarSettings"));
    EXPECT_NE(entry, nullptr);
    if (!entry) return {};
    delete gate.findChild<QWidget*>(QStringLiteral("snackBar"));
    const int depth = Navigator::of(gate.mainScreen()).depth();
    entry->click();
    QTest::qWait(100);
    // The tip shows in the settings where they open as a dialog: only what is shown counts.
    const auto visibleText = [this](const char* name) {
      for (auto* label : gate.findChildren<QLabel*>(QLatin1String(name)))
        if (label->isVisible()) return label->text();
      return QString();
    };
    const QString shown = visibleText("snackBarTitle");
    shownText = visibleText("snackBarText");
    if (whileOpen) whileOpen();
    // The settings open as a page, or as the desktop dialog where the shell is active.
    if (Navigator::of(gate.mainScreen()).depth() > depth) Navigator::of(gate.mainScreen()).pop();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) dialog->reject();
    QTest::qWait(50);
    return shown;
  }
  QString shownText;  // the tip's text at the last openSettings
};

TEST_F(PresetsTip, ShownOnceAWhileNotDuringAWalkthroughAndAgainOnlyAfterResetAndRestart) {
  const QString flag = QStringLiteral("coachmark_shown_cm_presets");
  {
    AppRun run;
    // A running walkthrough holds the tip back and stores nothing.
    TutorialManager::instance().startWalkthrough(QStringLiteral("wiki"), {WalkthroughStep{QStringLiteral("a")}});
    EXPECT_EQ(run.openSettings(), QString());
    EXPECT_FALSE(Preferences::instance().containsKey(flag));
    TutorialManager::instance().skipWalkthrough();

    EXPECT_EQ(run.openSettings(), QStringLiteral("Model Presets"));
    EXPECT_EQ(Preferences::instance().getBool(flag), true);
    EXPECT_EQ(cloud.events, QStringList{QStringLiteral(R"(coachmark_shown {"coachmark_id":"cm_presets"})")});
    EXPECT_EQ(run.shownText,
              QStringLiteral("Create presets with custom system prompts for different AI personalities."));
    EXPECT_EQ(run.openSettings(), QString());

    // A reset makes it due, but this run has offered it already.
    TutorialManager::instance().resetAll();
    EXPECT_FALSE(Preferences::instance().containsKey(flag));
    EXPECT_EQ(run.openSettings(), QString());
  }
  CoachmarkTriggers::resetForTesting();  // the next run
  cloud.events.clear();
  {
    AppRun run;
    // "Got it" logs the dismissal and stores the flag again.
    QString action;
    EXPECT_EQ(run.openSettings([&] {
      QPushButton* gotIt = nullptr;
      for (auto* b : run.gate.findChildren<QPushButton*>(QStringLiteral("snackBarAction")))
        if (b->isVisible()) gotIt = b;
      if (!gotIt) return;
      action = gotIt->text();
      gotIt->click();
    }),
              QStringLiteral("Model Presets"));
    EXPECT_EQ(action, QStringLiteral("Got it"));
    EXPECT_EQ(cloud.events,
              QStringList({QStringLiteral(R"(coachmark_shown {"coachmark_id":"cm_presets"})"),
                           QStringLiteral(R"(coachmark_dismissed {"coachmark_id":"cm_presets","action":"got_it"})")}));
    EXPECT_EQ(Preferences::instance().getBool(flag), true);
  }
  CoachmarkTriggers::resetForTesting();
  {
    AppRun run;
    EXPECT_EQ(run.openSettings(), QString());
  }
}

TEST_F(PresetsTip, AHostlessViewShowsNothingAndTheTipStaysDueForTheNextRun) {
  TutorialManager::instance().initialize(&Preferences::instance());
  QWidget lone;
  ASSERT_TRUE(test::runTask(CoachmarkTriggers::instance().onSettingsVisit(&lone)));
  EXPECT_TRUE(CoachmarkTriggers::instance().offeredThisRun(QStringLiteral("cm_presets")));
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("coachmark_shown_cm_presets")));
}

}  // namespace
}  // namespace corvelle::app

// The first-run routing, the instant start and the recovery sheet, and the way in as a new
// home and as a home of today's build sees it. Screenshots in light, dark and Arabic when
// CORVELLE_SCREENSHOT_DIR names a folder.

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/turn_completion.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_services/cloud_backend.h"
#include "common/temp_home.h"
#include "first_run_window.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/onboarding_recovery_sheet.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/screen_instant_start.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/main_app_startup.h"
#include "shell/themes/app_theme.h"
#include "startup/auth_gate.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// Drives a first run from an empty home to the main screen and checks the screens shown, the
// preferences written and the analytics events logged on the way. Each test gets a fresh home and
// this recording back end, then shows either single screens in a bare navigator or the whole gate.
// Screens and sheets change through the event loop, so the tests wait for a condition before they
// look. State passes between stages through the preferences, which is why a second gate on the
// same home can play the app's next start.
class RecordingCloud : public CloudBackend, public AnalyticsBackend {
 public:
  QCoro::Task<> initializeApp() override { co_return; }
  // One object serves as both back ends, so registering it as the cloud also captures the
  // analytics.
  AnalyticsBackend* analytics() override { return this; }
  CrashReportBackend* crashReports() override { return nullptr; }
  AuthBackend* auth() override { return nullptr; }
  QCoro::Task<> callFunction(const QString&, const QVariantMap&) override { co_return; }
  void setCollectionEnabled(bool) override {}
  void logEvent(const QString& name, const AnalyticsParams& params) override {
    events << name;
    // The value is read as a string; nlohmann's get throws if an event ever carries a choice of
    // another type.
    if (params.contains("choice")) choices << QString::fromStdString(params["choice"].get<std::string>());
  }
  void setUserProperty(const QString&, const QString&) override {}
  void setUserId(const std::optional<QString>&) override {}
  QStringList events, choices;
};

// Does nothing unless the variable is set, so an ordinary run spends no time on pictures. The
// folder must already exist, because saving a pixmap does not create it.
void shoot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  // The condition is never true, so this simply lets 150 ms pass for layout and painting to settle
  // before the grab.
  waitUntil([] { return false; }, 150);
  w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes first, because the steps below already work with its preferences.
    _home = std::make_unique<TempHome>();
    Preferences::setPrefix(QStringLiteral("ollama."));
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
    ChatListStore::resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    ManagedOnboardingService::instance().resetForTesting();
    auto& analytics = FirebaseAnalyticsManager::instance();
    analytics.resetForTesting();
    // The back end has to be in place before the analytics are initialized, and the analytics are
    // reset before that so that they start afresh with this one.
    CloudBackend::setInstance(&cloud);
    ASSERT_TRUE(runTask(analytics.initialize()));
  }
  void TearDown() override {
    // A sheet left open by a test that stopped early could be taken by openSheet for the next
    // test's own. The deletion is deferred because a dialog may own another one that is still in
    // this list.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) w->deleteLater();
    QCoreApplication::processEvents();
    // An empty factory brings back the real main screen after a test that put a plain label in its
    // place.
    onboarding_flow::setMainScreenFactory({});
    // The back end is a member of this fixture, so the global pointer must be taken back before
    // the fixture is destroyed.
    CloudBackend::setInstance(nullptr);
    FirebaseAnalyticsManager::instance().resetForTesting();
    ManagedOnboardingService::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    ChatListStore::resetForTesting();
    resetSessionForTesting();
    // Later tests compare English texts, and one test here leaves German set, another Arabic.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    // The home goes last, after everything that works in it has been reset.
    _home.reset();
  }
  Preferences& prefs() { return Preferences::instance(); }
  // The hosted chat needs both an enabled remote configuration and a stored proxy address. The
  // tests that use this send no message, so nothing has to answer at that address. Call it before
  // the screen under test is created.
  void offerHostedChat() {
    OnboardingConfig config;
    config.enabled = true;
    config.backend = QStringLiteral("proxy");
    ManagedOnboardingService::instance().setRemoteConfigForTesting(config);
    prefs().setString(QLatin1String(kOnboardingProxyUrlKey), QStringLiteral("http://127.0.0.1:9"));
  }

  RecordingCloud cloud;

 private:
  std::unique_ptr<TempHome> _home;
};

TEST_F(FirstRun, TheRouteFollowsWhatTheHomeHolds) {
  struct Case {
    const char* home;
    std::function<void(Preferences&)> seed;
    bool storedChat;
    OnboardingRoute route;
    // The routing also writes: for a home with a stored chat or a chosen model it sets the
    // finished flag itself, so that the home counts as onboarded from then on.
    bool finishedAfter;
  };
  // An empty home gets the slides, and a home that has seen them gets the instant start. A chat or
  // a model is enough for the main screen, even with no flag set.
  const Case cases[] = {
      {"empty", [](Preferences&) {}, false, OnboardingRoute::Welcome, false},
      {"slides seen", [](Preferences& p) { p.setBool(QStringLiteral("welcomeSlidesShown"), true); }, false,
       OnboardingRoute::InstantStart, false},
      {"a stored chat", [](Preferences&) {}, true, OnboardingRoute::MainScreen, true},
      {"a chosen model", [](Preferences& p) { p.setString(QStringLiteral("model"), QStringLiteral("llama3.2")); },
       false, OnboardingRoute::MainScreen, true},
      {"mid-download",
       [](Preferences& p) {
         // The welcome is over, which alone would lead to the main screen, but a download in
         // progress takes precedence and leads back to the set-up.
         p.setBool(QStringLiteral("welcomeFinished"), true);
         p.setBool(QStringLiteral("onboarding_download_in_progress"), true);
       },
       false, OnboardingRoute::GettingStarted, true},
      {"onboarded", [](Preferences& p) { p.setBool(QStringLiteral("welcomeFinished"), true); }, true,
       OnboardingRoute::MainScreen, true},
  };
  auto& p = prefs();
  for (const auto& c : cases) {
    // Besides the seeds, the routing's own writes have to go: the stored chat row leaves the
    // finished flag set, and the row after it would then reach the main screen without its model
    // being looked at.
    for (const char* key : {"welcomeFinished", "welcomeSlidesShown", "model", "onboarding_download_in_progress"})
      p.remove(QLatin1String(key));
    c.seed(p);
    const bool chat = c.storedChat;
    // The chat check is passed in as a function, so the rows can claim a stored chat without
    // writing one.
    EXPECT_EQ(onboardingRoute(p, [chat] { return chat; }), c.route) << c.home;
    EXPECT_EQ(p.getBool(QStringLiteral("welcomeFinished"), false), c.finishedAfter) << c.home;
  }
}

// The instant start as the root of a navigation, as the routing shows it.
struct Root {
  Navigator nav;
  explicit Root(QWidget* screen) {
    nav.resize(900, 700);
    nav.setRoot(screen);
    nav.show();
  }
  // Null while the navigator is empty, which the waiting conditions have to tolerate.
  QWidget* shown() const { return nav.count() > 0 ? nav.widget(0) : nullptr; }
};

TEST_F(FirstRun, WithoutTheHostedChatStartChattingLeadsToTheSetUp) {
  // Read before the click, so the check below proves that the mode was left alone, whatever its
  // value is in a new home.
  const int mode = int(prefs().getInt(QStringLiteral("inference_mode"), 0));
  Root root(new ScreenInstantStart());
  auto* start = root.nav.findChild<QPushButton*>(QStringLiteral("instantStartChat"));
  ASSERT_NE(start, nullptr);
  start->click();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ScreenGettingStarted*>(root.shown()) != nullptr; }));
  EXPECT_TRUE(prefs().getBool(QStringLiteral("welcomeFinished"), false));
  // The flag that makes a later start-up look for the on-device model stays unset, since the
  // person is sent to choose a set-up now.
  EXPECT_FALSE(prefs().getBool(QStringLiteral("onboarding_start_local_download"), false));
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode"), 0), mode);
  EXPECT_TRUE(cloud.events.contains(QStringLiteral("onboarding_instant_start")));
  // Both events are expected: the start was asked for, and then it fell back.
  EXPECT_TRUE(cloud.events.contains(QStringLiteral("onboarding_fallback_download")));
}

TEST_F(FirstRun, WithTheHostedChatStartChattingOpensTheMainScreenInCloudMode) {
  offerHostedChat();
  // A named label takes the main screen's place, so the test watches the navigation and the
  // preferences without running the app's start-up.
  onboarding_flow::setMainScreenFactory([]() -> QWidget* {
    auto* main = new QLabel(QStringLiteral("main"));
    main->setObjectName(QStringLiteral("mainStandIn"));
    return main;
  });
  Root root(new ScreenInstantStart());
  root.nav.findChild<QPushButton*>(QStringLiteral("instantStartChat"))->click();
  ASSERT_TRUE(waitUntil([&] { return root.shown() && root.shown()->objectName() == QLatin1String("mainStandIn"); }));
  EXPECT_TRUE(prefs().getBool(QStringLiteral("welcomeFinished"), false));
  // The hosted chat bridges the time until the on-device model is there, so this route does ask
  // for the local download.
  EXPECT_TRUE(prefs().getBool(QStringLiteral("onboarding_start_local_download"), false));
  // The mode and the active provider are checked together, because the hosted chat is a cloud mode
  // with the managed provider chosen.
  EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode"), 0), 3);
  EXPECT_EQ(prefs().getString(QStringLiteral("cloud_active_provider")), QStringLiteral("managed"));
  EXPECT_FALSE(cloud.events.contains(QStringLiteral("onboarding_fallback_download")));
}

TEST_F(FirstRun, OwnSetUpEndsTheWelcomeFlowAtTheSetUp) {
  // The hosted chat is on offer here, which shows that choosing one's own set-up leads past it.
  offerHostedChat();
  Root root(new ScreenInstantStart());
  root.nav.findChild<QPushButton*>(QStringLiteral("instantStartOwnSetup"))->click();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ScreenGettingStarted*>(root.shown()) != nullptr; }));
  EXPECT_TRUE(prefs().getBool(QStringLiteral("welcomeFinished"), false));
  EXPECT_TRUE(cloud.events.contains(QStringLiteral("onboarding_byo_setup")));
}

// Only a visible dialog counts, because a sheet that was just closed may still exist. The search
// for the recovery body keeps other dialogs out.
QDialog* openSheet() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->findChild<OnboardingRecoveryBody*>()) return d;
  return nullptr;
}

// Each error type's explanation and buttons, each answer, and a sheet closed without one.
TEST_F(FirstRun, TheRecoverySheetExplainsEachFailureAndAnswersTheChoice) {
  using T = CloudProviderErrorType;
  struct Case {
    T type;
    const char* name;
    QString explanation;
    // Tells whether "Try again" is offered; only an invalid key goes without it.
    bool retry;
  };
  const auto& l = AppLocalizations::current();
  // Four error types have an explanation of their own; the other four share the one for a missing
  // response.
  const Case cases[] = {
      {T::invalidApiKey, "invalid-key", l.onboardingFirstRunRecoveryInvalidKey(), false},
      {T::networkError, "network", l.onboardingFirstRunRecoveryNetwork(), true},
      {T::contentPolicy, "content-policy", l.onboardingFirstRunRecoveryContentPolicy(), true},
      {T::quotaExceeded, "quota", l.onboardingFirstRunRecoveryQuota(), true},
      {T::rateLimited, "rate-limited", l.onboardingFirstRunRecoveryNoResponse(), true},
      {T::serverError, "server", l.onboardingFirstRunRecoveryNoResponse(), true},
      {T::modelNotFound, "model-not-found", l.onboardingFirstRunRecoveryNoResponse(), true},
      {T::unknown, "unknown", l.onboardingFirstRunRecoveryNoResponse(), true},
  };
  // The table compares the sheet with the same localized strings it is built from, so one text is
  // spelled out here to pin the actual wording.
  EXPECT_EQ(l.onboardingFirstRunRecoveryInvalidKey(),
            QStringLiteral("This device can't use the free chat service. Nothing is wrong with your setup — an "
                           "on-device model works regardless, and keeps every conversation private."));
  QWidget context;
  context.resize(900, 700);
  context.show();
  int round = 0;
  for (const auto& c : cases) {
    std::optional<OnboardingRecoveryChoice> answer;
    // The sheet's coroutine ends only when the sheet closes, so it runs detached while the test
    // presses the buttons. The lambda takes parameters instead of captures: they live in the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    platform::detach(
        [](QWidget* at, T type, std::optional<OnboardingRecoveryChoice>& out) -> QCoro::Task<> {
          out = co_await showOnboardingRecoverySheet(at, QStringLiteral("http_401"), type);
        }(&context, c.type, answer),
        "sheet");
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = openSheet()) != nullptr; })) << c.name;
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("recoveryExplanation"))->text(), c.explanation) << c.name;
    auto* retry = sheet->findChild<QPushButton*>(QStringLiteral("recoveryTryAgain"));
    EXPECT_EQ(retry != nullptr, c.retry) << c.name;
    ASSERT_NE(sheet->findChild<QPushButton*>(QStringLiteral("recoveryDownloadModel")), nullptr);
    shoot(*sheet, QStringLiteral("recovery-%1-light").arg(QLatin1String(c.name)));
    // Download, try again, and closed without a choice, in turn.
    OnboardingRecoveryChoice expected;
    // Over the eight rows this gives download, retry, dismissed, download, retry, dismissed,
    // download, retry. The one sheet without a retry button is round 0, which downloads anyway;
    // the check for a missing button keeps that working if the rows are reordered.
    if (round % 3 == 0 || !retry) {
      sheet->findChild<QPushButton*>(QStringLiteral("recoveryDownloadModel"))->click();
      expected = OnboardingRecoveryChoice::downloadModel;
    } else if (round % 3 == 1) {
      retry->click();
      expected = OnboardingRecoveryChoice::retry;
    } else {
      // Closing the sheet without a button still yields an answer, and it is logged like the
      // others.
      sheet->reject();
      expected = OnboardingRecoveryChoice::dismissed;
    }
    // The coroutine writes to this round's local through a reference, so the round may not end
    // before the answer is there.
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, expected) << c.name;
    EXPECT_EQ(cloud.choices.last(), onboardingRecoveryChoiceName(expected)) << c.name;
    ++round;
  }
  // One failure event for each sheet shown, whichever way it was answered.
  EXPECT_EQ(cloud.events.count(QStringLiteral("onboarding_first_message_failed")), int(std::size(cases)));
}

// The language changes while the instant start and a recovery sheet show: both speak the new
// one in place, "Try again" and the sheet's title included.
TEST_F(FirstRun, OpenScreensFollowALanguageChange) {
  Root root(new ScreenInstantStart());
  QWidget context;
  context.resize(900, 700);
  context.show();
  bool closed = false;
  platform::detach(
      [](QWidget* at, bool& done) -> QCoro::Task<> {
        co_await showOnboardingRecoverySheet(at, QStringLiteral("reason"), CloudProviderErrorType::networkError);
        done = true;
      }(&context, closed),
      "sheet");
  QDialog* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = openSheet()) != nullptr; }));
  // Looks for a label first and then for a button. One of the two must exist under that name, as
  // the button is used without a check.
  auto text = [](QWidget* in, const char* name) {
    if (auto* label = in->findChild<QLabel*>(QLatin1String(name))) return label->text();
    return in->findChild<QPushButton*>(QLatin1String(name))->text();
  };
  // Kept from before the switch, to show below that the German text really differs; otherwise an
  // untranslated string would pass as a change.
  const QString english = text(sheet, "recoveryExplanation");
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  const auto& l = AppLocalizations::current();
  // Only the first text is waited for; once it has changed, the rest of the sheet and the instant
  // start must have followed.
  ASSERT_TRUE(waitUntil([&] { return text(sheet, "recoveryExplanation") == l.onboardingFirstRunRecoveryNetwork(); }));
  EXPECT_NE(english, l.onboardingFirstRunRecoveryNetwork());
  EXPECT_EQ(text(sheet, "recoveryTitle"), l.onboardingFirstRunRecoveryTitle());
  EXPECT_EQ(text(sheet, "recoveryDownloadModelText"), l.onboardingFirstRunDownloadInstead());
  EXPECT_EQ(text(sheet, "recoveryFootnote"), l.onboardingFirstRunRecoveryFootnote());
  EXPECT_EQ(text(sheet, "recoveryTryAgain"), l.onboardingFirstRunTryAgain());
  EXPECT_EQ(sheet->windowTitle(), l.onboardingFirstRunRecoveryTitle());
  EXPECT_EQ(text(&root.nav, "instantStartHeadline"), l.onboardingFirstRunInstantTitle());
  EXPECT_EQ(text(&root.nav, "instantStartChat"), l.onboardingFirstRunStartChatting());
  // The coroutine holds a reference to the closed flag, so the test waits for it to finish before
  // leaving.
  sheet->reject();
  ASSERT_TRUE(waitUntil([&] { return closed; }));
}

// The instant start and two sheets in dark and in Arabic (right to left); the light sheets
// were taken above.
TEST_F(FirstRun, ScreenshotsInDarkAndArabic) {
  struct Look {
    const char* brightness;
    const char* locale;
    const char* name;
  };
  // The locale column also drives the layout direction: only the Arabic look is expected to run
  // right to left.
  const Look looks[] = {{"light", "en", "light"}, {"dark", "en", "dark"}, {"light", "ar", "arabic"}};
  for (const auto& look : looks) {
    // The theme takes its brightness from the preferences, so the value is stored before apply is
    // called.
    prefs().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    {
      Root root(new ScreenInstantStart());
      auto* headline = root.nav.findChild<QLabel*>(QStringLiteral("instantStartHeadline"));
      EXPECT_EQ(headline->text(), AppLocalizations::current().onboardingFirstRunInstantTitle());
      EXPECT_EQ(root.nav.layoutDirection(),
                QString::fromLatin1(look.locale) == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
      shoot(root.nav, QStringLiteral("instant-start-%1").arg(QLatin1String(look.name)));
    }
    // One sheet without "Try again" and one with it, so both button layouts are pictured.
    for (auto type : {CloudProviderErrorType::invalidApiKey, CloudProviderErrorType::networkError}) {
      QWidget context;
      context.resize(900, 700);
      context.show();
      bool closed = false;
      platform::detach(
          [](QWidget* at, CloudProviderErrorType t, bool& done) -> QCoro::Task<> {
            co_await showOnboardingRecoverySheet(at, QStringLiteral("reason"), t);
            done = true;
          }(&context, type, closed),
          "sheet");
      QDialog* sheet = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (sheet = openSheet()) != nullptr; }));
      // The invalid key sheet in the Arabic look, for example, is saved as
      // recovery-invalid-key-arabic.png.
      shoot(*sheet, QStringLiteral("recovery-%1-%2")
                        .arg(type == CloudProviderErrorType::invalidApiKey ? QStringLiteral("invalid-key")
                                                                           : QStringLiteral("network"),
                             QLatin1String(look.name)));
      sheet->reject();
      ASSERT_TRUE(waitUntil([&] { return closed; }));
    }
  }
  // The fixture's clean-up restores the language but not the theme, so the light look is put back
  // here.
  prefs().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
}

// The way in, as the app runs it: an empty home opens the welcome slides, which end in the
// instant start; a start after that opens the instant start, whose "Start chatting" (no
// hosted chat here) leads to the set-up, and the set-up ends in a new main screen.
TEST_F(FirstRun, ANewHomeGoesThroughTheWelcomeFlowAndAnOldOneStraightToItsChats) {
  {
    AuthGate gate;
    showFirstRunWindow(gate, false);
    auto* nav = gate.findChild<Navigator*>();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenWelcomeEnhanced>(nav) != nullptr; }));
    // The main screen that stepped aside is gone, and the root no longer points at it.
    EXPECT_TRUE(waitUntil([&] { return gate.mainScreen() == nullptr; }));
    // The main screen is gone at this point, so this call shows that the root's refresh copes
    // without one.
    session().appRootRefresh();
    // Opening the slides does not finish the welcome; that happens only when the instant start is
    // answered.
    EXPECT_FALSE(prefs().getBool(QStringLiteral("welcomeFinished"), false));
    // Skip to the last slide; "Get Started" leads to the instant start.
    auto* slides = rootScreen<ScreenWelcomeEnhanced>(nav);
    slides->findChild<QAbstractButton*>(QStringLiteral("skipButton"))->click();
    slides->findChild<QPushButton*>(QStringLiteral("nextButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenInstantStart>(nav) != nullptr; }));
    // This flag is what takes the next start past the slides.
    EXPECT_TRUE(prefs().getBool(QStringLiteral("welcomeSlidesShown"), false));
  }
  // The app was left at the instant start: the next start opens it again.
  {
    // The first gate was destroyed with its block, so this one knows only what the preferences
    // kept.
    AuthGate gate;
    showFirstRunWindow(gate, false);
    auto* nav = gate.findChild<Navigator*>();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenInstantStart>(nav) != nullptr; }));
    // The refresh of a run without the cloud services never came: the hosted chat is off.
    // The window's own bar stays, with no way back from the welcome flow.
    EXPECT_EQ(nav->widget(0)->findChild<QWidget*>(QStringLiteral("pageBack")), nullptr);
    shoot(gate, QStringLiteral("instant-start-in-window"));
    rootScreen<ScreenInstantStart>(nav)->findChild<QPushButton*>(QStringLiteral("instantStartChat"))->click();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenGettingStarted>(nav) != nullptr; }));
    EXPECT_TRUE(prefs().getBool(QStringLiteral("welcomeFinished"), false));
    // The set-up ends in the main screen, built anew and known to the root.
    onboarding_flow::showMainScreen(rootScreen<ScreenGettingStarted>(nav));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<MainApp*>(nav->widget(0)) != nullptr; }));
    // The gate has to take over the new main screen, or its refresh would still aim at the one
    // that was deleted.
    EXPECT_EQ(gate.mainScreen(), nav->widget(0));
    ASSERT_TRUE(waitUntil([&] { return gate.loadReport().has_value(); }, 60000));
    session().appRootRefresh();  // reaches the new main screen, not the deleted first one

    // A first hosted message failed: the sheet over the chat, "Download a model instead"
    // pushes the set-up over it, and the set-up's end goes back to the same chat.
    MainApp* main = gate.mainScreen();
    const auto& recovery = TurnHooks::instance().openOnboardingRecovery;
    // Checked before use, because an empty hook cannot be called.
    ASSERT_TRUE(recovery);
    platform::detach(recovery(QStringLiteral("http_503"), CloudProviderErrorType::serverError), "recovery");
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = openSheet()) != nullptr; }));
    sheet->findChild<QPushButton*>(QStringLiteral("recoveryDownloadModel"))->click();
    // Two entries mean that the set-up lies on top and the chat is still underneath.
    ASSERT_TRUE(waitUntil([&] { return nav->count() == 2; }));
    EXPECT_TRUE(cloud.events.contains(QStringLiteral("onboarding_fallback_download")));
    // The set-up may be wrapped in a page or be the page itself, and findChild never returns the
    // widget it is called on, so both are tried.
    auto* pushed = nav->currentWidget()->findChild<ScreenGettingStarted*>();
    if (!pushed) pushed = qobject_cast<ScreenGettingStarted*>(nav->currentWidget());
    ASSERT_NE(pushed, nullptr);
    // A new main screen is handed over, yet the result must be the old one: as a chat already lies
    // below, the set-up is taken off and that chat stays with its state.
    onboarding_flow::replace(pushed, onboarding_flow::makeMainScreen());
    ASSERT_TRUE(waitUntil([&] { return nav->count() == 1; }));
    EXPECT_EQ(nav->widget(0), main);
    EXPECT_EQ(gate.mainScreen(), main);
  }
}

// A new person with only the keyboard: Enter walks the nine slides and "Get Started", then
// "Start chatting" (no hosted chat here) to the set-up, each screen taking the keyboard as
// it arrives in the window so that Enter keeps working.
TEST_F(FirstRun, TheKeyboardAloneGoesFromTheFirstSlideToTheSetUp) {
  AuthGate gate;
  ASSERT_TRUE(showFirstRunWindow(gate, true));
  auto* nav = gate.findChild<Navigator*>();
  ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenWelcomeEnhanced>(nav) != nullptr; }));
  auto* slides = rootScreen<ScreenWelcomeEnhanced>(nav);
  // Focus arrives through the event loop after the window is shown, so the first key has to wait
  // for it.
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != nullptr; }));
  // Nine presses for nine slides: eight move on to the next slide, and the ninth presses "Get
  // Started" on the last.
  for (int page = 0; page < 9; ++page) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << "slide " << page + 1;
    // The focus is looked up again on each slide and must lie within the slides. If it had been
    // lost to another part of the window, Enter would go there and the walk would stop; the
    // message then names the widget that holds it.
    ASSERT_TRUE(slides->isAncestorOf(focus))
        << "slide " << page + 1 << " focus on " << focus->metaObject()->className() << " "
        << focus->objectName().toStdString() << " in "
        << (focus->parentWidget() ? focus->parentWidget()->metaObject()->className() : "");
    if (page == 0) shoot(gate, QStringLiteral("keyboard-slide1"));
    QTest::keyClick(focus, Qt::Key_Return);
  }
  ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenInstantStart>(nav) != nullptr; }));
  auto* instant = rootScreen<ScreenInstantStart>(nav);
  // It is not enough that something has the focus: right after the change it may still sit outside
  // the new screen, so the condition asks for a widget within it.
  ASSERT_TRUE(waitUntil(
      [&] { return QApplication::focusWidget() != nullptr && instant->isAncestorOf(QApplication::focusWidget()); },
      2000))
      << "the instant start did not take the keyboard";
  // The focus must be on the main button itself, so that the next Enter starts chatting and not
  // some other action.
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("instantStartChat"));
  shoot(gate, QStringLiteral("keyboard-instant-start"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenGettingStarted>(nav) != nullptr; }));
  auto* setup = rootScreen<ScreenGettingStarted>(nav);
  EXPECT_TRUE(waitUntil(
      [&] { return QApplication::focusWidget() != nullptr && setup->isAncestorOf(QApplication::focusWidget()); }, 5000))
      << "the set-up did not take the keyboard";
  shoot(gate, QStringLiteral("keyboard-setup"));
}

TEST_F(FirstRun, AHomeOfTodaysBuildOpensToItsChats) {
  // The home gets a model and a chat but no finished flag, as a home does that never went through
  // this welcome flow.
  prefs().setString(QStringLiteral("model"), QStringLiteral("gemma-3-270m-q4"));
  // The messages are a JSON string inside the JSON entry, hence the escaped quotes.
  ASSERT_TRUE(ChatListStore::instance().append(QStringLiteral(
      R"({"title":"Trip plans","uuid":"kept-1","model":"gemma-3-270m-q4","messages":"[{\"role\":\"user\",\"content\":\"Hi\"}]"})")));
  // Drops the list held in memory, so the chat must be read from the home as at a real start.
  ChatListStore::resetForTesting();
  AuthGate gate;
  showFirstRunWindow(gate, false);
  auto* nav = gate.findChild<Navigator*>();
  // Nothing in this test sets the flag, so its appearance shows that the routing has decided.
  ASSERT_TRUE(waitUntil([&] { return prefs().getBool(QStringLiteral("welcomeFinished"), false); }));
  EXPECT_EQ(qobject_cast<MainApp*>(nav->widget(0)), gate.mainScreen());
  // The comparison above would also hold if both sides were null; this rules that out.
  ASSERT_NE(gate.mainScreen(), nullptr);
  // A stored chat alone says the same.
  prefs().remove(QStringLiteral("welcomeFinished"));
  // With the flag and the model both removed, the stored chat is the only thing left that can lead
  // to the main screen.
  prefs().remove(QStringLiteral("model"));
  EXPECT_EQ(onboardingRoute(prefs(), [] { return ChatListStore::instance().count() > 0; }),
            OnboardingRoute::MainScreen);
  // The start-up is allowed to finish before the gate and the home are torn down.
  ASSERT_TRUE(waitUntil([&] { return gate.loadReport().has_value(); }, 60000));
}

}  // namespace
}  // namespace corvelle::test

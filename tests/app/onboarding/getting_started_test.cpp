// The getting-started screen over the real model library (catalogue models written to disk as
// downloaded), the real preferences and the real local-models and cloud screens, in a
// navigator as the app shows it.

#include "app/model_library/seeded_models.h"
#include "common/await_result.h"
#include "common/temp_home.h"

#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/ui/cloud_ai_config_screen.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "model_library/custom_model_manager.h"
#include "model_library/local_model_manager.h"
#include "model_library/ui/screen_local_models.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/screen_getting_started.h"
#include "platform/preferences.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvelle::app::getting_started_test {

using platform::Preferences;
using View = ScreenGettingStarted::View;

// The main screen as start-up makes it: here a page that keeps the snack bars it is asked for.
class MainStandIn : public QLabel, public SnackBarHost {
 public:
  MainStandIn() : QLabel(QStringLiteral("main")) { setObjectName(QStringLiteral("mainStandIn")); }
  // The action callback has no name and is dropped, so a test can check which bar was asked for
  // but cannot press its action.
  void showSnackBar(const QString& text, int durationMs, const QString& actionLabel, std::function<void()>) override {
    bars << text;
    lastDuration = durationMs;
    lastAction = actionLabel;
  }
  // Grows by one entry per call, so comparing the whole list also checks how many bars were shown;
  // the two fields below keep the latest call's values alone.
  QStringList bars;
  int lastDuration = 0;
  QString lastAction;
};

// The managers are process-wide singletons, so they are reset both before and after a test and
// nothing carries over. Member order matters: home is built before nav and destroyed after it, so
// the navigator and its pages are gone before the temporary home is.
struct GettingStarted : ::testing::Test {
  test::TempHome home;
  Navigator nav;
  // Guarded pointer to the page the factory made. It turns null by itself when that page is
  // deleted, and the fixture never deletes it.
  QPointer<MainStandIn> main;

  void SetUp() override {
    // The tests compare literal English texts and find cards by them, so the language is fixed
    // before a screen is built.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    Navigator::setRootNavigator(&nav);
    // The lambda captures this fixture, so TearDown has to take the factory away before the
    // fixture is destroyed.
    onboarding_flow::setMainScreenFactory([this]() -> QWidget* {
      auto* w = new MainStandIn();
      main = w;
      return w;
    });
    // Narrower than the desktop shell's width: the screens it opens come as pages.
    nav.resize(900, 900);
  }
  void TearDown() override {
    // The screens are swapped for an empty page first, and posted events get a turn, while the
    // factory, root navigator and managers they may use are still in place. Resetting the managers
    // earlier would pull state from under a live screen.
    nav.setRoot(new QWidget());
    QApplication::processEvents();
    onboarding_flow::setMainScreenFactory(nullptr);
    Navigator::setRootNavigator(nullptr);
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
  }

  // Makes a new screen the root page and returns a borrowed pointer. A second call replaces the
  // root, so a pointer from an earlier call should not be used afterwards.
  ScreenGettingStarted* open() {
    auto* screen = new ScreenGettingStarted();
    nav.setRoot(screen);
    nav.show();
    return screen;
  }
  // Any view other than Loading counts, so a test that needs one particular view still has to
  // check for it.
  static bool settled(ScreenGettingStarted* s) { return s->view() != View::Loading; }
  template <typename W>
  W* find(ScreenGettingStarted* s, const char* name) {
    // Searches the whole tree below the screen and gives null when nothing matches both name and
    // type. Most callers use the result unchecked, so they must already be in the view that holds
    // the control.
    return s->findChild<W*>(QString::fromLatin1(name));
  }
  // The count of 1 shows that the main screen replaced the onboarding pages and was not pushed on
  // top of them; the null check covers a main screen not yet made or already deleted.
  bool onMain() const { return main && nav.count() == 1 && nav.widget(0) == main.data(); }
  static InferenceMode mode() { return InferenceManager::instance().config().mode; }
};

TEST_F(GettingStarted, ViewFollowsTheModelsOnTheDevice) {
  struct Case {
    QStringList models;
    View view;
    const char* countLine;
  };
  // None, one and three models: the empty list must lead to the set-up view, one model checks the
  // singular wording and three the plural.
  const QList<Case> cases{
      {{}, View::Setup, nullptr},
      {{QStringLiteral("gemma-3-270m-q4")},
       View::HasModels,
       "We found 1 AI model on your device. You can start chatting immediately!"},
      {{QStringLiteral("gemma-3-270m-q4"), QStringLiteral("qwen3-0.6b-q4"), QStringLiteral("smollm2-135m-q4")},
       View::HasModels,
       "We found 3 AI models on your device. You can start chatting immediately!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.models.size());
    // Must come before open(), which starts the reading. The lists build on one another, so models
    // left from an earlier pass are also in the next list and do not upset the count.
    test::seedDownloadedModels(c.models);
    auto* screen = open();
    // Checked before waiting, so it holds only if the models are read after open() has returned.
    EXPECT_EQ(screen->view(), View::Loading);
    ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
    EXPECT_EQ(screen->view(), c.view);
    EXPECT_EQ(screen->modelCount(), c.models.size());
    if (c.countLine) {
      EXPECT_EQ(find<QLabel>(screen, "modelsFoundText")->text(), QString::fromUtf8(c.countLine));
    } else {
      // Without models there is no count line; the three option cards are checked instead, by
      // their option property and in order.
      QList<int> order;
      for (auto* card : screen->findChildren<QWidget*>(QStringLiteral("optionCard")))
        order << card->property("option").toInt();
      EXPECT_EQ(order, (QList<int>{0, 1, 2}));
    }
  }
}

// The language changes while a view shows: the same view in the new language, with the
// keyboard on the control it was on (on the set-up, the same card's button).
TEST_F(GettingStarted, ALanguageChangeRetextsTheShownViewAndKeepsTheFocus) {
  test::seedDownloadedModels({QStringLiteral("gemma-3-270m-q4")});
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  // Qt reports a focus widget only for an active window, so the focus checks below depend on this.
  nav.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
  // The control of that name in the view on show, not one of a view being replaced.
  auto shown = [screen](const char* name) -> QWidget* {
    // isVisibleTo leaves out widgets hidden themselves or under a hidden parent within the screen,
    // so a view that is no longer on show is skipped.
    for (QWidget* w : screen->findChildren<QWidget*>(QString::fromLatin1(name)))
      if (w->isVisibleTo(screen)) return w;
    return nullptr;
  };
  // Whatever is not a label is cast to a button unchecked, so pass only labels and buttons.
  auto textOf = [](QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    return static_cast<QAbstractButton*>(w)->text();
  };
  shown("otherOptionsButton")->setFocus(Qt::TabFocusReason);
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  // The control is looked up again on each poll because the language change may replace it; a
  // pointer kept from before could dangle.
  ASSERT_TRUE(test::waitUntil([&] {
    return shown("otherOptionsButton") &&
           textOf(shown("otherOptionsButton")) == AppLocalizations::current().onboardingSetupOtherOptions();
  }));
  EXPECT_EQ(screen->view(), View::HasModels);
  EXPECT_EQ(QApplication::focusWidget(), shown("otherOptionsButton"));
  EXPECT_EQ(textOf(shown("modelsFoundText")), modelsFoundText(1));

  static_cast<QAbstractButton*>(shown("otherOptionsButton"))->click();
  ASSERT_EQ(screen->view(), View::Setup);
  QList<QPushButton*> buttons;
  for (QPushButton* b : screen->findChildren<QPushButton*>(QStringLiteral("optionButton")))
    if (b->isVisibleTo(screen)) buttons << b;
  ASSERT_EQ(buttons.size(), 3);
  // The last card is used, so focus that merely fell back to the first one would not pass.
  buttons[2]->setFocus(Qt::TabFocusReason);
  // Read before the change, while the button surely exists. The property identifies the card when
  // its text differs between languages.
  const QVariant option = buttons[2]->parentWidget()->property("option");
  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  // Fetched after the switch, so the texts are those of the new language; index 2 matches the
  // button focused above.
  const QList<SetupOptionCard> cards = setupOptionCards();
  ASSERT_TRUE(test::waitUntil([&] {
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    return focused && focused->text() == cards[2].button;
  }));
  EXPECT_EQ(screen->view(), View::Setup);
  EXPECT_EQ(QApplication::focusWidget()->parentWidget()->property("option"), option);
  EXPECT_TRUE(textOf(shown("setupBackButton")).contains(AppLocalizations::current().onboardingSetupBack()));
  if (const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR"); !dir.isEmpty())
    nav.grab().save(dir + QStringLiteral("/getting_started_setup_after_change_to_ar.png"));
  // A failed ASSERT above returns early and skips this; SetUp applies English again for the next
  // test anyway.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

TEST_F(GettingStarted, StartOfflineLeavesForTheMainScreenInOfflineMode) {
  test::seedDownloadedModels({QStringLiteral("gemma-3-270m-q4")});
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  find<QPushButton>(screen, "startOfflineButton")->click();
  ASSERT_TRUE(test::waitUntil([&]() { return onMain(); }));
  EXPECT_EQ(mode(), InferenceMode::Offline);
}

TEST_F(GettingStarted, ResumesAnInterruptedDownloadAndCancelForgetsIt) {
  // Both preferences must be stored before open(), because the resuming view is expected at once,
  // without a wait.
  Preferences::instance().setBool(QStringLiteral("onboarding_download_in_progress"), true);
  Preferences::instance().setString(QStringLiteral("onboarding_model_id"), QStringLiteral("gemma-3-270m-q4"));
  auto* screen = open();
  EXPECT_EQ(screen->view(), View::Resuming);
  // The id's hyphens show as spaces: gemma-3-270m-q4 becomes gemma 3 270m q4.
  EXPECT_EQ(find<QLabel>(screen, "resumingModelName")->text(), QStringLiteral("gemma 3 270m q4"));
  // The local-models screen comes a moment later, in onboarding mode, over this one.
  QApplication::processEvents();
  EXPECT_EQ(nav.count(), 1);
  ASSERT_TRUE(test::waitUntil([&]() { return nav.count() == 2; }, 5000));
  auto* local = dynamic_cast<ScreenLocalModels*>(nav.widget(1));
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(test::waitUntil([&]() { return local->findChild<QWidget*>(QStringLiteral("welcomeCard")) != nullptr; }))
      << "not in onboarding mode";
  // Leaving it without a model keeps the resuming view.
  nav.pop();
  ASSERT_TRUE(test::waitUntil([&]() { return !screen->isLoading(); }));
  // The condition is never true, so this just lets the timeout run out, giving a late, unwanted
  // change of view time to show up.
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(screen->view(), View::Resuming);
  EXPECT_EQ(nav.widget(0), screen);

  find<QToolButton>(screen, "cancelResumeButton")->click();
  EXPECT_EQ(screen->view(), View::Setup);
  // The keys must be gone altogether; a stored false would fail here.
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("onboarding_download_in_progress")));
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("onboarding_model_id")));
  // The store on disk agrees: the next start does not come back here.
  Preferences::resetForTesting();
  EXPECT_FALSE(Preferences::instance().getBool(QStringLiteral("onboarding_download_in_progress")).has_value());
}

TEST_F(GettingStarted, DownloadCardReReadsTheModelsWhenTheLocalScreenCloses) {
  test::seedDownloadedModels({QStringLiteral("gemma-3-270m-q4")});
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return screen->view() == View::HasModels; }));
  find<QPushButton>(screen, "otherOptionsButton")->click();
  EXPECT_EQ(screen->view(), View::Setup);  // at once: nothing is read again
  EXPECT_NE(find<QPushButton>(screen, "setupBackButton"), nullptr);

  // Closed without a result while a model is on the device: offline, then the main screen.
  QPushButton* download = nullptr;
  for (auto* b : screen->findChildren<QPushButton*>(QStringLiteral("optionButton")))
    if (b->text() == QStringLiteral("Download Models")) download = b;
  ASSERT_NE(download, nullptr);
  download->click();
  ASSERT_TRUE(test::waitUntil([&]() { return nav.count() == 2; }));
  EXPECT_NE(dynamic_cast<ScreenLocalModels*>(nav.widget(1)), nullptr);
  // Opening the local-models screen leaves the mode alone, so the Offline seen at the end comes
  // from closing it.
  EXPECT_EQ(mode(), InferenceMode::Online);
  nav.pop();
  ASSERT_TRUE(test::waitUntil([&]() { return onMain(); }));
  EXPECT_EQ(mode(), InferenceMode::Offline);
}

TEST_F(GettingStarted, DownloadCardWithoutAModelStaysOnTheScreen) {
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  screen->findChildren<QPushButton*>(QStringLiteral("optionButton")).first()->click();
  ASSERT_TRUE(test::waitUntil([&]() { return nav.count() == 2; }));
  nav.pop();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(nav.widget(0), screen);
  EXPECT_EQ(screen->view(), View::Setup);
  // A way on without a model: the main screen, with its own aids.
  find<QToolButton>(screen, "setupLaterButton")->click();
  EXPECT_TRUE(onMain());
}

TEST_F(GettingStarted, ConfigureLeadsOnOnlyWithAnOwnProviderAndItsKey) {
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  // Opens the cloud screen from its card and returns it; the pointer is good only until that page
  // is closed. EXPECT is used because ASSERT returns without a value, which a lambda returning a
  // pointer does not allow.
  auto configure = [&]() {
    for (auto* b : screen->findChildren<QPushButton*>(QStringLiteral("optionButton")))
      if (b->text() == QStringLiteral("Configure")) b->click();
    EXPECT_TRUE(test::waitUntil([&]() { return nav.count() == 2; }));
    auto* cloud = qobject_cast<CloudAIConfigScreen*>(nav.widget(1));
    EXPECT_NE(cloud, nullptr);
    return cloud;
  };
  // Closed with nothing set up, and with the hosted onboarding provider active: no way on.
  configure();
  nav.pop();
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(nav.widget(0), screen);
  auto& manager = CloudProviderManager::instance();
  manager.initialize();
  manager.setActiveProvider(QStringLiteral("managed"));
  configure();
  nav.pop();
  test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(nav.widget(0), screen);

  // An own provider with its key, active when the screen's back closes it: cloud mode.
  CloudAIConfigScreen* cloud = configure();
  // Done while the cloud screen is open, so key and active provider are in place when its back
  // button closes it.
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test-key"), false);
  manager.setActiveProvider(QStringLiteral("openai"));
  ASSERT_NE(cloud, nullptr);
  cloud->findChild<QPushButton*>(QStringLiteral("cloudAIBack"))->click();
  ASSERT_TRUE(test::waitUntil([&]() { return onMain(); }));
  EXPECT_EQ(mode(), InferenceMode::Cloud);
}

TEST_F(GettingStarted, OllamaGuideCopiesTheAddressAndGoesToTheMainScreen) {
  auto* screen = open();
  ASSERT_TRUE(test::waitUntil([&]() { return settled(screen); }));
  // A known text, so the check after Escape can tell that the clipboard was left alone.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  screen->showOllamaSetupGuide();
  auto* dialog = screen->findChild<QDialog*>(QStringLiteral("ollamaSetupDialog"));
  ASSERT_NE(dialog, nullptr);
  QStringList details;
  for (auto* l : dialog->findChildren<QLabel*>(QStringLiteral("stepDetail"))) details << l->text();
  EXPECT_EQ(details.size(), 4);
  // value(3) gives an empty string if there are fewer than four steps, so a short list fails the
  // comparison without reading out of range.
  EXPECT_EQ(details.value(3), QStringLiteral("Go to Settings and enter: http://localhost:11434"));
  // Escape closes the dialog and nothing else.
  QPointer<QDialog> first(dialog);
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&]() { return !first || !first->isVisible(); }));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_EQ(nav.widget(0), screen);

  screen->showOllamaSetupGuide();
  // The dialog closed above may still be a child of the screen, so the newest one is taken from
  // the end of the list.
  QPointer<QDialog> second(screen->findChildren<QDialog*>(QStringLiteral("ollamaSetupDialog")).last());
  ASSERT_TRUE(second);
  second->findChild<QPushButton*>(QStringLiteral("ollamaContinueButton"))->click();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("http://localhost:11434"));
  // Has to be an ASSERT: the lines below dereference main, which is null if the main screen was
  // not made.
  ASSERT_TRUE(onMain());
  EXPECT_EQ(main->bars, QStringList{QStringLiteral("Ollama URL copied! Go to Settings to paste it.")});
  EXPECT_EQ(main->lastAction, QStringLiteral("Got it"));
  // 10 * 60 * 1000 is 600,000 ms, or ten minutes; the exact duration is left open.
  EXPECT_GT(main->lastDuration, 10 * 60 * 1000);  // stays until dismissed
}

}  // namespace corvelle::app::getting_started_test

// A new person's way in through the app's real root, driven as that person would: the mouse
// from the first slide to a first reply on a model fetched through the set-up's download card
// (from a model hub on 127.0.0.1 serving the tiny model), a restart that opens to the chats,
// and the keyboard alone inside each set-up view. Screenshots in light, dark and Arabic when
// CORVELLE_SCREENSHOT_DIR names a folder.

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/turn_completion.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "conversation/ui/chat_column.h"
#include "first_run_window.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "model_library/custom_model_manager.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_hub.h"
#include "model_library/ui/screen_local_models.h"
#include "onboarding/coachmark_manager.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/coachmark_triggers.h"
#include "onboarding/ui/onboarding_recovery_sheet.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/screen_instant_start.h"
#include "onboarding/ui/screen_settings_help_tutorial.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/ui/whats_new_dialog.h"
#include "onboarding/whats_new_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"
#include "startup/auth_gate.h"
#include "tiny_model_facade.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

constexpr int kLoad = 120000;
// The smallest catalogue model without format choices or terms: the one a new user here takes.
const QString kFirstModel = QStringLiteral("smollm2-135m-q4");

void shoot(QWidget* w, const QString& name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty() || !w) return;
  waitUntil([] { return false; }, 350);  // past the page turn and the fades
  w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QDialog* shownDialog(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && (name.isEmpty() || d->objectName() == name))
      return d;
  return nullptr;
}

// The model hub on 127.0.0.1: every ".gguf" path answers the tiny model padded with zeros to
// the size the library takes as a whole file of `id`'s catalogue entry.
struct HubMirror {
  HttpPeer peer;
  std::string body;
  std::atomic<int> files{0};
  explicit HubMirror(qint64 catalogueSize) {
    QFile tiny(tinyChatModel(QStringLiteral("corvelle-tiny-first-model.gguf")));
    if (tiny.open(QIODevice::ReadOnly)) body = tiny.readAll().toStdString();
    body.resize(std::max<size_t>(body.size(), size_t(catalogueSize / 2 + 4096)), '\0');
    peer.server.Get(R"(/.*\.gguf)", [this](const httplib::Request&, httplib::Response& res) {
      ++files;
      res.set_content(body, "application/octet-stream");
    });
    peer.start();
  }
};

class NewUser : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    resetEverything();
    // A light engine for the tiny model: the settings a person could choose on the engine page.
    InferenceConfig config = tinyModelConfig();
    config.maxTokens = 16;
    ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));
    InferenceManager::instance().resetForTesting();
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) w->deleteLater();
    QCoreApplication::processEvents();
    runTask(LocalInference::instance().unloadModel(), kLoad);
    resetEverything();
    RuntimeRegistry::instance().clearForTesting();
    ModelHub::setBaseUrl(QString());
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    _home.reset();
  }
  // What a new process starts from: no singleton remembers the run before.
  void resetEverything() {
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
    ChatListStore::resetForTesting();
    resetLocalInference();
    LocalModelManager::instance().resetForTesting();
    CustomModelManager::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    ManagedOnboardingService::instance().resetForTesting();
  }
  Preferences& prefs() { return Preferences::instance(); }
  static void click(QWidget* w, QPoint at = {}) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
  }

 private:
  std::unique_ptr<TempHome> _home;
};

// The centre of page `page`'s dot while `current` is shown, as the dots lay themselves out.
QPoint dotCentre(QWidget* dots, int count, int current, int page) {
  constexpr int dot = 8, gap = 8;
  int x = (dots->width() - ((count - 1) * (dot + gap) + dot * 3)) / 2;
  for (int i = 0; i < page; ++i) x += (i == current ? dot * 3 : dot) + gap;
  return {x + (page == current ? dot * 3 : dot) / 2, dots->height() / 2};
}

TEST_F(NewUser, TheMouseGoesFromTheFirstSlideToAFirstReplyAndARestartOpensTheChats) {
  auto& library = LocalModelManager::instance();
  ASSERT_TRUE(runTask(library.initialize()));
  HubMirror hub(library.catalogueEntry(kFirstModel)->sizeBytes);
  const QString firstModelName = library.catalogueEntry(kFirstModel)->name;
  ModelHub::setBaseUrl(hub.peer.url());
  library.resetForTesting();
  {
    AuthGate gate;
    showFirstRunWindow(gate, false);
    auto* nav = gate.findChild<Navigator*>();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenWelcomeEnhanced>(nav) != nullptr; }));
    auto* slides = rootScreen<ScreenWelcomeEnhanced>(nav);
    auto* next = slides->findChild<QPushButton*>(QStringLiteral("nextButton"));
    auto* back = slides->findChild<QPushButton*>(QStringLiteral("backButton"));
    auto* skip = slides->findChild<QAbstractButton*>(QStringLiteral("skipButton"));
    auto* dots = slides->findChild<QWidget*>(QStringLiteral("pageDots"));
    ASSERT_NE(dots, nullptr);
    shoot(&gate, QStringLiteral("new-user-1-first-slide"));
    click(next);
    EXPECT_EQ(slides->currentPage(), 1);
    // A dot takes the person to its page; Back one page; Skip to the last.
    click(dots, dotCentre(dots, slides->pageCount(), 1, 4));
    EXPECT_EQ(slides->currentPage(), 4);
    click(back);
    EXPECT_EQ(slides->currentPage(), 3);
    click(dots, dotCentre(dots, slides->pageCount(), 3, 0));
    EXPECT_EQ(slides->currentPage(), 0);
    click(skip);
    EXPECT_EQ(slides->currentPage(), slides->pageCount() - 1);
    EXPECT_FALSE(skip->isVisible());
    shoot(&gate, QStringLiteral("new-user-2-last-slide"));
    click(next);  // "Get Started"

    // No hosted chat here: "Start chatting" leads to the set-up.
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenInstantStart>(nav) != nullptr; }));
    auto* instant = rootScreen<ScreenInstantStart>(nav);
    shoot(&gate, QStringLiteral("new-user-3-instant-start"));
    click(instant->findChild<QPushButton*>(QStringLiteral("instantStartChat")));
    ASSERT_TRUE(waitUntil([&] {
      auto* s = rootScreen<ScreenGettingStarted>(nav);
      return s && s->view() == ScreenGettingStarted::View::Setup;
    }));
    auto* setup = rootScreen<ScreenGettingStarted>(nav);
    shoot(&gate, QStringLiteral("new-user-4-setup"));

    // A click on the download card itself (beside its button) opens the library.
    auto* card = setup->findChild<QFrame*>(QStringLiteral("optionCard"));
    click(card, QPoint(card->width() - 6, 6));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog(QStringLiteral("desktopScreenDialog"))) != nullptr; }));
    auto* models = dialog->findChild<ScreenLocalModels*>();
    ASSERT_NE(models, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !models->isLoading(); }, kLoad));
    QWidget* modelCard = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (auto* c : models->findChildren<QWidget*>(QStringLiteral("availableCard")))
        if (c->property("modelId").toString() == kFirstModel) modelCard = c;
      return modelCard != nullptr;
    }));
    shoot(dialog, QStringLiteral("new-user-5-library"));
    auto* download = modelCard->findChild<QToolButton*>(QStringLiteral("downloadButton"));
    modelCard->window()->activateWindow();
    click(download);

    // The download ends, the model loads, the library closes and the chat opens.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<MainApp*>(nav->widget(0)) != nullptr; }, kLoad))
        << "still on " << nav->widget(0)->metaObject()->className() << ", hub files served " << hub.files.load();
    EXPECT_EQ(shownDialog(QStringLiteral("desktopScreenDialog")), nullptr);
    EXPECT_GE(hub.files.load(), 1);
    EXPECT_TRUE(LocalInference::instance().isModelLoaded());
    EXPECT_EQ(InferenceManager::instance().config().mode, InferenceMode::Offline);
    EXPECT_FALSE(prefs().containsKey(QStringLiteral("onboarding_download_in_progress")));
    ASSERT_TRUE(waitUntil([&] { return gate.loadReport().has_value(); }, kLoad));
    MainApp* main = gate.mainScreen();
    ASSERT_EQ(main, nav->widget(0));

    // Type, send with Return, and the tiny model answers.
    auto* field = main->findChild<QPlainTextEdit*>(QStringLiteral("composerField"));
    ASSERT_NE(field, nullptr);
    click(field);
    QTest::keyClicks(field, QStringLiteral("Hello"));
    shoot(&gate, QStringLiteral("new-user-6-typed"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([] { return messages().size() == 2 && session().replyIdle; }, kLoad))
        << "messages " << messages().size();
    bool answered = false;
    for (const ChatMessage& m : messages())
      answered = answered || (m.text != QStringLiteral("Hello") && !m.text.isEmpty());
    EXPECT_TRUE(answered);
    EXPECT_EQ(ChatListStore::instance().count(), 1);
    shoot(&gate, QStringLiteral("new-user-7-first-reply"));
  }
  runTask(LocalInference::instance().unloadModel(), kLoad);

  // The next start of the app on the same home opens its chats: no slides, no set-up.
  resetEverything();
  AuthGate gate;
  showFirstRunWindow(gate, false);
  auto* nav = gate.findChild<Navigator*>();
  ASSERT_TRUE(waitUntil([&] { return gate.loadReport().has_value(); }, kLoad));
  ASSERT_NE(gate.mainScreen(), nullptr);
  EXPECT_EQ(nav->count(), 1);
  EXPECT_EQ(qobject_cast<MainApp*>(nav->widget(0)), gate.mainScreen());
  EXPECT_TRUE(waitUntil([] { return LocalInference::instance().isModelLoaded(); }, kLoad));
  if (QDialog* d = shownDialog(QString())) {
    QStringList texts;
    for (auto* l : d->findChildren<QLabel*>()) texts << l->text();
    for (auto* b : d->findChildren<QAbstractButton*>()) texts << b->text();
    ADD_FAILURE() << "a dialog at the restart: " << d->objectName().toStdString() << " "
                  << texts.join(QStringLiteral(" | ")).toStdString();
  }
  EXPECT_EQ(ChatListStore::instance().count(), 1);
  // The title names the model as the library does, not by its id.
  auto* title = gate.findChild<QLabel*>(QStringLiteral("modelSelectorLabel"));
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(waitUntil([&] { return title->text() == firstModelName; })) << title->text().toStdString();
  shoot(&gate, QStringLiteral("new-user-8-restart"));
}

// The controls Tab visits from the focus, in order, until it comes back to where it began
// (at most `limit` steps); Shift+Tab with `backwards`.
QList<QWidget*> tabRound(bool backwards = false, int limit = 40) {
  QList<QWidget*> seen;
  QWidget* first = QApplication::focusWidget();
  for (int i = 0; i < limit && first; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    QWidget* now = QApplication::focusWidget();
    if (!now || now == first) break;
    seen << now;
  }
  return seen;
}

// Tab until `target` has the focus; false when it never comes.
bool tabTo(QWidget* target) {
  for (int i = 0; i < 40 && QApplication::focusWidget(); ++i) {
    if (QApplication::focusWidget() == target) return true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return QApplication::focusWidget() == target;
}

QStringList names(const QList<QWidget*>& widgets) {
  QStringList out;
  for (QWidget* w : widgets) out << w->objectName();
  return out;
}

// Every one of `wanted` is among the stops of a round.
::testing::AssertionResult reaches(const QList<QWidget*>& round, const QStringList& wanted) {
  const QStringList got = names(round);
  for (const QString& w : wanted)
    if (!got.contains(w))
      return ::testing::AssertionFailure() << w.toStdString() << " not in " << got.join(u' ').toStdString();
  return ::testing::AssertionSuccess() << got.join(u' ').toStdString();
}

bool focusIn(QWidget* w) { return QApplication::focusWidget() && w->isAncestorOf(QApplication::focusWidget()); }

// The set-up's option button whose card is the `index`-th.
QAbstractButton* optionButton(QWidget* setup, int index) {
  const auto cards = setup->findChildren<QFrame*>(QStringLiteral("optionCard"));
  return index < cards.size() ? cards[index]->findChild<QAbstractButton*>(QStringLiteral("optionButton")) : nullptr;
}

// With the keyboard alone: Tab and Shift+Tab reach every control of the slides, the instant
// start and the set-up view with the ring around the focus, the arrows turn the slides, and
// each dialog the set-up opens closes on Escape with the keyboard back on the set-up. A start
// in the middle of the first download shows the resuming view, whose way out is reachable.
TEST_F(NewUser, TheKeyboardReachesEveryControlOfEachViewAndEscapeClosesWhatTheSetUpOpens) {
  {
    AuthGate gate;
    ASSERT_TRUE(showFirstRunWindow(gate, true));
    auto* nav = gate.findChild<Navigator*>();
    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenWelcomeEnhanced>(nav) != nullptr; }));
    auto* slides = rootScreen<ScreenWelcomeEnhanced>(nav);
    ASSERT_TRUE(waitUntil([&] { return focusIn(slides); }));
    // The first slide: Skip and Next; Back shows from the second.
    // Skip and Next only: no stop on the page's frame, whose ring circles the whole window.
    EXPECT_EQ(names(tabRound()).join(u' '), QStringLiteral("skipButton"));
    EXPECT_NE(shownFocusRing(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(slides->currentPage(), 1);
    EXPECT_TRUE(reaches(tabRound(true), {QStringLiteral("backButton"), QStringLiteral("skipButton")}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    EXPECT_EQ(slides->currentPage(), 0);
    shoot(&gate, QStringLiteral("new-user-keys-1-slides"));
    // Skip by the keyboard, then "Get Started".
    auto* skip = slides->findChild<QAbstractButton*>(QStringLiteral("skipButton"));
    ASSERT_TRUE(tabTo(skip));
    QTest::keyClick(skip, Qt::Key_Space);
    ASSERT_EQ(slides->currentPage(), slides->pageCount() - 1);
    ASSERT_TRUE(focusIn(slides));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("nextButton"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return rootScreen<ScreenInstantStart>(nav) != nullptr; }));
    auto* instant = rootScreen<ScreenInstantStart>(nav);
    ASSERT_TRUE(waitUntil([&] { return focusIn(instant); }));
    EXPECT_TRUE(reaches(tabRound(), {QStringLiteral("instantStartOwnSetup")}));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("instantStartChat"));
    ASSERT_TRUE(tabTo(instant->findChild<QWidget*>(QStringLiteral("instantStartOwnSetup"))));
    shoot(&gate, QStringLiteral("new-user-keys-2-instant-start"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // "I'll set up my own model"

    ASSERT_TRUE(waitUntil([&] {
      auto* s = rootScreen<ScreenGettingStarted>(nav);
      return s && s->view() == ScreenGettingStarted::View::Setup;
    }));
    EXPECT_TRUE(waitUntil([&] { return focusIn(rootScreen<ScreenGettingStarted>(nav)); }))
        << "the set-up did not take the keyboard: "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    auto* setup = rootScreen<ScreenGettingStarted>(nav);
    const QStringList round = names(tabRound());
    EXPECT_EQ(round.count(QStringLiteral("optionButton")), 2) << round.join(u' ').toStdString();
    EXPECT_TRUE(round.contains(QStringLiteral("setupLaterButton"))) << round.join(u' ').toStdString();
    EXPECT_EQ(names(tabRound(true)).size(), round.size());
    EXPECT_NE(shownFocusRing(), nullptr);
    shoot(&gate, QStringLiteral("new-user-keys-3-setup"));

    // Each card's dialog: opened with Return on its button, closed with Escape, the keyboard
    // back on the set-up and the person still there.
    const struct {
      int card;
      const char* dialog;
    } dialogs[] = {{0, "desktopScreenDialog"}, {1, "ollamaSetupDialog"}, {2, "desktopScreenDialog"}};
    for (const auto& d : dialogs) {
      SCOPED_TRACE(d.card);
      QAbstractButton* button = optionButton(setup, d.card);
      ASSERT_NE(button, nullptr);
      button->setFocus(Qt::TabFocusReason);
      QTest::keyClick(button, Qt::Key_Return);
      QDialog* open = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (open = shownDialog(QString::fromLatin1(d.dialog))) != nullptr; }));
      ASSERT_TRUE(waitUntil([&] { return focusIn(open); })) << "the dialog did not take the keyboard";
      EXPECT_FALSE(tabRound().isEmpty());
      shoot(open, QStringLiteral("new-user-keys-4-dialog-%1").arg(d.card));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      ASSERT_TRUE(waitUntil([&] { return shownDialog(QString()) == nullptr; }));
      // The window's keyboard is on the set-up again (the offscreen platform leaves giving the
      // window back its activation to us, as a window manager does it).
      ASSERT_TRUE(waitUntil([&] {
        auto* s = rootScreen<ScreenGettingStarted>(nav);
        return s == setup && s->view() == ScreenGettingStarted::View::Setup && setup->isAncestorOf(gate.focusWidget());
      })) << "the keyboard did not come back to the set-up but went to "
          << (gate.focusWidget() ? gate.focusWidget()->objectName().toStdString() : "nothing");
      gate.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));
    }
  }

  // A start in the middle of the first download: the resuming view opens the library, Escape
  // closes it, and "Cancel and choose different model" is reachable and leads to the set-up.
  resetEverything();
  prefs().setBool(QStringLiteral("onboarding_download_in_progress"), true);
  prefs().setString(QStringLiteral("onboarding_model_id"), kFirstModel);
  AuthGate gate;
  ASSERT_TRUE(showFirstRunWindow(gate, true));
  auto* nav = gate.findChild<Navigator*>();
  QDialog* library = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (library = shownDialog(QStringLiteral("desktopScreenDialog"))) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return focusIn(library); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return shownDialog(QString()) == nullptr; }));
  auto* setup = rootScreen<ScreenGettingStarted>(nav);
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(setup->view(), ScreenGettingStarted::View::Resuming);
  ASSERT_TRUE(waitUntil([&] { return setup->isAncestorOf(gate.focusWidget()); }))
      << "the resuming view did not get the keyboard back";
  gate.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));
  shoot(&gate, QStringLiteral("new-user-keys-5-resuming"));
  auto* cancel = setup->findChild<QAbstractButton*>(QStringLiteral("cancelResumeButton"));
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(tabTo(cancel));
  QTest::keyClick(cancel, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return setup->view() == ScreenGettingStarted::View::Setup && focusIn(setup); }));
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("onboarding_download_in_progress")));
}

// The item of the settings dialog's section list whose title reads `title`.
QListWidgetItem* sectionItem(QListWidget* list, const QString& title) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toString() == title) return list->item(i);
  return nullptr;
}

// The main screen of a home that finished onboarding, after an update: the notes of the new
// version 2 s after the start, the tip from the sidebar's settings entry, and the Help &
// Tutorial page of the settings dialog, each reached with the mouse and left with Escape.
TEST_F(NewUser, AfterAnUpdateTheMainScreenOffersItsNotesTheTipAndTheHelpPage) {
  prefs().setBool(QStringLiteral("welcomeFinished"), true);
  prefs().setString(QString::fromLatin1(WhatsNewManager::kLastSeenKey), QStringLiteral("0.0.1"));
  WhatsNewManager::resetForTesting();
  WhatsNewManager::setAssetPathForTesting({});
  WhatsNewManager::setCurrentVersionForTesting(QStringLiteral(CORVELLE_PROJECT_VERSION));
  TutorialManager::resetForTesting();
  CoachmarkTriggers::resetForTesting();
  QElapsedTimer started;
  started.start();
  AuthGate gate;
  gate.resize(1200, 800);
  gate.show();
  gate.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));
  WhatsNewDialog* notes = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<WhatsNewDialog*>(w); d && d->isVisible()) notes = d;
        return notes != nullptr;
      },
      40000));
  EXPECT_GE(started.elapsed(), 1900);
  ASSERT_TRUE(waitUntil([&] { return focusIn(notes); })) << "the notes did not take the keyboard";
  shoot(notes, QStringLiteral("new-user-main-1-whats-new"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return shownDialog(QString()) == nullptr; }));
  EXPECT_TRUE(waitUntil([&] {
    return prefs().getString(QString::fromLatin1(WhatsNewManager::kLastSeenKey)) ==
           QStringLiteral(CORVELLE_PROJECT_VERSION);
  }));
  gate.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));

  // The sidebar's settings entry opens the settings and the tip, where the person looks.
  ASSERT_TRUE(waitUntil([] { return TutorialManager::instance().isInitialized(); }));
  click(gate.findChild<QAbstractButton*>(QStringLiteral("sidebarSettings")));
  QDialog* settings = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (settings = shownDialog(QStringLiteral("desktopSettingsSurface"))) != nullptr; }));
  QLabel* tip = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* l : gate.findChildren<QLabel*>(QStringLiteral("snackBarTitle")))
      if (l->isVisible() && l->text() == QStringLiteral("Model Presets")) tip = l;
    return tip != nullptr;
  }));
  shoot(&gate, QStringLiteral("new-user-main-2-tip"));
  // In the settings, not under them in the window behind, where "Got it" could not be pressed.
  EXPECT_EQ(tip->window(), settings);
  shoot(settings, QStringLiteral("new-user-main-2-tip-in-settings"));

  // Help & Tutorial: its page, a tour started from it closes the settings and shows step 1.
  auto* list = settings->findChild<QListWidget*>(QStringLiteral("settingsSectionList"));
  ASSERT_NE(list, nullptr);
  const QString helpTitle = AppLocalizations::current().settingsSectionHelp();
  QListWidgetItem* help = sectionItem(list, helpTitle);
  ASSERT_NE(help, nullptr);
  list->scrollToItem(help);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(help).center());
  ScreenSettingsHelpTutorial* page = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    page = settings->findChild<ScreenSettingsHelpTutorial*>();
    return page && page->isVisible();
  }));
  shoot(settings, QStringLiteral("new-user-main-3-help"));
  auto* tile = page->findChild<QWidget*>(QStringLiteral("tutorialTile_first_chat"));
  ASSERT_NE(tile, nullptr);
  click(tile->findChild<QPushButton*>(QStringLiteral("tutorialStart")));
  ASSERT_TRUE(waitUntil([&] { return shownDialog(QString()) == nullptr; }));
  WalkthroughOverlay* overlay = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    overlay = gate.findChild<WalkthroughOverlay*>();
    return overlay && overlay->isVisible() && TutorialManager::instance().isActive();
  }));
  EXPECT_EQ(TutorialManager::instance().activeWalkthroughId(), QStringLiteral("first_chat"));
  gate.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));
  ASSERT_TRUE(waitUntil([&] { return focusIn(overlay); })) << "the walkthrough card did not take the keyboard";
  shoot(&gate, QStringLiteral("new-user-main-4-walkthrough"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([] { return !TutorialManager::instance().isActive(); }));

  // "Reset all tutorials" asks first; the answer resets them.
  click(gate.findChild<QAbstractButton*>(QStringLiteral("sidebarSettings")));
  ASSERT_TRUE(waitUntil([&] { return (settings = shownDialog(QStringLiteral("desktopSettingsSurface"))) != nullptr; }));
  list = settings->findChild<QListWidget*>(QStringLiteral("settingsSectionList"));
  help = sectionItem(list, helpTitle);
  list->scrollToItem(help);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(help).center());
  ASSERT_TRUE(waitUntil([&] {
    page = settings->findChild<ScreenSettingsHelpTutorial*>();
    return page && page->isVisible();
  }));
  auto* reset = page->findChild<QWidget*>(QStringLiteral("resetAllTutorials"));
  ASSERT_NE(reset, nullptr);
  if (auto* scroll = page->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(reset);
  click(reset);
  QPushButton* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible())
        if (auto* b = w->findChild<QPushButton*>(QStringLiteral("resetTutorialsConfirm")); b && b->isVisible())
          confirm = b;
    return confirm != nullptr;
  })) << "no question before the reset";
  EXPECT_TRUE(prefs().getBool(QStringLiteral("coachmark_shown_cm_presets"), false));
  shoot(confirm->window(), QStringLiteral("new-user-main-5-reset-question"));
  click(confirm);
  EXPECT_TRUE(waitUntil([&] { return !prefs().containsKey(QStringLiteral("coachmark_shown_cm_presets")); }));
  // The answer shows in the settings the person still looks at.
  const QString done = AppLocalizations::current().onboardingToursResetDone();
  EXPECT_TRUE(waitUntil([&] {
    for (auto* l : settings->findChildren<QLabel*>(QStringLiteral("snackBarText")))
      if (l->isVisible() && l->text() == done) return true;
    return false;
  }));
  shoot(settings, QStringLiteral("new-user-main-6-reset-done"));
}

// The settings' tip as it shows in the settings dialog, in light, dark and Arabic: its own
// title and text in the language, its action, the bar inside the dialog's box.
TEST_F(NewUser, TheTipInTheSettingsReadsInEachLook) {
  struct Look {
    const char* brightness;
    const char* locale;
    const char* name;
  };
  const Look looks[] = {{"light", "en", "light"}, {"dark", "en", "dark"}, {"light", "ar", "arabic"}};
  prefs().setBool(QStringLiteral("welcomeFinished"), true);
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    prefs().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    // The app's language as the person chooses it in the settings; the root applies it.
    prefs().setString(QString::fromLatin1(kAppLocalePreference), QString::fromLatin1(look.locale));
    TutorialManager::resetForTesting();
    CoachmarkTriggers::resetForTesting();
    prefs().remove(QStringLiteral("coachmark_shown_cm_presets"));
    AuthGate gate;
    gate.resize(1200, 800);
    gate.show();
    ASSERT_TRUE(
        waitUntil([&] { return gate.loadReport().has_value() && TutorialManager::instance().isInitialized(); }));
    click(gate.findChild<QAbstractButton*>(QStringLiteral("sidebarSettings")));
    QDialog* settings = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (settings = shownDialog(QStringLiteral("desktopSettingsSurface"))) != nullptr; }));
    const auto tip = CoachmarkManager::instance().getCoachmarkData(QStringLiteral("cm_presets"));
    ASSERT_TRUE(tip.has_value());
    QWidget* bar = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (bar = settings->findChild<QWidget*>(QStringLiteral("windowSnackBar"))); }));
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("snackBarTitle"))->text(), tip->title);
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("snackBarText"))->text(), tip->text);
    EXPECT_EQ(bar->findChild<QPushButton*>(QStringLiteral("snackBarAction"))->text(),
              AppLocalizations::current().onboardingTutorialsTipGotIt());
    EXPECT_TRUE(settings->rect().contains(bar->geometry()));
    EXPECT_EQ(bar->layoutDirection(),
              QString::fromLatin1(look.locale) == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    shoot(settings, QStringLiteral("new-user-tip-in-settings-%1").arg(QLatin1String(look.name)));
    settings->reject();
    ASSERT_TRUE(waitUntil([&] { return shownDialog(QString()) == nullptr; }));
  }
  prefs().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// A first hosted message failed on a device that already holds a model: the sheet over the
// chat by the keyboard, then the models-found view pushed over the chat, its way to the
// other options and back, and Escape back to the chat.
TEST_F(NewUser, TheKeyboardWalksTheRecoveryAndTheModelsFoundViewAndEscapeReturnsToTheChat) {
  prefs().setBool(QStringLiteral("welcomeFinished"), true);
  auto& library = LocalModelManager::instance();
  ASSERT_TRUE(runTask(library.initialize()));
  const LocalModel entry = *library.catalogueEntry(kFirstModel);
  const QString path = library.modelFilePath(entry, entry.modelFormat);
  ASSERT_TRUE(QFile::copy(tinyChatModel(QStringLiteral("corvelle-tiny-first-model.gguf")), path));
  const LocalModel done = entry.copyWith({.filePath = path,
                                          .isDownloaded = true,
                                          .downloadedAt = QDateTime::currentDateTime(),
                                          .downloadProgress = 100,
                                          .downloadStatus = DownloadTaskStatus::Complete});
  prefs().setStringList(QStringLiteral("downloaded_models"), {QString::fromStdString(done.toJson().dump())});
  library.resetForTesting();
  AuthGate gate;
  ASSERT_TRUE(showFirstRunWindow(gate, true));
  auto* nav = gate.findChild<Navigator*>();
  ASSERT_TRUE(waitUntil([&] { return gate.loadReport().has_value(); }, kLoad));
  MainApp* main = gate.mainScreen();
  ASSERT_NE(main, nullptr);
  const auto& recovery = TurnHooks::instance().openOnboardingRecovery;
  ASSERT_TRUE(recovery);
  platform::detach(recovery(QStringLiteral("http_503"), CloudProviderErrorType::serverError), "recovery");
  QDialog* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->findChild<OnboardingRecoveryBody*>())
        sheet = d;
    return sheet != nullptr;
  }));
  ASSERT_TRUE(waitUntil([&] { return focusIn(sheet); })) << "the sheet did not take the keyboard";
  EXPECT_TRUE(reaches(tabRound(), {QStringLiteral("recoveryTryAgain")}));
  ASSERT_TRUE(tabTo(sheet->findChild<QWidget*>(QStringLiteral("recoveryDownloadModel"))));
  shoot(sheet, QStringLiteral("new-user-recovery-1-sheet"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ScreenGettingStarted* found = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    found = nav->count() == 2 ? nav->currentWidget()->findChild<ScreenGettingStarted*>() : nullptr;
    if (!found && nav->count() == 2) found = qobject_cast<ScreenGettingStarted*>(nav->currentWidget());
    return found && found->view() == ScreenGettingStarted::View::HasModels;
  }));
  gate.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&gate));
  ASSERT_TRUE(waitUntil([&] { return focusIn(found); })) << "the models found did not take the keyboard";
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("startOfflineButton"));
  EXPECT_TRUE(reaches(tabRound(), {QStringLiteral("otherOptionsButton")}));
  shoot(&gate, QStringLiteral("new-user-recovery-2-models-found"));
  // The three feature rows' texts start on one line.
  QList<int> starts;
  for (auto* label : found->findChildren<QLabel*>())
    if (label->text() == AppLocalizations::current().onboardingSetupOfflineTitle() ||
        label->text() == AppLocalizations::current().onboardingSetupPrivacyTitle() ||
        label->text() == AppLocalizations::current().onboardingSetupFastTitle())
      starts << label->mapTo(found, QPoint(0, 0)).x();
  ASSERT_EQ(starts.size(), 3);
  EXPECT_EQ(starts[0], starts[1]);
  EXPECT_EQ(starts[1], starts[2]);
  ASSERT_TRUE(tabTo(found->findChild<QWidget*>(QStringLiteral("otherOptionsButton"))));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return found->view() == ScreenGettingStarted::View::Setup && focusIn(found); }));
  auto* back = found->findChild<QWidget*>(QStringLiteral("setupBackButton"));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(tabTo(back));
  QTest::keyClick(back, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return found->view() == ScreenGettingStarted::View::HasModels && focusIn(found); }));
  // Escape leaves the pushed set-up for the chat it covered.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return nav->count() == 1; }));
  EXPECT_EQ(nav->widget(0), main);
}

// A click on a dot turns to its page in either reading direction: in Arabic the first page's
// dot stands at the right end of the row.
TEST_F(NewUser, ADotClickTurnsToItsPageInEitherDirection) {
  for (const char* locale : {"en", "ar"}) {
    SCOPED_TRACE(locale);
    Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
    Navigator nav;
    Navigator::setRootNavigator(&nav);
    auto* slides = new ScreenWelcomeEnhanced();
    nav.setRoot(slides);
    nav.resize(900, 700);
    nav.show();
    QApplication::processEvents();
    auto* dots = slides->findChild<QWidget*>(QStringLiteral("pageDots"));
    ASSERT_NE(dots, nullptr);
    const bool rtl = dots->layoutDirection() == Qt::RightToLeft;
    EXPECT_EQ(rtl, QLatin1String(locale) == QLatin1String("ar"));
    const int count = slides->pageCount();
    for (int page : {4, 8, 0, 1}) {
      const int current = slides->currentPage();
      // The n-th dot from the left is page n left to right, and page count-1-n right to left.
      const int slot = rtl ? count - 1 - page : page;
      const int currentSlot = rtl ? count - 1 - current : current;
      click(dots, dotCentre(dots, count, currentSlot, slot));
      EXPECT_EQ(slides->currentPage(), page);
      waitUntil([] { return false; }, 350);
    }
    Navigator::setRootNavigator(nullptr);
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace corvelle::test

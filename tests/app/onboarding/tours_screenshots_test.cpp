// Screenshots of the tours on the real main screen in light, dark and Arabic: the overlay
// centred and on the model selector, the discovery panel of the empty chat, the /tutorial
// dialog and the Help & Tutorial page. Written only when CORVELLE_SCREENSHOT_DIR names a folder.

#include "app/shell/main_screen_window.h"
#include "common/temp_home.h"

#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_store_testing.h"
#include "l10n/localization.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/tutorial_dialog.h"
#include "onboarding/ui/tutorial_targets.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/walkthrough_catalogue.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"
#include "startup/voice_call_wiring.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;
using test::waitUntil;

// Finds a visible widget by name and returns the top-level window it sits in, so the name may
// belong to the dialog itself, when parented to another window, or to something inside it. Returns
// null while nothing matches, which lets callers poll it.
QWidget* shownWindowHolding(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    for (QWidget* child : w->findChildren<QWidget*>(name))
      if (child->isVisible()) return child->window();
  }
  return nullptr;
}

TEST(ToursScreenshots, EachViewInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // Without a folder there is nothing to write, so the test is skipped before it touches any
  // shared state.
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  test::TempHome home;
  resetChatStoresForTesting();
  resetSessionForTesting();
  session().sharedPrefs = &Preferences::instance();
  CharacterFeature::setEnabledForTesting(false);
  // The app's own voice wiring, so the panel offers voice mode as the app does.
  wireVoiceCall();
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    SCOPED_TRACE(look.name);
    // The theme and the tutorial manager outlive a round, so both start afresh for each look; the
    // manager then needs its preferences handed over again.
    AppTheme::resetForTesting();
    TutorialManager::resetForTesting();
    TutorialManager::instance().initialize(&Preferences::instance());
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    // All three looks share one home, so marks left by an earlier round, which could change what
    // the discovery panel offers, are removed by hand.
    Preferences::instance().remove(QStringLiteral("feature_discovery_dismissed"));
    for (const char* id : {"kb", "agent", "voice"})
      Preferences::instance().remove(QStringLiteral("feature_tried_") + QLatin1String(id));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    // The dark look, for example, writes tours_dark_banner.png, tours_dark_dialog.png and so on
    // into the folder.
    const QString prefix = dir + QStringLiteral("/tours_") + QLatin1String(look.name);

    // Built after theme and language are set, so the window starts out in the look being pictured.
    // It is destroyed at the end of each round.
    test::MainScreenWindow window;
    window.build();
    MainApp* screen = window.screen;
    QTest::qWait(500);
    screen->refresh();
    QTest::qWait(200);
    window.grab().save(prefix + QStringLiteral("_banner.png"));

    // The /tutorial dialog.
    bool closed = false;
    // The dialog is awaited in a detached coroutine so that the test can go on to picture and
    // close it. The lambda captures nothing: parameters are copied into the coroutine frame,
    // whereas captures would vanish with the temporary lambda while the coroutine is still
    // suspended.
    platform::detach(
        [](QWidget* context, bool* done) -> QCoro::Task<> {
          auto shown = showTutorialDialog(context);
          co_await std::move(shown);
          *done = true;
        }(screen, &closed),
        "tutorial dialog");
    QWidget* dialog = nullptr;
    // The assignment inside the condition leaves the window found in dialog once the wait
    // succeeds.
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownWindowHolding(QStringLiteral("tutorialDialog"))) != nullptr; }));
    QTest::qWait(200);
    dialog->grab().save(prefix + QStringLiteral("_dialog.png"));
    qobject_cast<QDialog*>(dialog)->reject();
    // Rejecting the dialog lets the coroutine resume. Waiting for that matters because it writes
    // through a pointer to closed, a local of this round.
    ASSERT_TRUE(waitUntil([&] { return closed; }));

    // The Help & Tutorial page in the settings.
    QDialog* settings = showDesktopSettingsDialog(screen, {}, 16);
    QTest::qWait(400);
    settings->grab().save(prefix + QStringLiteral("_help_page.png"));
    settings->reject();
    QApplication::processEvents();

    // The first walkthrough: centred, then on the model selector.
    const auto all = getAllWalkthroughs();
    ASSERT_FALSE(all.isEmpty());
    startListedWalkthrough(all.front());
    WalkthroughOverlay* overlay = nullptr;
    // The overlay is looked up again on each poll because it may not exist at first. A fade of 1.0
    // means it is fully shown, so the picture does not catch it halfway.
    ASSERT_TRUE(waitUntil([&] {
      overlay = window.findChild<WalkthroughOverlay*>();
      return overlay && overlay->fade() >= 1.0;
    }));
    window.grab().save(prefix + QStringLiteral("_overlay_centred.png"));
    overlay->findChild<QPushButton*>(QStringLiteral("walkthroughNext"))->click();
    // Step indexes count from 0, so 1 is the second step. The fade is checked again so that the
    // picture is not taken during the change of step.
    ASSERT_TRUE(waitUntil([&] { return overlay->shownStepIndex() == 1 && overlay->fade() >= 1.0; }));
    window.grab().save(prefix + QStringLiteral("_overlay_model_selector.png"));
    // Ends the walkthrough while its window still exists, before the next round resets the
    // manager.
    TutorialManager::instance().skipWalkthrough();
    // processEvents does not reliably carry out deleteLater at this loop level, so the pending
    // deletions are delivered explicitly while the window is alive.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The root navigator is a process-wide pointer, so it is cleared before the window goes away.
    Navigator::setRootNavigator(nullptr);
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  TutorialManager::resetForTesting();
  resetChatStoresForTesting();
  resetSessionForTesting();
}

// The first walkthrough on the real main screen with the keyboard only: Return moves on,
// the spotlight sits on the model selector and stays on it when the window is resized,
// and Escape ends the walkthrough.
TEST(ToursOnTheMainScreen, TheKeyboardWalksTheFirstWalkthroughAndTheSpotlightFollowsAResize) {
  test::TempHome home;
  resetChatStoresForTesting();
  resetSessionForTesting();
  session().sharedPrefs = &Preferences::instance();
  TutorialManager::resetForTesting();
  TutorialManager::instance().initialize(&Preferences::instance());
  {
    // The inner block destroys the window before the stores and the session are reset below.
    test::MainScreenWindow window;
    window.build();
    // Keyboard focus needs an active window, so the test stops here if the platform does not
    // activate it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto all = getAllWalkthroughs();
    ASSERT_FALSE(all.isEmpty());
    startListedWalkthrough(all.front());
    WalkthroughOverlay* overlay = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      overlay = window.findChild<WalkthroughOverlay*>();
      return overlay && overlay->fade() >= 1.0;
    }));
    // Being fully faded in does not prove that the overlay has the focus. Without this wait,
    // Return could go to a widget of the main screen behind it.
    ASSERT_TRUE(waitUntil([&] {
      QWidget* f = QApplication::focusWidget();
      return f && overlay->isAncestorOf(f);
    })) << "the card did not take the keyboard";
    // The key goes to whatever holds the focus, so this tests the overlay's own focus handling and
    // not one button found by name.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return overlay->shownStepIndex() == 1 && overlay->fade() >= 1.0; }));
    QWidget* selector = TutorialTargetKeys::target(QString::fromLatin1(TutorialTargetKeys::modelSelector));
    ASSERT_NE(selector, nullptr);
    // Maps the selector through global into overlay coordinates and asks whether the spotlight
    // covers all of it. Positions are read anew on each call, so the same check serves after the
    // resize; no spotlight counts as false.
    const auto holds = [&] {
      const QRect at(overlay->mapFromGlobal(selector->mapToGlobal(QPoint(0, 0))), selector->size());
      return overlay->spotlight() && overlay->spotlight()->contains(QRectF(at));
    };
    EXPECT_TRUE(holds());
    // The card of a step below its target stands under it, centred on it.
    const auto under = [&] {
      // Only a visible wrapper counts, so a hidden one still among the children does not supply
      // the geometry.
      QRectF card;
      for (QWidget* w : overlay->findChildren<QWidget*>(QStringLiteral("walkthroughCardWrapper")))
        if (w->isVisible()) card = QRectF(w->geometry());
      const QRectF spot = *overlay->spotlight();
      // One pixel of slack allows for rounding, as widget geometry is whole pixels: a card from x
      // 100 with width 301 is centred on 250.5, and a spotlight centred on 251 still passes.
      return card.top() >= spot.bottom() && std::abs(card.center().x() - spot.center().x()) <= 1.0;
    };
    EXPECT_TRUE(under());
    window.resize(900, 700);
    // The overlay must first have taken the window's new size; only then does holds() speak of the
    // new layout. Both are polled because the layout may settle over several events.
    EXPECT_TRUE(waitUntil([&] { return overlay->geometry() == window.rect() && holds(); }))
        << "the spotlight stayed where the selector was before the resize";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !TutorialManager::instance().isActive(); }));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Navigator::setRootNavigator(nullptr);
  }
  // Runs after the window is gone, leaving no tour, chat or session state for the next test.
  TutorialManager::resetForTesting();
  resetChatStoresForTesting();
  resetSessionForTesting();
}

}  // namespace
}  // namespace corvelle::app

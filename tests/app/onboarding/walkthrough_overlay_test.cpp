// The walkthrough overlay: where its card and hole stand, and how its buttons, Escape and
// clicks beside the card behave over a real window.

#include "common/temp_home.h"

#include "l10n/localization.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/tutorial_screens.h"
#include "onboarding/ui/tutorial_targets.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/walkthrough_catalogue.h"
#include "onboarding/walkthrough_geometry.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

namespace geo = walkthrough_geometry;
using test::waitUntil;
using Anchor = geo::TooltipAnchor;
constexpr auto none = std::nullopt;
// A fade lasts 300 ms of wall time, but only turns while the event loop does: a loaded machine
// can hold this thread off for seconds.
constexpr int kFadeWaitMs = 20000;

// The target spans 100 to 200 across and 50 to 90 down. The hole is 8 wider on each side, which
// gives 92 to 208 and 42 to 98, the numbers the later cases start from.
TEST(WalkthroughGeometry, CardAnchorsAroundTheWidenedTargetInAWindowOf1000By800) {
  const QSizeF window(1000, 800);
  const std::optional<QRectF> hole = geo::spotlightRect(QRectF(100, 50, 100, 40));
  ASSERT_TRUE(hole);
  EXPECT_EQ(*hole, QRectF(QPointF(92, 42), QPointF(208, 98)));
  EXPECT_FALSE(geo::spotlightRect(std::nullopt));
  EXPECT_FALSE(geo::spotlightRect(QRectF(100, 50, 0, 0))) << "a box that is not laid out spotlights nothing";

  struct Case {
    const char* name;
    WalkthroughPosition position;
    std::optional<QRectF> target;
    Anchor anchor;
  };
  // Anchors are distances from the window's left, right, top and bottom edges, in that order.
  // Centre: (1000 - 320) / 2 = 340 and 30 % of 800 = 240. Below: 98 + 16 = 114 from the top.
  // Above: 800 - 42 + 16 = 774 from the bottom. Left: 1000 - 92 + 16 = 924 from the right. Right:
  // 208 + 16 = 224 from the left.
  const Case cases[] = {
      {"no target", WalkthroughPosition::Below, none, {340, none, 240, none}},
      {"centre", WalkthroughPosition::Center, hole, {340, none, 240, none}},
      {"below", WalkthroughPosition::Below, hole, {16, 16, 114, none}},
      {"above", WalkthroughPosition::Above, hole, {16, 16, none, 774}},
      {"left", WalkthroughPosition::Left, hole, {none, 924, 42, none}},
      {"right", WalkthroughPosition::Right, hole, {224, none, 42, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geo::calculateTooltipPosition(c.position, c.target, window), c.anchor);
  }
  // Two horizontal anchors stretch the card up to the widest card, centred on the target
  // and kept between the margins.
  struct Placed {
    const char* name;
    WalkthroughPosition position;
    QRectF hole;
    QSizeF window;
    QRectF card;
  };
  // The card asks for 300 by 200 and is widened to 360. A target centred on 500 gives 500 - 180 =
  // 320. One centred on 150 would give -30 and stops at the margin, 16; one centred on 945 would
  // give 765 and stops at 1000 - 16 - 360 = 624. Above: 600 - 16 - 200 = 384. In a window 300 wide
  // only 300 - 32 = 268 is left for the card.
  const Placed placed[] = {
      {"below, target on the left", WalkthroughPosition::Below, *hole, window, {16, 114, 360, 200}},
      {"below, target in the middle", WalkthroughPosition::Below, {440, 42, 120, 56}, window, {320, 114, 360, 200}},
      {"below, target at the right", WalkthroughPosition::Below, {900, 42, 90, 56}, window, {624, 114, 360, 200}},
      {"above, target in the middle", WalkthroughPosition::Above, {440, 600, 120, 56}, window, {320, 384, 360, 200}},
      {"below, a narrow window", WalkthroughPosition::Below, {100, 42, 100, 56}, {300, 800}, {16, 114, 268, 200}},
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(geo::placeTooltipCard(p.position, p.hole, p.window, {300, 200}, false), p.card);
  }
  // Without a target the card keeps its own width of 320 instead of being stretched to 360.
  EXPECT_EQ(geo::placeTooltipCard(WalkthroughPosition::Center, none, window, {320, 200}, false),
            QRectF(340, 240, 320, 200));
  // A card that would run out of the window comes back into it; where that would cover the
  // target, at a window edge, it stands on the target's other side.
  const Placed edges[] = {
      {"left of a target near the left edge", WalkthroughPosition::Left, *hole, window, {224, 42, 300, 200}},
      {"right of a target at the right edge",
       WalkthroughPosition::Right,
       {900, 42, 90, 56},
       window,
       {584, 42, 300, 200}},
      {"below a target at the bottom", WalkthroughPosition::Below, {440, 700, 120, 80}, window, {320, 484, 360, 200}},
      {"above a target at the top", WalkthroughPosition::Above, {440, 0, 120, 40}, window, {320, 56, 360, 200}},
      {"below, room on neither side", WalkthroughPosition::Below, {100, 80, 100, 140}, {300, 300}, {16, 100, 268, 200}},
      {"right, the card wider than the window",
       WalkthroughPosition::Right,
       {10, 10, 40, 40},
       {250, 400},
       {0, 10, 300, 200}},
  };
  // Left of the hole the card would begin at 92 - 16 - 300 = -224, so it goes to 208 + 16 = 224 on
  // the right. Below a hole ending at 780 it would run past 800, so it goes to 700 - 16 - 200 =
  // 484. With room on neither side it is only pushed back into the window, 300 - 200 = 100, and
  // covers the target. A card wider than the window begins at 0.
  for (const Placed& p : edges) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(geo::placeTooltipCard(p.position, p.hole, p.window, {300, 200}, false), p.card);
  }
}

// Mirroring turns a left edge into 1000 minus the old right edge, so the hole from 92 to 208
// becomes one from 792 to 908. Mirroring target and layout together must give the mirrored card,
// for each position.
TEST(WalkthroughGeometry, RightToLeftMirrorsTheWholePlacement) {
  const QSizeF window(1000, 800);
  const QRectF hole(92, 42, 116, 56);
  const QRectF mirroredHole(1000 - 208, 42, 116, 56);
  // Near the edge and where a card above or below is centred on the target.
  for (const QRectF& target : {hole, QRectF(300, 42, 116, 56)}) {
    const QRectF mirroredTarget(1000 - target.right(), target.top(), target.width(), target.height());
    for (auto position : {WalkthroughPosition::Below, WalkthroughPosition::Above, WalkthroughPosition::Right,
                          WalkthroughPosition::Left, WalkthroughPosition::Center}) {
      SCOPED_TRACE(int(position));
      const QRectF ltr = geo::placeTooltipCard(position, target, window, {300, 180}, false);
      const QRectF rtl = geo::placeTooltipCard(position, mirroredTarget, window, {300, 180}, true);
      // QRectF::right() is exactly left + width, unlike that of QRect, so no 1 has to be added
      // here.
      EXPECT_EQ(rtl, QRectF(1000 - ltr.right(), ltr.top(), ltr.width(), ltr.height()));
    }
  }
  // "right" of a target near the window's right edge in a right-to-left layout: the card
  // stands to the target's left, where the layout's "after" side is.
  const QRectF card = geo::placeTooltipCard(WalkthroughPosition::Right, mirroredHole, window, {300, 180}, true);
  // The card may reach to 792 - 16 = 776 at most; the half pixel allows for rounding.
  EXPECT_LE(card.right(), mirroredHole.left() - 16 + 0.5);
}

// The checks ask the path itself, so they hold without a window or any painting.
TEST(WalkthroughGeometry, TheDimmedAreaLeavesARoundedHole) {
  const QRectF hole(92, 42, 116, 56);
  const QPainterPath dimmed = geo::dimmedArea({1000, 800}, hole);
  EXPECT_TRUE(dimmed.contains(QPointF(10, 10)));
  EXPECT_FALSE(dimmed.contains(QPointF(150, 70)));
  // The hole's corners are rounded: a point just inside the square corner stays dimmed.
  EXPECT_TRUE(dimmed.contains(QPointF(93, 43)));
  // Twelve in from both edges is past the rounding, so here the hole is open.
  EXPECT_FALSE(dimmed.contains(QPointF(104, 54)));
  // The same point that was clear in the hole is dimmed once there is no hole.
  EXPECT_TRUE(geo::dimmedArea({1000, 800}, none).contains(QPointF(150, 70)));
}

// Title and body are made from the id, so a test can tell from the card's text which step it
// shows: step "b" reads "Title b".
WalkthroughStep step(const QString& id, std::optional<QString> target = none,
                     WalkthroughPosition position = WalkthroughPosition::Center,
                     std::optional<TutorialScreen> screen = none) {
  WalkthroughStep s;
  s.id = id;
  s.title = QStringLiteral("Title ") + id;
  s.body = QStringLiteral("Body of ") + id;
  s.targetKey = std::move(target);
  s.position = position;
  s.screen = screen;
  s.icon = QStringLiteral("sparkles");
  return s;
}

// A window of 1000 × 800 with a bar above a chat area; the target sits inside the chat area,
// so its place in the window differs from its place in its parent.
struct OverlayFixture : ::testing::Test {
  test::TempHome home;
  QWidget window;
  QWidget* screen = nullptr;
  QWidget* area = nullptr;
  QWidget* target = nullptr;
  QPushButton* chatButton = nullptr;
  int completed = 0;
  int skipped = 0;
  // Made by start() or by the test itself and deleted in TearDown; a test that deletes it earlier
  // has to set this to null.
  WalkthroughOverlay* overlay = nullptr;

  // The target's place in the window is 60 + 40 = 100 and 20 + 30 = 50, the same box as in the
  // geometry test, so the same hole and card numbers apply.
  void SetUp() override {
    TutorialManager::resetForTesting();
    TutorialManager::instance().initialize(&platform::Preferences::instance());
    window.resize(1000, 800);
    screen = new QWidget(&window);
    screen->setGeometry(0, 0, 1000, 800);
    area = new QWidget(screen);
    area->setGeometry(60, 20, 900, 760);
    target = new QWidget(area);
    target->setGeometry(40, 30, 100, 40);  // (100, 50) in the window
    chatButton = new QPushButton(QStringLiteral("chat"), area);
    chatButton->setGeometry(400, 600, 200, 60);
    TutorialTargetKeys::registerTarget(QString::fromLatin1(TutorialTargetKeys::modelSelector), target);
    window.show();
    // Focus and visibility are checked later, and they can't be relied on before the window is
    // really shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // The overlay goes first, while the window and the manager it works with still exist. The target
  // is unregistered before the window, a member, is destroyed and takes the target with it.
  // Deleting a null overlay does nothing.
  void TearDown() override {
    delete overlay;
    TutorialTargetKeys::unregisterTarget(QString::fromLatin1(TutorialTargetKeys::modelSelector), target);
    TutorialManager::resetForTesting();
  }
  // The walkthrough must be running before the overlay is built, as the overlay shows the
  // manager's current step. Returning only at full fade matters because clicks during a fade are
  // ignored. A failed ASSERT here leaves this helper only, not the test that called it.
  void start(const QList<WalkthroughStep>& steps) {
    TutorialManager::instance().startWalkthrough(QStringLiteral("tour"), steps);
    overlay = new WalkthroughOverlay(
        screen, [this]() { ++completed; }, [this]() { ++skipped; });
    ASSERT_TRUE(waitUntil([&] { return overlay->fade() >= 1.0; }, kFadeWaitMs));
  }
  // Looked up by name on each use, never kept, because the card is rebuilt from step to step. Null
  // means the step has no such button, and several tests check just that.
  QPushButton* button(const char* name) const { return overlay->findChild<QPushButton*>(QString::fromLatin1(name)); }
  QString text(const char* name) const {
    auto* label = overlay->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  }
  // Waits for three things together. Right after the click the fade can still stand at 1 with the
  // old step shown, so the fade alone would end the wait at once; the two index checks make sure
  // that the new step is in place.
  void pressNextAndWait() {
    const int before = TutorialManager::instance().stepIndex();
    button("walkthroughNext")->click();
    ASSERT_TRUE(waitUntil(
        [&] {
          return TutorialManager::instance().stepIndex() != before && overlay->shownStepIndex() != before &&
                 overlay->fade() >= 1.0;
        },
        kFadeWaitMs));
  }
};

TEST_F(OverlayFixture, CoversTheWindowAndSpotlightsTheTargetInItsOwnCoordinates) {
  start({step(QStringLiteral("a")), step(QStringLiteral("b"), QString::fromLatin1(TutorialTargetKeys::modelSelector),
                                         WalkthroughPosition::Below)});
  EXPECT_EQ(overlay->geometry(), window.rect());
  EXPECT_FALSE(overlay->spotlight()) << "a step without a target dims everything";
  // Position is read from the card's parent, the widget that is placed in the layer, not from the
  // card itself.
  const QRect centred = overlay->card()->parentWidget()->geometry();
  EXPECT_EQ(centred.topLeft(), QPoint(340, 240));
  pressNextAndWait();
  ASSERT_TRUE(overlay->spotlight());
  EXPECT_EQ(*overlay->spotlight(), QRectF(QPointF(92, 42), QPointF(208, 98)));
  const QRect below = overlay->card()->parentWidget()->geometry();
  // The hole's bottom, 98, plus the gap of 16. The left edge below is the margin, because centring
  // on the target would put the card outside the window.
  EXPECT_EQ(below.top(), 114);
  EXPECT_EQ(below.left(), 16);
  // The window grows: the layer follows it.
  window.resize(1200, 900);
  ASSERT_TRUE(waitUntil([&] { return overlay->geometry() == window.rect(); }));
  // A target that is attached to nothing shown gives the centred card, also for "below".
  target->hide();
  // Places the layer again at once, so the checks need no wait for the event loop.
  overlay->sync();
  EXPECT_FALSE(overlay->spotlight());
  // Also follows the new window size: (1200 - 320) / 2 = 440, and 30 % of 900 = 270.
  EXPECT_EQ(overlay->card()->parentWidget()->geometry().topLeft(), QPoint((1200 - 320) / 2, 270));
}

TEST_F(OverlayFixture, ButtonsFollowTheStepFromFirstToDone) {
  start({step(QStringLiteral("a")), step(QStringLiteral("b")), step(QStringLiteral("c"))});
  EXPECT_EQ(text("walkthroughCounter"), QStringLiteral("Step 1 of 3"));
  EXPECT_EQ(button("walkthroughBack"), nullptr) << "no way back from the first step";
  EXPECT_EQ(button("walkthroughNext")->text(), QStringLiteral("Next"));
  EXPECT_NE(button("walkthroughSkip"), nullptr);
  pressNextAndWait();
  EXPECT_EQ(text("walkthroughTitle"), QStringLiteral("Title b"));
  // An ASSERT, because the next line clicks through this pointer.
  ASSERT_NE(button("walkthroughBack"), nullptr);
  button("walkthroughBack")->click();
  // pressNextAndWait can't serve here since it clicks Next, so the wait for the step and the full
  // fade is written out.
  ASSERT_TRUE(waitUntil([&] { return overlay->shownStepIndex() == 0 && overlay->fade() >= 1.0; }, kFadeWaitMs));
  pressNextAndWait();
  pressNextAndWait();
  EXPECT_EQ(button("walkthroughNext")->text(), QStringLiteral("Done"));
  // The bar counts steps from one: the third step, index 2, shows 3.
  EXPECT_EQ(overlay->findChild<QProgressBar*>()->value(), 3);
  button("walkthroughNext")->click();
  // Done plays the fade out before it reports, so the callback is waited for, unlike the one for
  // skipping.
  ASSERT_TRUE(waitUntil([&] { return completed == 1; }, kFadeWaitMs));
  EXPECT_FALSE(TutorialManager::instance().isActive());
  EXPECT_EQ(skipped, 0);
  EXPECT_LE(overlay->fade(), 0.0) << "the layer stays faded out once done";
}

TEST_F(OverlayFixture, TwoQuickNextsChangeTheStepOnce) {
  start({step(QStringLiteral("a")), step(QStringLiteral("b")), step(QStringLiteral("c"))});
  button("walkthroughNext")->click();
  // 100 ms falls inside the 300 ms fade, so the second click arrives while the first change is
  // still under way.
  QTest::qWait(100);
  button("walkthroughNext")->click();
  ASSERT_TRUE(waitUntil([&] { return overlay->fade() >= 1.0 && overlay->shownStepIndex() == 1; }, kFadeWaitMs));
  // Longer than one more fade, so a second change that had merely been put off would show up
  // before the index is checked.
  QTest::qWait(400);
  EXPECT_EQ(TutorialManager::instance().stepIndex(), 1);
}

TEST_F(OverlayFixture, AOneStepWalkthroughShowsAFullBarAndDone) {
  start({step(QStringLiteral("only"))});
  EXPECT_EQ(text("walkthroughCounter"), QStringLiteral("Step 1 of 1"));
  auto* bar = overlay->findChild<QProgressBar*>();
  // Compared with the bar's own maximum, so the check holds whatever range the bar uses.
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(button("walkthroughNext")->text(), QStringLiteral("Done"));
  EXPECT_EQ(button("walkthroughBack"), nullptr);
}

TEST_F(OverlayFixture, SkipEndsAtOnceWithoutAFadeAndEscapeSkipsToo) {
  start({step(QStringLiteral("a")), step(QStringLiteral("b"))});
  button("walkthroughSkip")->click();
  // Checked with no wait in between: skipping has to finish within the click itself.
  EXPECT_EQ(skipped, 1);
  EXPECT_FALSE(TutorialManager::instance().isActive());
  EXPECT_GE(overlay->fade(), 1.0) << "skipping plays no fade";
  EXPECT_TRUE(platform::Preferences::instance().getBool(QString::fromLatin1(TutorialManager::kSkippedKey), false));
  // start() builds a new overlay and overwrites the pointer, so the old layer is removed first or
  // it would stay over the window unreachable by TearDown.
  delete overlay;
  overlay = nullptr;

  start({step(QStringLiteral("a")), step(QStringLiteral("b"))});
  ASSERT_TRUE(waitUntil([&] { return button("walkthroughNext")->hasFocus(); }))
      << "the card's main button takes the keyboard";
  // The key is sent to the widget that has the focus, so the wait above is needed: before it there
  // may be none, or one outside the card.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  // The counter belongs to the fixture and runs on over both overlays: one skip by the button, one
  // by Escape.
  EXPECT_EQ(skipped, 2);
  EXPECT_FALSE(TutorialManager::instance().isActive());
}

TEST_F(OverlayFixture, ClicksBesideTheCardNeverReachTheChatBelow) {
  int chatClicks = 0;
  QObject::connect(chatButton, &QPushButton::clicked, [&] { ++chatClicks; });
  start({step(QStringLiteral("a")), step(QStringLiteral("b"))});
  // The button sits inside the chat area, so its centre is turned into window coordinates before
  // asking what lies there.
  const QPoint onChat = chatButton->mapTo(&window, chatButton->rect().center());
  // QTest sends a click straight to the widget it is given, so clicking chatButton would pass by
  // the layer. Finding the topmost widget at that point first does what a real mouse would.
  QWidget* hit = window.childAt(onChat);
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(hit == overlay || overlay->isAncestorOf(hit)) << "the layer lies over the chat";
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&window, onChat));
  EXPECT_EQ(chatClicks, 0);
  EXPECT_TRUE(TutorialManager::instance().isActive()) << "a click beside the card ends nothing";
  // Tab stays on the card's buttons.
  button("walkthroughNext")->setFocus();
  // Pressed several times, so a focus chain that ran off its end instead of turning back would be
  // caught.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(overlay->card()->isAncestorOf(QApplication::focusWidget()));
  }
}

TEST_F(OverlayFixture, TheScreenButtonOpensItsPageAndKeepsTheStep) {
  int opened = 0;
  // Openers are held for the whole process, and this one refers to a local counter, so the test
  // takes it out again at its end.
  setTutorialScreenOpener(TutorialScreen::VoiceSettings, [&](QWidget*) { ++opened; });
  // An empty function stands for a page that can't be opened; the second step relies on it.
  setTutorialScreenOpener(TutorialScreen::Wiki, {});
  start({step(QStringLiteral("voice"), none, WalkthroughPosition::Center, TutorialScreen::VoiceSettings),
         step(QStringLiteral("wiki"), none, WalkthroughPosition::Center, TutorialScreen::Wiki)});
  auto* open = button("walkthroughOpenScreen");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), tutorialScreenDefaultLabel(TutorialScreen::VoiceSettings));
  open->click();
  EXPECT_EQ(opened, 1);
  // Opening a page neither advances nor ends the walkthrough, so the person comes back to the same
  // step.
  EXPECT_EQ(TutorialManager::instance().stepIndex(), 0);
  // A page nobody entered (not in this build) has no button.
  pressNextAndWait();
  EXPECT_EQ(button("walkthroughOpenScreen"), nullptr);
  setTutorialScreenOpener(TutorialScreen::VoiceSettings, {});
}

// The layer isn't told directly: it has to follow the visibility of the screen it was built with,
// and within the same call, since nothing waits here.
TEST_F(OverlayFixture, TheLayerHidesWhileAPageCoversTheMainScreen) {
  start({step(QStringLiteral("a")), step(QStringLiteral("b"))});
  EXPECT_TRUE(overlay->isVisible());
  screen->hide();
  EXPECT_FALSE(overlay->isVisible());
  screen->show();
  EXPECT_TRUE(overlay->isVisible());
  // Coming back shows the step it left, not a walkthrough begun again.
  EXPECT_EQ(overlay->shownStepIndex(), 0);
}

// The language changes while a walkthrough runs (the settings page hides the layer, then the
// person comes back): the card speaks the new language at the same step, mirrored.
TEST_F(OverlayFixture, ALanguageChangeMidWalkthroughRebuildsTheCardInPlace) {
  const WalkthroughConfig english = getFirstChatWalkthrough();
  ASSERT_GE(english.steps.size(), 2);
  // start() isn't used because it files its steps under "tour"; this test runs the catalogue's own
  // tour under its own id, with the steps taken in English before the change.
  TutorialManager::instance().startWalkthrough(english.id, english.steps);
  overlay = new WalkthroughOverlay(
      screen, [this]() { ++completed; }, [this]() { ++skipped; });
  ASSERT_TRUE(waitUntil([&] { return overlay->fade() >= 1.0; }, kFadeWaitMs));
  pressNextAndWait();
  const QString englishNext = button("walkthroughNext")->text();

  Localization::instance().apply(QLocale(QStringLiteral("ar")));
  QEvent change(QEvent::LanguageChange);
  // Sent after the new language is in force and to the window, not to the overlay. sendEvent
  // returns once the event is handled, so the new card exists on the next line.
  QCoreApplication::sendEvent(&window, &change);
  // Deleting later leaves the old card among the children until this runs, and a search by name
  // could then still find its English button.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the card it replaced
  const WalkthroughConfig arabic = getFirstChatWalkthrough();
  const QString arabicNext = button("walkthroughNext")->text();
  const QString arabicTitle = text("walkthroughTitle");
  const Qt::LayoutDirection direction = overlay->layoutDirection();
  // All Arabic values were copied out above, so English can return before the checks and a failing
  // one can't leave the language changed.
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));

  EXPECT_EQ(TutorialManager::instance().stepIndex(), 1);
  EXPECT_EQ(overlay->shownStepIndex(), 1);
  // Without this the next check would prove little: if both languages had the same title, a card
  // that was never rebuilt would pass.
  EXPECT_NE(arabic.steps.at(1).title, english.steps.at(1).title);
  EXPECT_EQ(arabicTitle, arabic.steps.at(1).title);
  EXPECT_NE(arabicNext, englishNext);
  EXPECT_EQ(direction, Qt::RightToLeft);
}

}  // namespace
}  // namespace corvelle::app

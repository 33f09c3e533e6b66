// The welcome slides' controls in a real navigator: Back, Skip, Next and "Get Started", the
// arrow keys, the tip icons and the badge, and the hand-over to the instant start.

#include "common/temp_home.h"

#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/screen_welcome_enhanced.h"
#include "platform/preferences.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvelle::app::welcome_slides_test {

struct Slides : ::testing::Test {
  test::TempHome home;
  Navigator nav;
  ScreenWelcomeEnhanced* screen = nullptr;

  void SetUp() override {
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    Navigator::setRootNavigator(&nav);
    screen = new ScreenWelcomeEnhanced();
    nav.setRoot(screen);
    nav.resize(900, 760);
    nav.show();
    QApplication::processEvents();
  }
  void TearDown() override {
    ScreenWelcomeEnhanced::setInstantStartFactory(nullptr);
    onboarding_flow::setMainScreenFactory(nullptr);
    Navigator::setRootNavigator(nullptr);
  }
  QToolButton* skip() const { return screen->findChild<QToolButton*>(QStringLiteral("skipButton")); }
  QPushButton* back() const { return screen->findChild<QPushButton*>(QStringLiteral("backButton")); }
  QPushButton* next() const { return screen->findChild<QPushButton*>(QStringLiteral("nextButton")); }
  QWidget* slide(int n) const { return screen->findChild<QWidget*>(QStringLiteral("slide%1").arg(n)); }
};

TEST_F(Slides, BackSkipAndNextFollowThePage) {
  EXPECT_EQ(screen->pageCount(), 9);
  EXPECT_EQ(screen->currentPage(), 0);
  EXPECT_FALSE(back()->isVisible());
  EXPECT_TRUE(skip()->isVisible());
  EXPECT_EQ(next()->accessibleName(), QStringLiteral("Next"));

  next()->click();
  EXPECT_EQ(screen->currentPage(), 1);
  EXPECT_TRUE(back()->isVisible());
  // The turn slides the second slide into the viewport and stops there.
  EXPECT_TRUE(test::waitUntil([&]() { return slide(2)->mapTo(&nav, QPoint(0, 0)).x() == 24; }, 3000))
      << slide(2)->mapTo(&nav, QPoint(0, 0)).x();
  back()->click();
  EXPECT_EQ(screen->currentPage(), 0);

  // Skip lands on the last slide at once and ends nothing.
  skip()->click();
  EXPECT_EQ(screen->currentPage(), 8);
  EXPECT_EQ(slide(9)->mapTo(screen, QPoint(0, 0)).x(),
            slide(1)->mapTo(screen, QPoint(0, 0)).x() + 8 * slide(1)->width());
  EXPECT_GE(slide(9)->mapTo(&nav, QPoint(0, 0)).x(), 0);
  EXPECT_LT(slide(9)->mapTo(&nav, QPoint(0, 0)).x(), 40);
  EXPECT_FALSE(skip()->isVisible());
  EXPECT_TRUE(back()->isVisible());
  EXPECT_EQ(next()->accessibleName(), QStringLiteral("Get Started"));
  EXPECT_FALSE(platform::Preferences::instance().getBool(QStringLiteral("welcomeSlidesShown")).has_value());
  EXPECT_EQ(nav.widget(0), screen);
}

TEST_F(Slides, ArrowKeysTurnPagesInReadingOrder) {
  // Shortcuts answer only in the active window.
  nav.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
  next()->setFocus();
  QTest::keyClick(next(), Qt::Key_Right);
  QTest::keyClick(next(), Qt::Key_Right);
  EXPECT_EQ(screen->currentPage(), 2);
  QTest::keyClick(next(), Qt::Key_Left);
  EXPECT_EQ(screen->currentPage(), 1);
  // Nothing before the first page or after the last.
  QTest::keyClick(next(), Qt::Key_Left);
  QTest::keyClick(next(), Qt::Key_Left);
  EXPECT_EQ(screen->currentPage(), 0);
  screen->skip();
  QTest::keyClick(next(), Qt::Key_Right);
  EXPECT_EQ(screen->currentPage(), 8);
  // Escape leaves the slides where they are.
  QTest::keyClick(next(), Qt::Key_Escape);
  EXPECT_EQ(screen->currentPage(), 8);
  EXPECT_EQ(nav.widget(0), screen);

  // Right to left, Left is the way on.
  QApplication::setLayoutDirection(Qt::RightToLeft);
  auto* rtl = new ScreenWelcomeEnhanced();
  nav.setRoot(rtl);
  QApplication::processEvents();
  auto* rtlNext = rtl->findChild<QPushButton*>(QStringLiteral("nextButton"));
  rtlNext->setFocus();
  QTest::keyClick(rtlNext, Qt::Key_Left);
  EXPECT_EQ(rtl->currentPage(), 1);
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(Slides, TabWalksTheShownButtonsWithTheFocusRing) {
  installFocusRing();
  nav.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
  EXPECT_EQ(QApplication::focusWidget(), next());  // the keyboard starts on the way forward
  skip()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), next());  // no Back on the first slide
  EXPECT_TRUE(test::waitUntil([] { return shownFocusRing() != nullptr; }, 2000));
  screen->goToPage(1, false);
  skip()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), back());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), next());
  // On the last slide Skip goes away; the focus it had lands on the forward button.
  skip()->setFocus(Qt::TabFocusReason);
  screen->skip();
  EXPECT_EQ(QApplication::focusWidget(), next());
}

// The language changes while a slide shows: its texts and the buttons follow at the same
// page, the keyboard stays on its button, and right to left the page is still in view.
TEST_F(Slides, ALanguageChangeRetextsTheSlidesInPlace) {
  nav.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
  screen->goToPage(3, false);
  back()->setFocus(Qt::TabFocusReason);
  auto title = [this] { return slide(4)->findChild<QLabel*>(QStringLiteral("slideTitle"))->text(); };
  const QString english = title();
  for (const char* code : {"de", "ar", "en"}) {
    SCOPED_TRACE(code);
    Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    const QString expected = welcomeSlides().at(3).title;
    ASSERT_TRUE(test::waitUntil([&] { return title().contains(expected); }, 3000)) << title().toStdString();
    const auto& l = AppLocalizations::current();
    EXPECT_EQ(back()->accessibleName(), l.onboardingSetupBack());
    EXPECT_EQ(next()->accessibleName(), l.onboardingSetupNext());
    EXPECT_EQ(skip()->text(), l.onboardingSetupSkip());
    EXPECT_EQ(screen->currentPage(), 3);
    EXPECT_EQ(QApplication::focusWidget(), back());
    const int x = slide(4)->mapTo(&nav, QPoint(0, 0)).x();
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 40);
    if (QLatin1String(code) == QLatin1String("de")) EXPECT_NE(title(), english);
    if (const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR"); !dir.isEmpty())
      nav.grab().save(dir + QStringLiteral("/welcome_slide4_after_change_to_") + QLatin1String(code) +
                      QStringLiteral(".png"));
  }
  EXPECT_EQ(title(), english);
}

TEST_F(Slides, TipIconsAndBadge) {
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    QStringList kinds;
    for (auto* icon : slide(n)->findChildren<QLabel*>(QStringLiteral("tipIcon")))
      kinds << icon->property("tipKind").toString();
    if (n == 1) {
      EXPECT_EQ(slide(n)->findChild<QWidget*>(QStringLiteral("tipsBox")), nullptr);
    } else if (n == 8) {
      EXPECT_EQ(kinds, (QStringList{QStringLiteral("bulb"), QStringLiteral("bulb"), QStringLiteral("info")}));
    } else {
      EXPECT_FALSE(kinds.isEmpty());
      EXPECT_EQ(kinds.count(QStringLiteral("bulb")), kinds.size());
    }
    auto* badge = slide(n)->findChild<QLabel*>(QStringLiteral("slideBadge"));
    EXPECT_EQ(badge != nullptr, n == 8);
    if (badge) {
      EXPECT_EQ(badge->text(), QStringLiteral("BETA"));
    }
  }
}

TEST_F(Slides, GetStartedStoresTheFlagAndHandsOverToTheInstantStart) {
  QPointer<QWidget> instant;
  ScreenWelcomeEnhanced::setInstantStartFactory([&]() -> QWidget* {
    auto* w = new QLabel(QStringLiteral("instant"));
    instant = w;
    return w;
  });
  screen->skip();
  next()->click();
  EXPECT_EQ(platform::Preferences::instance().getBool(QStringLiteral("welcomeSlidesShown")), true);
  ASSERT_TRUE(instant);
  EXPECT_EQ(nav.widget(0), instant.data());
  EXPECT_EQ(nav.count(), 1);
  // The flag is on disk: a new start reads it.
  platform::Preferences::resetForTesting();
  EXPECT_EQ(platform::Preferences::instance().getBool(QStringLiteral("welcomeSlidesShown")), true);
}

}  // namespace corvelle::app::welcome_slides_test

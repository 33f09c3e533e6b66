/*
 * Puts settings rows, a title divider and a combo box into real windows, then checks what they
 * show and which callbacks they run. Width is the main input: 999 and 1000 sit on either side of
 * the point where the layout turns from narrow to wide. Callbacks count into locals captured by
 * reference, while snack bars collect in the window's `bars`, so each test sends input first and
 * reads those records afterwards. Events are sent directly, and results that depend on a timer or
 * a relayout are polled.
 */
#include "widgets/settings_rows.h"

#include "widgets/desktop_surfaces.h"
#include "widgets/wheel_guard.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "settings_fixture.h"

using namespace corvelle::app;
namespace kit = corvelle::app::screen_settings;

namespace {

// A window of a given width that records the snack bars its rows show.
struct Window : corvelle::test::SettingsHost {
  explicit Window(int width) : SettingsHost(width, 600) {}
};

// The leading line break is what separates the two kinds of description: this one is expected
// beneath the title, `kInline` beside it.
const QString kUnder = QStringLiteral("\nDownload and manage on-device AI models for offline use");
const QString kInline = QStringLiteral("on one line");

// Cases are filled in by position, and four adjacent bools look alike to the compiler, so
// reordering these fields would silently change what every case means.
struct LookCase {
  const char* name;
  QString description;
  bool context, onlyDesktop, alwaysMobile, disabled;
  int width;
  // Expected:
  kit::DescriptionPlace place;
  bool bullet;
  bool longPress;
};

}  // namespace

TEST(SettingsRowKit, EntryRowDescriptionBulletAndLongPressFollowTheWindowWidth) {
  using P = kit::DescriptionPlace;
  // Cases come mostly in pairs at 999 and 1000. For example, `kUnder` with only-desktop set is
  // hidden at 999 and reachable by long press, but stands under the title at 1000. Always-mobile
  // hides it at both widths. Without a context no case expects a long press, since there is
  // nowhere to show the bar.
  const LookCase cases[] = {
      {"under, narrow", kUnder, true, true, false, false, 999, P::None, false, true},
      {"under, wide", kUnder, true, true, false, false, 1000, P::Under, false, false},
      {"inline, not only desktop, narrow", kInline, true, false, false, false, 999, P::SameLine, true, false},
      {"inline, not only desktop, wide", kInline, true, false, false, false, 1000, P::SameLine, true, false},
      {"inline, only desktop, wide", kInline, true, true, false, false, 1000, P::SameLine, true, false},
      {"inline, only desktop, narrow", kInline, true, true, false, false, 999, P::None, false, true},
      {"always mobile, wide", kUnder, true, true, true, false, 1000, P::None, false, true},
      {"always mobile, narrow", kInline, true, true, true, false, 999, P::None, false, true},
      {"disabled, narrow", kUnder, true, true, false, true, 999, P::None, false, true},
      {"disabled, wide", kUnder, true, true, false, true, 1000, P::Under, false, false},
      {"no context, wide row", kUnder, false, true, false, false, 1000, P::Under, false, false},
      {"no context, inline, only desktop", kInline, false, true, false, false, 1000, P::SameLine, false, false},
      {"no context, inline, not only desktop", kInline, false, false, false, false, 999, P::SameLine, true, false},
      {"no context, narrow row", kInline, false, true, false, false, 999, P::None, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window per case keeps `bars` empty at the start and removes the previous row along
    // with its parent.
    Window window(c.width);
    kit::ButtonOptions options;
    // The window remains the parent even when the context is null, so width still counts:
    // `kInline` with only-desktop set is on the same line at 1000 and hidden at 999.
    options.context = c.context ? &window : nullptr;
    options.description = c.description;
    options.onlyDesktopDescription = c.onlyDesktop;
    options.alwaysMobileDescription = c.alwaysMobile;
    options.disabled = c.disabled;
    int taps = 0;
    auto* row = kit::button(
        QStringLiteral("Local Models"), QIcon(), [&] { ++taps; }, options, &window);
    window.layout()->addWidget(row);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(row->look().place, c.place);
    EXPECT_EQ(row->look().bullet, c.bullet);
    EXPECT_EQ(row->look().longPress, c.longPress);
    const QString shown = row->shownDescription();
    if (c.place == P::None) {
      EXPECT_TRUE(shown.isEmpty());
    } else if (c.place == P::Under) {
      EXPECT_EQ(shown, c.description.mid(1));  // without its line break
    } else {
      // With a bullet the expected text is " • on one line"; without one it is just "on one line".
      EXPECT_EQ(shown, (c.bullet ? QStringLiteral(" \u2022 ") : QString()) + kInline);
    }

    // Right-click is the desktop's long press: a snack bar with the trimmed description.
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(row, &menu);
    // Comparing the whole list also catches a bar shown twice, or one shown where no long press is
    // expected. Disabled rows are held to the same rule.
    EXPECT_EQ(window.bars, c.longPress ? QStringList{c.description.trimmed()} : QStringList{});

    QTest::mouseClick(row, Qt::LeftButton);
    // The count covers the context menu event too, so a long press that also tapped would give 2.
    EXPECT_EQ(taps, c.disabled ? 0 : 1);
  }
}

TEST(SettingsRowKit, AHeldPressShowsTheDescriptionAndDoesNotTap) {
  Window window(999);
  int taps = 0;
  kit::ButtonOptions options;
  options.context = &window;
  options.description = kUnder;
  auto* row = kit::button(
      QStringLiteral("Local Models"), QIcon(), [&] { ++taps; }, options, &window);
  window.layout()->addWidget(row);
  window.show();
  QTest::mousePress(row, Qt::LeftButton);
  // Polling runs the event loop while the button is still down, which lets the hold take effect.
  // Releasing before the bar appears would make this an ordinary click.
  QTRY_COMPARE_WITH_TIMEOUT(window.bars.size(), 1, 2000);
  QTest::mouseRelease(row, Qt::LeftButton);
  EXPECT_EQ(taps, 0);
}

TEST(SettingsRowKit, ResizingAcrossTheBreakpointMovesTheDescriptionIntoTheRow) {
  Window window(999);
  kit::ButtonOptions options;
  options.context = &window;
  options.description = kUnder;
  auto* row = kit::button(QStringLiteral("Local Models"), QIcon(), {}, options, &window);
  // Only this divider is given the window as context, so only its spacing should grow from 16 to
  // 32; `plain` stays at 16 throughout.
  auto* divider = kit::titleDivider(&window, {&window, {}, {}});
  auto* plain = kit::titleDivider(&window);
  window.layout()->addWidget(row);
  window.layout()->addWidget(divider);
  window.layout()->addWidget(plain);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(row->shownDescription().isEmpty());
  EXPECT_EQ(divider->topSpace(), 16);
  window.resize(1000, 600);
  // The new width reaches the row through the event loop, so wait for its text before reading the
  // dividers.
  QTRY_COMPARE_WITH_TIMEOUT(row->shownDescription(), kUnder.mid(1), 2000);
  EXPECT_EQ(divider->topSpace(), 32);
  EXPECT_EQ(divider->bottomSpace(), 32);
  EXPECT_EQ(plain->topSpace(), 16);
  EXPECT_EQ(plain->bottomSpace(), 16);
}

TEST(SettingsRowKit, ADisabledRowRunsOnlyItsDisabledTap) {
  Window window(1000);
  int taps = 0, disabledTaps = 0;
  kit::ButtonOptions options;
  options.disabled = true;
  options.onDisabledTap = [&] { ++disabledTaps; };
  auto* row = kit::button(
      QStringLiteral("Online Server Models"), QIcon(), [&] { ++taps; }, options, &window);
  window.layout()->addWidget(row);
  window.show();
  QTest::mouseClick(row, Qt::LeftButton);
  row->setFocus();
  QTest::keyClick(row, Qt::Key_Return);
  EXPECT_EQ(taps, 0);
  // One from the click and one from the Return key, which needs the focus set above.
  EXPECT_EQ(disabledTaps, 2);
  row->setRowDisabled(false);
  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
}

TEST(SettingsRowKit, ASwitchRowAsksForTheNegatedValueAndADisabledOneIgnoresTapsAndSaysSo) {
  Window window(1000);
  QList<bool> asked;
  int explained = 0;
  kit::ToggleOptions options;
  options.onLongTap = [&] { ++explained; };
  auto* row = kit::toggle(
      &window, QStringLiteral("Disable markdown"), false, [&](bool v) { asked << v; }, options, &window);
  window.layout()->addWidget(row);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // A point 4 pixels from the left edge hits the row itself rather than its switch; the next click
  // hits the switch.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, row->height() / 2));
  QTest::mouseClick(row->switchBox(), Qt::LeftButton);
  // The row starts at false, so the first click asks for true. The second asks for false although
  // nothing here fed the new value back, so the row must carry it between clicks.
  EXPECT_EQ(asked, (QList<bool>{true, false}));
  EXPECT_FALSE(row->switchBox()->isChecked());
  EXPECT_EQ(row->accessibleName(), QStringLiteral("Disable markdown"));
  QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(5, 5));
  QApplication::sendEvent(row, &menu);
  EXPECT_EQ(explained, 1);

  row->setRowDisabled(true);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, row->height() / 2));
  QTest::mouseClick(row->switchBox(), Qt::LeftButton);
  // Still the two requests from before: neither the row nor its switch may ask while disabled.
  EXPECT_EQ(asked.size(), 2);
  EXPECT_FALSE(row->switchBox()->isChecked());
  EXPECT_TRUE(row->accessibleName().endsWith(QStringLiteral(" (disabled)")));
  EXPECT_TRUE(row->accessibleName().startsWith(QStringLiteral("Disable markdown")));
  EXPECT_NE(row->graphicsEffect(), nullptr);
}

TEST(SettingsRowKit, TheKitsComboBoxLeavesTheWheelToThePage) {
  // The scroll area takes ownership of `content`, and with it the combo box, so nothing is deleted
  // by hand.
  QScrollArea page;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* combo = kit::guardedComboBox(content);
  column->addWidget(combo);
  page.setWidget(content);
  page.show();
  EXPECT_TRUE(wheelGoesToPage(combo));
}

// The settings pages from the keyboard alone: the theme selector's cards, and Escape out of
// every sheet, dial and pushed page.

#include "local_inference/inference_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_help_support.h"
#include "settings/ui/screen_settings_interface.h"
#include "settings/ui/screen_settings_voice.h"
#include "shell/page_frame.h"
#include "shell/themes/screen_theme_selector.h"
#include "shell/themes/theme_catalogue.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include "settings_fixture.h"

#include <QApplication>
#include <QDial>
#include <QDialog>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::SettingsHost;
namespace kit = corvelle::app::screen_settings;

namespace {

class SettingsKeyboardTest : public corvelle::test::SettingsTest {
 protected:
  void TearDown() override {
    Navigator::setPageFrame(nullptr);
    SettingsTest::TearDown();
  }
  // Shows the host as the active window, so that the focus and the keys reach it.
  void showActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
};

QString focusedName() {
  QWidget* w = QApplication::focusWidget();
  return w ? w->objectName() : QString();
}

}  // namespace

// Each theme card takes the focus; Space or Return chooses it, and the keyboard and its ring
// stay on that card when the cards are made again in the new theme.
TEST_F(SettingsKeyboardTest, TheThemeCardsAreReachedAndChosenFromTheKeyboard) {
  installFocusRing();
  SettingsHost host;
  auto* screen = new ThemeSelectorScreen(&host);
  host.layout()->addWidget(screen);
  showActive(host);
  auto* ocean = screen->findChild<QWidget*>(QStringLiteral("themeCard_ocean_blue"));
  ASSERT_NE(ocean, nullptr);
  EXPECT_NE(ocean->focusPolicy() & Qt::TabFocus, 0);
  ocean->setFocus(Qt::TabFocusReason);
  QTest::keyClick(ocean, Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_EQ(PremiumThemes::getCurrentThemeId(), QStringLiteral("ocean_blue"));
  EXPECT_EQ(focusedName(), QStringLiteral("themeCard_ocean_blue"));
  EXPECT_NE(shownFocusRing(), nullptr);
  if (const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR"); !dir.isEmpty()) {
    QTest::qWait(100);
    host.grab().save(dir + QStringLiteral("/settings_themes_keyboard.png"));
  }

  // Tab goes on to the next card, Return chooses it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(focusedName(), QStringLiteral("themeCard_forest_green"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(PremiumThemes::getCurrentThemeId(), QStringLiteral("forest_green"));
  EXPECT_EQ(focusedName(), QStringLiteral("themeCard_forest_green"));
}

// Escape leaves every sheet and the dial of the Interface page and stores nothing, and it
// leaves a page pushed over the settings (the theme selector, whose cards hold the keyboard).
TEST_F(SettingsKeyboardTest, EscapeLeavesEverySheetDialAndPushedPageAndStoresNothing) {
  prefs().setString(QStringLiteral("keepAlive"), QStringLiteral("-1"));
  SettingsHost host;
  Navigator::setPageFrame([](QWidget* page, std::function<void()> back, bool root) -> QWidget* {
    return new PageFrame(page, std::move(back), root);
  });
  auto* navigator = new Navigator(&host);
  auto* page = new ScreenSettingsInterface();
  navigator->setRoot(page);
  host.layout()->addWidget(navigator);
  showActive(host);
  const QByteArray before = [&]() {
    QFile file(prefs().filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }();

  const struct {
    const char* name;
    std::function<QDialog*()> open;
  } sheets[] = {
      {"language sheet", [&]() -> QDialog* { return page->openLanguageSheet(); }},
      {"keep-alive dial", [&]() -> QDialog* { return page->openKeepAliveDial(); }},
      {"temporary fixes",
       [&]() -> QDialog* {
         page->findChild<kit::SettingsButton*>(QStringLiteral("temporaryFixesRow"))->tap();
         return page->findChild<QDialog*>(QStringLiteral("temporaryFixesSheet"));
       }},
  };
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.name);
    QPointer<QDialog> sheet(s.open());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : sheet.data();
    QTest::keyClick(target, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(!sheet || !sheet->isVisible());
  }
  QFile file(prefs().filePath());
  ASSERT_TRUE(!file.exists() || file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.exists() ? file.readAll() : QByteArray(), before);
  EXPECT_EQ(prefs().getString(QStringLiteral("keepAlive"), QString()), QStringLiteral("-1"));

  // Pages pushed over the settings, with the keyboard on a field, a box, a slider or a card.
  showActive(host);
  session().speechAvailable = true;
  prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  const struct {
    const char* name;
    std::function<QWidget*()> make;
    const char* focused;
  } pages[] = {
      {"theme selector", []() -> QWidget* { return new ThemeSelectorScreen(); }, "themeCard_ocean_blue"},
      {"report form, message", []() -> QWidget* { return new ScreenReportIssue(); }, "reportMessage"},
      {"report form, category", []() -> QWidget* { return new ScreenReportIssue(); }, "reportCategory"},
      {"voice page, pitch", []() -> QWidget* { return new ScreenSettingsVoice(); }, "ttsPitch"},
      {"interface page, multiplier", []() -> QWidget* { return new ScreenSettingsInterface(); }, "timeoutMultiplier"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    SurfaceBuilder builder = [make = p.make](QDialog*) -> QWidget* { return make(); };
    corvelle::platform::detach(navigator->push(builder), "pushed page");
    ASSERT_EQ(navigator->depth(), 2);
    QTest::qWait(50);  // a page's first load, and its rows shown
    QWidget* target = nullptr;
    for (auto* w : navigator->currentWidget()->findChildren<QWidget*>(QString::fromLatin1(p.focused)))
      if (w->isVisible()) target = w;
    ASSERT_NE(target, nullptr);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(target->hasFocus());
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_EQ(navigator->depth(), 1);
    while (navigator->depth() > 1) navigator->pop();
  }
  EXPECT_EQ(PremiumThemes::getCurrentThemeId(), QStringLiteral("warm_ivory"));
}

// Return on a switch of a page inside the settings dialog toggles nothing else: no segment of
// the page takes Return as the dialog's default button.
TEST_F(SettingsKeyboardTest, ReturnOnASwitchInTheSettingsDialogPressesNoSegment) {
  prefs().setString(QStringLiteral("requestType"), QStringLiteral("request"));
  prefs().setInt(QStringLiteral("inference_mode"), 3);
  InferenceManager::instance().resetForTesting();
  QWidget window;
  window.resize(1100, 800);
  showActive(window);
  const struct {
    int section;
    const char* switchName;
  } cases[] = {{0, "generateTitles"}, {1, "useSystem"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switchName);
    QPointer<QDialog> dialog(showDesktopSettingsDialog(&window, {}, c.section));
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QTest::qWait(50);
    auto* row = dialog->findChild<kit::SettingsToggle*>(QString::fromLatin1(c.switchName));
    ASSERT_NE(row, nullptr);
    const bool before = row->value();
    row->switchBox()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row->switchBox(), Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_EQ(prefs().getString(QStringLiteral("requestType"), QString()), QStringLiteral("request"));
    EXPECT_EQ(prefs().getInt(QStringLiteral("inference_mode"), 0), 3);
    EXPECT_EQ(row->value(), before);
    dialog->close();
    QTest::qWait(20);
  }
  InferenceManager::instance().resetForTesting();
}

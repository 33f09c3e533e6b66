// The Interface page: its worked example, the keep-alive rows and dial, the text size, the
// language sheet and the theme fonts.

#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "settings/ui/screen_settings_behavior.h"
#include "settings/ui/screen_settings_interface.h"
#include "shell/themes/theme_fonts.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/settings_rows.h"

#include "settings_fixture.h"

#include <QApplication>
#include <QDial>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
namespace kit = corvelle::app::screen_settings;

namespace {

class InterfacePageTest : public corvelle::test::SettingsTest {
 protected:
  // The base runs first: it makes the fresh home and the session's preferences that the page reads
  // while it is being built.
  void SetUp() override {
    SettingsTest::SetUp();
    page = new ScreenSettingsInterface();
    host.layout()->addWidget(page);
    host.show();
  }
  // The page goes before the session and home it reads from. Deleting it also takes it out of the
  // host, which therefore does not delete it a second time. The language belongs to a process-wide
  // object, so it is put back to English for the tests that follow.
  void TearDown() override {
    delete page;
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    SettingsTest::TearDown();
  }
  kit::SettingsToggle* toggle(const char* name) { return corvelle::test::toggleNamed(page, name); }
  kit::SettingsButton* row(const char* name) {
    return page->findChild<kit::SettingsButton*>(QString::fromLatin1(name));
  }
  corvelle::test::SettingsHost host;
  ScreenSettingsInterface* page = nullptr;
};

}  // namespace

TEST(InterfaceTexts, TheWorkedExampleOfTheTimeoutMultiplier) {
  const struct {
    // The multiplier is shown in three characters, so 10.0 becomes "10." with its point left over.
    // The part in brackets appears above 60 seconds: 2 x 30 = 60 has none and ends in a space,
    // while 9.5 x 30 = 285 = 4 x 60 + 45 gives "(4m 45s)".
    double m;
    const char* example;
  } cases[] = {{1, "\n1.0 x 30s = 30s "}, {3, "\n3.0 x 30s = 90s (1m 30s)"}, {10, "\n10. x 30s = 300s (5m)"},
               {2, "\n2.0 x 30s = 60s "}, {0.5, "\n0.5 x 30s = 15s "},       {9.5, "\n9.5 x 30s = 285s (4m 45s)"}};
  for (const auto& c : cases) EXPECT_EQ(timeoutExample(c.m), QString::fromUtf8(c.example)) << c.m;
  // Exactly one minute is still plain seconds and gives an empty string. Fractions are dropped,
  // not rounded (61.9 counts as 61), and zero seconds are left out, so 120 is "(2m)".
  EXPECT_EQ(secondsBeautify(60), QString());
  EXPECT_EQ(secondsBeautify(61.9), QStringLiteral("(1m 1s)"));
  EXPECT_EQ(secondsBeautify(120), QStringLiteral("(2m)"));
  // A whole multiplier loses its ".0"; a half keeps its decimal.
  EXPECT_EQ(multiplierLabel(1), QStringLiteral("1"));
  EXPECT_EQ(multiplierLabel(1.5), QStringLiteral("1.5"));
  EXPECT_EQ(multiplierLabel(10), QStringLiteral("10"));
}

TEST_F(InterfacePageTest, TheKeepAliveRowsFollowTheStoredSecondsAndOpeningTheDialStoresNothing) {
  // The preference is a string of seconds in which "-1" means always and "0" means never. Writing
  // it from outside does not update the page, hence the refresh.
  prefs().setString(QStringLiteral("keepAlive"), QStringLiteral("-1"));
  page->refresh();
  EXPECT_TRUE(toggle("keepAliveAlways")->value());
  EXPECT_FALSE(toggle("keepAliveNever")->value());
  EXPECT_EQ(row("keepAliveRow")->titleText(), QStringLiteral("Set specific time to keep model loaded"));

  // Switching "always" off has to leave some value behind: 300 seconds, the same 5 minutes that a
  // missing key stands for.
  toggle("keepAliveAlways")->tap();
  EXPECT_EQ(prefs().getString(QStringLiteral("keepAlive"), QString()), QStringLiteral("300"));
  EXPECT_FALSE(toggle("keepAliveAlways")->value());
  EXPECT_EQ(row("keepAliveRow")->titleText(), QStringLiteral("Keep model loaded for 5 minutes"));

  // 90 / 60 is cut to 1 whole minute, and the title uses the plural for it too.
  prefs().setString(QStringLiteral("keepAlive"), QStringLiteral("90"));
  page->refresh();
  EXPECT_EQ(row("keepAliveRow")->titleText(), QStringLiteral("Keep model loaded for 1 minutes"));

  // A model kept for ever stays so when the dial is only opened and dismissed.
  for (const char* stored : {"0", "-1"}) {
    // Neither value is a time the dial could show, so a dial that stored its starting position
    // would overwrite it.
    prefs().setString(QStringLiteral("keepAlive"), QString::fromLatin1(stored));
    KeepAliveDial* dial = page->openKeepAliveDial();
    // Events queued by the opening run now, so a late write would be caught by the check below.
    QApplication::processEvents();
    EXPECT_EQ(prefs().getString(QStringLiteral("keepAlive"), QString()), QString::fromLatin1(stored));
    dial->reject();
    QApplication::processEvents();
    EXPECT_EQ(prefs().getString(QStringLiteral("keepAlive"), QString()), QString::fromLatin1(stored));
  }
  // A turn of the dial stores its whole minutes as seconds, and the row follows.
  KeepAliveDial* dial = page->openKeepAliveDial();
  // setValue signals the change at once, so no wait is needed: 12 x 60 = 720.
  dial->dial()->setValue(12);
  EXPECT_EQ(prefs().getString(QStringLiteral("keepAlive"), QString()), QStringLiteral("720"));
  EXPECT_EQ(row("keepAliveRow")->titleText(), QStringLiteral("Keep model loaded for 12 minutes"));
  EXPECT_FALSE(toggle("keepAliveNever")->value());
  dial->reject();
}

// A page just opened shows the stored keep-alive in its three rows, before anything changes.
TEST_F(InterfacePageTest, AnOpenedPageShowsTheStoredKeepAliveAtOnce) {
  const struct {
    const char* stored;  // nullptr: no key
    bool always, never;
    const char* title;
  } cases[] = {{nullptr, false, false, "Keep model loaded for 5 minutes"},
               {"-1", true, false, "Set specific time to keep model loaded"},
               {"0", false, true, "Set specific time to keep model loaded"},
               {"90", false, false, "Keep model loaded for 1 minutes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    if (c.stored)
      prefs().setString(QStringLiteral("keepAlive"), QString::fromLatin1(c.stored));
    else
      prefs().remove(QStringLiteral("keepAlive"));
    // Built after the preference is set and never refreshed, so the constructor itself has to read
    // the value. The lookups below go to this page, not to the fixture's.
    ScreenSettingsInterface opened;
    EXPECT_EQ(opened.findChild<kit::SettingsToggle*>(QStringLiteral("keepAliveAlways"))->value(), c.always);
    EXPECT_EQ(opened.findChild<kit::SettingsToggle*>(QStringLiteral("keepAliveNever"))->value(), c.never);
    EXPECT_EQ(opened.findChild<kit::SettingsButton*>(QStringLiteral("keepAliveRow"))->titleText(),
              QString::fromLatin1(c.title));
  }
}

TEST_F(InterfacePageTest, TheTextSizeSegmentsStoreTheirScaleAndAnOddStoredScaleSelectsNone) {
  // Segments are numbered 0 to 4 by object name: 0 stores 0.85, 1 stands for 1.0 and 4 stores 1.5.
  auto segment = [this](int i) { return page->findChild<QPushButton*>(QStringLiteral("fontScale%1").arg(i)); };
  EXPECT_TRUE(segment(1)->isChecked());  // absent reads 1.0
  segment(4)->click();
  EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("fontScale"), 0), 1.5);
  ASSERT_FALSE(host.bars.isEmpty());
  EXPECT_EQ(host.bars.last(), QStringLiteral("Font size set to Huge"));
  EXPECT_TRUE(segment(4)->isChecked());
  EXPECT_FALSE(segment(1)->isChecked());
  segment(0)->click();
  EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("fontScale"), 0), 0.85);
  EXPECT_EQ(host.bars.last(), QStringLiteral("Font size set to Small"));

  // 1.2 belongs to no segment. Segment 0 is checked at this point, so the refresh must clear the
  // old choice and must not settle for the nearest size.
  prefs().setDouble(QStringLiteral("fontScale"), 1.2);
  page->refresh();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(segment(i)->isChecked()) << i;
}

TEST_F(InterfacePageTest, TheMultiplierSliderStoresHalvesAndTheExampleFollows) {
  // The slider counts in halves, since its steps are whole numbers: position 2 is a multiplier of
  // 1.0 and position 6 is 3.0.
  auto* slider = page->findChild<QSlider*>(QStringLiteral("timeoutMultiplier"));
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->value(), 2);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("timeoutMultiplierLabel"))->text(), QStringLiteral("1"));
  slider->setValue(6);
  EXPECT_DOUBLE_EQ(prefs().getDouble(QStringLiteral("timeoutMultiplier"), 0), 3.0);
  // Deferred deletions are delivered by hand here; until then the lookup by name could still find
  // the old label.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the row it replaced
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("timeoutMultiplierLabel"))->text(), QStringLiteral("3"));
  auto* example = row("timeoutExample");
  ASSERT_NE(example, nullptr);
  EXPECT_TRUE(example->shownDescription().contains(QStringLiteral("90s (1m 30s)")))
      << example->shownDescription().toStdString();
}

TEST_F(InterfacePageTest, TheLanguageSheetStoresTheChoiceAndTheOpenPageTakesTheNewLanguage) {
  // Takes the place of the app root's rebuild: it works out the locale from the stored key, with
  // en-US as the system's language, applies it and tells the open windows. Qt passes a
  // LanguageChange event on from a window to its child widgets, which is how the page inside the
  // host hears of it.
  session().appRootRebuild = []() {
    Localization::instance().apply(resolveAppLocale(appLocaleOverride(session().sharedPrefs), {"en-US"}));
    QEvent change(QEvent::LanguageChange);
    for (QWidget* w : QApplication::topLevelWidgets()) QApplication::sendEvent(w, &change);
  };
  const QString english = page->findChild<QLabel*>(QStringLiteral("title"))->text();
  LanguageSheet* sheet = page->openLanguageSheet();
  // A sheet may be deleted once a choice is made. The guarded pointer turns null in that case, so
  // the later check accepts a sheet that is gone as well as one that is hidden.
  QPointer<LanguageSheet> watch(sheet);
  // Every language by its own name, and "System default" on top.
  EXPECT_NE(sheet->findChild<kit::SettingsButton*>(QStringLiteral("language-system")), nullptr);
  auto* korean = sheet->findChild<kit::SettingsButton*>(QStringLiteral("language-ko"));
  ASSERT_NE(korean, nullptr);
  EXPECT_EQ(korean->titleText(), QStringLiteral("한국어"));
  korean->tap();
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(prefs().getString(QStringLiteral("app_locale"), QString()), QStringLiteral("ko"));
  EXPECT_TRUE(!watch || !watch->isVisible());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("title"))->text(),
            AppLocalizations::current().settingsTitleInterface());
  EXPECT_NE(page->findChild<QLabel*>(QStringLiteral("title"))->text(), english);
  auto* languageRow = row("appLanguageRow");
  ASSERT_NE(languageRow, nullptr);
  EXPECT_TRUE(languageRow->shownDescription().contains(QStringLiteral("한국어")));

  // Arabic turns the app right to left; "System default" removes the key and turns it back.
  page->openLanguageSheet()->choose(QStringLiteral("ar"));
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  // An empty code stands for "System default". With the key gone, the rebuild above falls back to
  // en-US, hence left to right and the English title.
  page->openLanguageSheet()->choose(QString());
  EXPECT_FALSE(prefs().getString(QStringLiteral("app_locale")).has_value());
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  QApplication::processEvents();
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("title"))->text(), english);
}

// The sheet ticks the language the app shows: a stored value that names no catalogue is the
// system's, as the app root reads it.
TEST_F(InterfacePageTest, TheLanguageSheetTicksTheLanguageTheAppShows) {
  // A code has to match exactly: "KO" fails on its case, and "pt_BR" and the empty text name
  // nothing either. Each of these expects the empty code, which is the "System default" row.
  const struct {
    const char* stored;  // nullptr: no key
    const char* ticked;
  } cases[] = {{nullptr, ""}, {"ko", "ko"}, {"klingon", ""}, {"KO", ""}, {"", ""}, {"pt_BR", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    if (c.stored)
      prefs().setString(QStringLiteral("app_locale"), QString::fromUtf8(c.stored));
    else
      prefs().remove(QStringLiteral("app_locale"));
    const auto shown = appLocaleOverride(&prefs());
    // An empty `ticked` begins with the terminating zero, so this expects an override exactly in
    // the cases that tick a language.
    EXPECT_EQ(shown.has_value(), *c.ticked != 0);
    // Built after the key is stored, and destroyed at the end of each pass, before the page that
    // is its parent.
    LanguageSheet sheet(page);
    EXPECT_EQ(sheet.tickedCode(), QString::fromUtf8(c.ticked));
  }
}

// Unset, the chat list asks before a delete: the Interface row says so, as the Behaviour row
// does, and its first tap turns the question off.
TEST_F(InterfacePageTest, TheDeletionQuestionRowShowsWhatTheChatListDoesWhenUnset) {
  // The test is about the unset state; a stored value would make both rows agree without showing
  // how they read a missing key.
  ASSERT_FALSE(prefs().containsKey(QStringLiteral("askBeforeDeletion")));
  ScreenSettingsBehavior behaviour;
  auto* behaviourRow = behaviour.findChild<kit::SettingsToggle*>(QStringLiteral("askBeforeDeletion"));
  ASSERT_NE(behaviourRow, nullptr);
  // This local hides the fixture's row() helper for the rest of the test.
  auto* row = toggle("askBeforeDeletion");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(behaviourRow->value());
  EXPECT_EQ(row->value(), behaviourRow->value());
  // A row that took the missing key for "off" would store true on this tap, the opposite of what
  // was asked for.
  row->tap();
  EXPECT_EQ(prefs().getBool(QStringLiteral("askBeforeDeletion")), std::optional<bool>(false));
}

TEST_F(InterfacePageTest, TheCodeBlockFixIsStoredOnlyWhileOn) {
  // The tap returns while the sheet is open, so the sheet can be looked up on the next line.
  row("temporaryFixesRow")->tap();
  auto* sheet = page->findChild<QDialog*>(QStringLiteral("temporaryFixesSheet"));
  ASSERT_NE(sheet, nullptr);
  auto* fix = sheet->findChild<kit::SettingsToggle*>(QStringLiteral("fixCodeblockScroll"));
  fix->tap();
  EXPECT_TRUE(prefs().getBool(QStringLiteral("fixCodeblockScroll"), false));
  fix->tap();
  // Off is kept as a missing key, not as a stored false.
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("fixCodeblockScroll")));
  sheet->reject();
}

TEST(ThemeFonts, TheThreeThemeFamiliesAreFoundUnderTheCatalogueNames) {
  // Registration comes first, as the lookups below need the families to be known to Qt.
  registerThemeFonts();
  struct Case {
    const char* catalogueName;
    const char* family;
    // Used in the failure message alone, to tell which package or archive the font should have
    // come from.
    const char* from;
  };
  const Case cases[] = {
      {"JetBrainsMono", "JetBrains Mono", "fonts-jetbrains-mono"},
      {"HankenGrotesk", "Hanken Grotesk", "the @expo-google-fonts/hanken-grotesk tarball"},
      {"SourceSerif4", "Source Serif 4", "the @expo-google-fonts/source-serif-4 tarball"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalogueName);
    const auto found = resolvedThemeFamily(QString::fromLatin1(c.catalogueName));
    ASSERT_TRUE(found.has_value()) << c.from << " is not in place (scripts/bootstrap)";
    EXPECT_EQ(*found, QString::fromLatin1(c.family));
    // The catalogue name itself, as the theme and the chat's code blocks set it, reaches the font.
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(c.catalogueName))).family(), QString::fromLatin1(c.family));
  }
  // The text styles ask for 500 and 600: the editorial families carry those weights, not a faked bold.
  for (const char* family : {"Hanken Grotesk", "Source Serif 4"}) {
    // "Medium" and "SemiBold" are the style names for weights 500 and 600.
    const QStringList styles = QFontDatabase::styles(QString::fromLatin1(family));
    EXPECT_TRUE(styles.contains(QStringLiteral("Medium")) && styles.contains(QStringLiteral("SemiBold")))
        << family << ": " << styles.join(QStringLiteral(", ")).toStdString();
  }
  // An unknown name has to come back empty, not as some substitute family.
  EXPECT_FALSE(resolvedThemeFamily(QStringLiteral("NoSuchThemeFamily")).has_value());
}

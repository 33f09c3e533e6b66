/*
 * Checks that open screens, layout direction and Qt's own buttons follow a change of language in
 * the running application. A test switches language either by storing app_locale and calling the
 * session's root rebuild, or by applying a locale to Localization directly, and then reads widget
 * texts. Expected texts come mostly from lookupAppLocalizations for the same code, with a few
 * written out so that an English fallback cannot pass unseen.
 */
#include "common/temp_home.h"

#include "accounts/ui/screen_auth.h"
#include "chat_session/session_state.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/main_app_startup.h"
#include "shell/themes/theme_catalogue.h"
#include "startup/auth_gate.h"
#include "usage/ui/screen_analytics.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

struct LanguageTest : ::testing::Test {
  // Being a member, it is built before SetUp uses the preferences and destroyed after TearDown.
  corvelle::test::TempHome home;
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
  }
  void TearDown() override {
    // Localization is one instance for the whole process, so a language left applied would carry
    // over into the next test.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    resetSessionForTesting();
  }
  static Preferences& prefs() { return Preferences::instance(); }
};

// Gives null when no descendant of type T has that object name.
template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

TEST_F(LanguageTest, ChangingAppLocaleAndRebuildingTheRootReTextsOpenScreens) {
  prefs().setString(QStringLiteral("app_locale"), QStringLiteral("en"));
  AuthGate root;
  root.show();
  ScreenAuth screen;  // a second open window, as a screen dialog would be
  screen.show();
  auto* subtitle = child<QLabel>(&screen, "authSubtitle");
  auto* main = child<QPushButton>(&screen, "authMainButton");
  auto* email = child<QLineEdit>(&screen, "authEmail");
  ASSERT_TRUE(subtitle && main && email);
  EXPECT_EQ(subtitle->text(), QStringLiteral("Sign in to continue"));
  EXPECT_EQ(email->placeholderText(), QStringLiteral("Email"));

  // The screen's widgets fetched above are read again on each pass, so their texts must change in
  // place. English comes last to prove the way back from Arabic.
  for (const char* code : {"de", "ja", "ar", "en"}) {
    SCOPED_TRACE(code);
    prefs().setString(QStringLiteral("app_locale"), QString::fromLatin1(code));
    session().appRootRebuild();
    const auto expected = lookupAppLocalizations(QLocale(QString::fromLatin1(code)));
    EXPECT_EQ(AppLocalizations::current().localeName(), QString::fromLatin1(code));
    EXPECT_EQ(subtitle->text(), expected->authSignInSubtitle());
    EXPECT_EQ(main->text(), expected->authSignIn());
    EXPECT_EQ(email->placeholderText(), expected->authEmail());
    EXPECT_EQ(child<QPushButton>(&screen, "authSwitchMode")->text(), expected->authSignUp());
    EXPECT_EQ(child<QLabel>(&root, "appTitle")->text(), expected->appTitle());
    // Five characters are too few here. The message is made at the call and belongs to no widget,
    // so this covers texts looked up on demand.
    EXPECT_EQ(ScreenAuth::validatePassword(QStringLiteral("12345"), false), expected->authPasswordTooShort());
  }

  // The close tooltip is Qt's own word for closing, in Qt's German translation.
  prefs().setString(QStringLiteral("app_locale"), QStringLiteral("de"));
  session().appRootRebuild();
  EXPECT_EQ(child<QToolButton>(&screen, "authClose")->toolTip(), QStringLiteral("Schlie\u00dfen"));

  // The system-default entry removes the preference: the system's language again.
  prefs().remove(QStringLiteral("app_locale"));
  session().appRootRebuild();
  // Computed from the machine's own languages with no override, so the test does not depend on
  // where it runs.
  const QLocale system = resolveAppLocale(std::nullopt, systemPreferredLocales());
  EXPECT_EQ(subtitle->text(), lookupAppLocalizations(system)->authSignInSubtitle());
}

TEST_F(LanguageTest, ArabicPersianAndUrduLayTheInterfaceOutFromRightToLeft) {
  // Created before any switch and given no direction of its own, so it has to follow the
  // application's. The cases alternate between the two directions, so every pass after the first
  // must flip it.
  QWidget view;
  const struct {
    const char* code;
    Qt::LayoutDirection direction;
  } cases[] = {{"ar", Qt::RightToLeft}, {"de", Qt::LeftToRight}, {"fa", Qt::RightToLeft},
               {"zh", Qt::LeftToRight}, {"ur", Qt::RightToLeft}, {"en", Qt::LeftToRight}};
  for (const auto& c : cases) {
    Localization::instance().apply(QLocale(QString::fromLatin1(c.code)));
    EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction) << c.code;
    EXPECT_EQ(view.layoutDirection(), c.direction) << c.code;
  }
}

// The screens' own texts follow the language too: a page, the settings sections, the crash
// dialog and the theme names, with a German text written out to show it is not English.
TEST_F(LanguageTest, ScreensTextsComeFromTheLanguagesCatalogue) {
  for (const char* code : {"de", "ja", "ar"}) {
    SCOPED_TRACE(code);
    Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    const auto expected = lookupAppLocalizations(QLocale(QString::fromLatin1(code)));
    ScreenAnalytics usage;
    EXPECT_EQ(child<QLabel>(&usage, "usageTitle")->text(), expected->usageTitle());
    const auto sections = desktopSettingsSections();
    // The positions are part of the check: a section inserted before these two means new indexes
    // here.
    EXPECT_EQ(sections[0].title, expected->settingsTitleInterface());
    EXPECT_EQ(sections[4].title, expected->settingsSectionCloudAi());
    const auto crash = crashDialogTexts({QStringLiteral("m"), CrashPhase::load, std::nullopt});
    EXPECT_EQ(crash.title, expected->shellCrashLoadTitle());
    EXPECT_TRUE(crash.text.contains(QStringLiteral("m"))) << crash.text.toStdString();
    EXPECT_EQ(PremiumThemes::getThemeById(QStringLiteral("ocean_blue")).name(), expected->themeOceanBlue());
  }
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  ScreenAnalytics usage;
  EXPECT_EQ(child<QLabel>(&usage, "usageTitle")->text(), QStringLiteral("Nutzungsstatistik"));
  EXPECT_EQ(desktopSettingsSections()[4].title, QStringLiteral("Cloud-KI"));
}

TEST_F(LanguageTest, QtsOwnDialogButtonsSpeakTheAppsLanguage) {
  const struct {
    const char* locale;
    const char16_t* cancel;
  } cases[] = {
      {"de", u"Abbrechen"}, {"pt_PT", u"Cancelar"}, {"zh_TW", u"\u53d6\u6d88"}, {"fr", u"Annuler"}, {"en", u"Cancel"}};
  for (const auto& c : cases) {
    Localization::instance().apply(QLocale(QString::fromLatin1(c.locale)));
    // Built anew for each locale, so its button gets its text after the translation is in place.
    // The box further down is kept across changes instead.
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf16(c.cancel)) << c.locale;
  }
  // Where Qt has no translation of its own, its buttons take the catalogue's words, and follow
  // a change of language on a box already shown.
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close |
                       QDialogButtonBox::Yes);
  for (const char* code : {"bn", "hi", "id", "ur", "vi"}) {
    SCOPED_TRACE(code);
    Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    // Lets pending language change events reach the box before its button texts are read.
    QApplication::processEvents();
    const auto expected = lookupAppLocalizations(QLocale(QString::fromLatin1(code)));
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), expected->toolsPageCancel());
    EXPECT_EQ(box.button(QDialogButtonBox::Close)->text(), expected->shellClose());
    EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text(), expected->toolsPageYes());
    EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text(), expected->localModelsOk());
    // Without these two checks, a catalogue that still held the English words would satisfy the
    // comparisons above.
    EXPECT_NE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    EXPECT_NE(box.button(QDialogButtonBox::Ok)->text(), QStringLiteral("OK"));
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::processEvents();
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text(), QStringLiteral("OK"));
}

}  // namespace

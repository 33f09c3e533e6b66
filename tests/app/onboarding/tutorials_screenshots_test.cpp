// The what's-new dialog with this build's notes and the presets tip's snack bar in the app's
// root, in light, dark and Arabic; written only when CORVELLE_SCREENSHOT_DIR names a folder.
// What each shows is checked either way.

#include "chat_session/session_state.h"
#include "onboarding/coachmark_manager.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/coachmark_triggers.h"
#include "onboarding/ui/whats_new_dialog.h"
#include "onboarding/whats_new_manager.h"

#include "chat_store/chat_store_testing.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"
#include "startup/auth_gate.h"

#include "common/temp_home.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

// The wait runs the event loop for 200 ms so that pending layout and painting are done before the
// grab. It happens without a folder too, so both kinds of run go through the same steps.
void shoot(QWidget* w, const QString& name) {
  QTest::qWait(200);
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (!dir.isEmpty()) w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

struct Look {
  const char* name;
  const char* brightness;
  const char* locale;
};
// Arabic comes in the light theme only; what it adds to the other two is the mirrored layout. The
// names also become the ends of the picture files' names.
const Look kLooks[] = {{"light", "light", "en_US"}, {"dark", "dark", "en_US"}, {"arabic", "light", "ar"}};

// The brightness is stored before AppTheme::apply, which takes no argument and so can't be told
// the look directly. The language preference keeps two letters, "en_US" becoming "en", while
// Localization gets the full locale.
void applyLook(const Look& look) {
  Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
  // The app's root resolves the language again from this preference.
  Preferences::instance().setString(QStringLiteral("app_locale"), QString::fromLatin1(look.locale).left(2));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
}

struct TutorialScreens : ::testing::Test {
  test::TempHome home;
  void SetUp() override {
    // Earlier tests' homes are gone, and so is the store the session points at.
    resetSessionForTesting();
    resetChatStoresForTesting();
    TutorialManager::resetForTesting();
    WhatsNewManager::resetForTesting();
  }
  // Language, direction and theme belong to the whole process, so the last look, Arabic, would
  // leak into later tests. The preferences are removed before AppTheme::apply so that it no longer
  // finds this test's brightness.
  void TearDown() override {
    resetSessionForTesting();
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    Preferences::instance().remove(QStringLiteral("brightness"));
    Preferences::instance().remove(QStringLiteral("app_locale"));
    AppTheme::apply();
    // An empty value takes back the version that the dialog test sets.
    WhatsNewManager::setCurrentVersionForTesting(std::nullopt);
    WhatsNewManager::resetForTesting();
    TutorialManager::resetForTesting();
    resetChatStoresForTesting();
  }
};

TEST_F(TutorialScreens, WhatsNewDialogInEachLook) {
  WhatsNewManager::setCurrentVersionForTesting(QStringLiteral(CORVELLE_PROJECT_VERSION));
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    applyLook(look);
    // A fresh manager for each look, made after applyLook, so the notes are fetched under the
    // language now in force.
    WhatsNewManager::resetForTesting();
    WhatsNewManager::instance().initialize(&Preferences::instance());
    const QList<NewFeature> notes = WhatsNewManager::instance().getNewFeatures();
    ASSERT_GE(notes.size(), 4);
    QWidget window;
    window.resize(1100, 760);
    window.show();
    // Declared after its parent window, so it is destroyed first. In the other order the window
    // would try to delete a child that lives on the stack.
    WhatsNewDialog dialog(QStringLiteral(CORVELLE_PROJECT_VERSION), notes, &window);
    dialog.show();
    // Lets the layout settle; the widths compared below mean nothing before that.
    QApplication::processEvents();
    EXPECT_EQ(dialog.layoutDirection(),
              QString::fromLatin1(look.name) == QLatin1String("arabic") ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("whatsNewTitle"))->text(),
              AppLocalizations::current().onboardingTutorialsWhatsNewTitle());
    // Every note fits the width: nothing scrolls sideways.
    auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("whatsNewNotes"));
    // The content may be taller than the viewport but not wider, or it would be cut or need a
    // sideways bar.
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
    shoot(&dialog, QStringLiteral("whats_new_") + QLatin1String(look.name));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST_F(TutorialScreens, PresetsTipSnackBarInEachLook) {
  // Both flags are stored before the first gate is built, so each gate in the loop starts with the
  // welcome marked as done.
  Preferences::instance().setBool(QStringLiteral("welcomeSlidesShown"), true);
  Preferences::instance().setBool(QStringLiteral("welcomeFinished"), true);
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    applyLook(look);
    // Built anew for each look, after applyLook, so nothing is carried over from the look before.
    AuthGate gate;
    gate.resize(1200, 800);
    gate.show();
    // The gate loads through the event loop; the main screen is used only once the load has
    // reported.
    ASSERT_TRUE(test::waitUntil([&] { return gate.loadReport().has_value(); }));
    const auto tip = CoachmarkManager::instance().getCoachmarkData(QStringLiteral("cm_presets"));
    ASSERT_TRUE(tip.has_value());
    ASSERT_TRUE(showCoachmarkSnackBar(gate.mainScreen(), *tip));
    auto* bar = gate.findChild<QWidget*>(QStringLiteral("snackBar"));
    // Stops the test here, as the lines below go through this pointer.
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("snackBarTitle"))->text(), tip->title);
    EXPECT_EQ(bar->findChild<QPushButton*>(QStringLiteral("snackBarAction"))->text(),
              AppLocalizations::current().onboardingTutorialsTipGotIt());
    // Inside the window, 16 px above its bottom edge.
    EXPECT_TRUE(gate.rect().contains(bar->geometry()));
    // QRect::bottom() is top + height - 1, hence the extra 1: in a gate 800 high the bar's
    // bottom() is 783, and 800 - 783 - 1 = 16.
    EXPECT_EQ(gate.height() - bar->geometry().bottom() - 1, 16);
    EXPECT_EQ(gate.layoutDirection(),
              QLatin1String(look.name) == QLatin1String("arabic") ? Qt::RightToLeft : Qt::LeftToRight);
    shoot(&gate, QStringLiteral("presets_tip_") + QLatin1String(look.name));
  }
}

}  // namespace
}  // namespace corvelle::app

/*
 * Builds the sign-in screen, usage dashboard, crisis banner and delete-account flow as live
 * widgets, works them through children looked up by object name, and checks both the widgets and
 * what reached a scripted sign-in backend. The fixture gives each test a temporary home, a reset
 * session and that backend, then takes the backend out again. Work that finishes later, such as a
 * sign-in or a dialog opening, is polled with a time limit. Renaming a widget's object name breaks
 * these lookups even when the screen looks the same.
 */
#include "common/temp_home.h"
#include "scripted_auth.h"
#include "screen_sign_in.h"
#include "screen_usage_dashboard.h"
#include "session_state.h"
#include "widgets/crisis_resource_banner.h"
#include "widgets/delete_account_dialog.h"
#include "worker/usage_stats.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::waitUntil;

namespace {

struct ScreensTest : ::testing::Test {
  corvelle::test::TempHome home;
  ScriptedAuth auth;
  // The shared preferences are set after the session reset, so the reset cannot undo them. The
  // temporary home, a member, already exists by now.
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
    AuthService::instance().setBackendForTesting(&auth);
  }
  // The backend is detached while `auth` still lives: the service is a singleton and would
  // otherwise keep a pointer to a destroyed member.
  void TearDown() override {
    AuthService::instance().setBackendForTesting(nullptr);
    resetSessionForTesting();
  }
};

// Searches all descendants, not just direct children, and returns null when no child has that type
// and name.
template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// Polls for up to 3 seconds and returns null if no visible dialog of that name turns up, so
// callers assert on the result. The loop does not stop at a match: with two such dialogs open, the
// later one in Qt's list is returned.
QDialog* openDialog(const char* name) {
  QDialog* found = nullptr;
  waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (d && d->isVisible() && d->objectName() == QLatin1String(name)) found = d;
    }
    return found != nullptr;
  }, 3000);
  return found;
}

}  // namespace

TEST_F(ScreensTest, SignInFormChecksAndGuestMode) {
  ScreenAuth screen;
  screen.show();
  auto* email = child<QLineEdit>(&screen, "authEmail");
  auto* password = child<QLineEdit>(&screen, "authPassword");
  auto* main = child<QPushButton>(&screen, "authMainButton");

  // Create-account mode: a 5-character password is refused before anything is sent.
  child<QPushButton>(&screen, "authSwitchMode")->click();
  EXPECT_EQ(main->text(), QStringLiteral("Create Account"));
  email->setText(QStringLiteral("  a@b.c "));
  password->setText(QStringLiteral("12345"));
  main->click();
  EXPECT_EQ(child<QLabel>(&screen, "authPasswordError")->text(), QStringLiteral("Password must be at least 6 characters"));
  EXPECT_EQ(auth.emailSignIns, 0);

  // Sign-in mode: the same password is sent, with the trimmed address; fields stayed.
  child<QPushButton>(&screen, "authSwitchMode")->click();
  main->click();
  // The backend counts the call before the form has settled, so the end of loading is awaited as
  // well.
  ASSERT_TRUE(waitUntil([&] { return auth.emailSignIns == 1 && !screen.isLoading(); }));
  EXPECT_EQ(auth.lastEmail, QStringLiteral("a@b.c"));
  EXPECT_EQ(auth.lastPassword, QStringLiteral("12345"));

  // The form's check only wants an at sign; trimming happens when the address is sent.
  EXPECT_EQ(ScreenAuth::validateEmail(QStringLiteral("   ")), QStringLiteral("Please enter a valid email"));
  // An empty result means no error.
  EXPECT_EQ(ScreenAuth::validateEmail(QStringLiteral(" @ ")), QString());

  // As the app's first screen it offers guest mode, which sets the flag.
  auto* guest = child<QPushButton>(&screen, "authGuest");
  ASSERT_TRUE(guest->isVisible());
  EXPECT_FALSE(child<QToolButton>(&screen, "authClose")->isVisible());
  guest->click();
  EXPECT_EQ(Preferences::instance().getBool(QStringLiteral("guest_mode_enabled")), true);
}

TEST_F(ScreensTest, UsageDashboardStates) {
  {
    // The scope closes this screen before any data is stored; the second screen is then built with
    // the data in place.
    ScreenAnalytics empty;
    empty.show();
    EXPECT_TRUE(child<QWidget>(&empty, "usageEmptyState")->isVisible());
  }
  // Only points older than a week: the totals show, and a longer period can still be chosen.
  AnalyticsDataPoint old{QDateTime::currentDateTime().addDays(-10), QStringLiteral("qwen"), 10, 10, 10};
  // Ten days back lies outside the last 7 days and inside the last 30, so the daily view is empty
  // at first and gets its chart after the switch to 30.
  Preferences::instance().setStringList(QStringLiteral("usage_analytics"), {QString::fromStdString(old.toJson().dump())});

  ScreenAnalytics screen;
  screen.show();
  ASSERT_NE(child<QWidget>(&screen, "usageDailyEmpty"), nullptr);
  auto* thirty = child<QPushButton>(&screen, "usagePeriod30");
  ASSERT_NE(thirty, nullptr);
  thirty->click();
  EXPECT_EQ(screen.period(), 30);
  ASSERT_TRUE(waitUntil([&] { return child<QWidget>(&screen, "usageDailyChart") != nullptr; }));
  EXPECT_NE(child<QWidget>(&screen, "usageCostCard"), nullptr);
  EXPECT_NE(child<QWidget>(&screen, "usageModelCard"), nullptr);

  struct Case {
    qint64 n;
    const char* text;
  } numbers[] = {{999, "999"}, {1500, "1.5K"}, {999999, "1000.0K"}, {1000000, "1.0M"}};
  // The unit is picked before rounding: 999999 is below a million, so it is divided by 1000 and
  // 999.999 is shown as 1000.0K.
  for (const auto& c : numbers) EXPECT_EQ(ScreenAnalytics::_formatNumber(c.n), QString::fromLatin1(c.text));
  EXPECT_EQ(ScreenAnalytics::axisMaximum(1), 2);
  EXPECT_EQ(ScreenAnalytics::axisMaximum(5), 6);
}

TEST_F(ScreensTest, CrisisBannerDismisses) {
  int dismissed = 0;
  CrisisResourceBanner banner([&] { ++dismissed; });
  EXPECT_EQ(child<QLabel>(&banner, "crisisTitle")->text(), QStringLiteral("Support is available"));
  child<QToolButton>(&banner, "crisisDismiss")->click();
  EXPECT_EQ(dismissed, 1);
}

TEST_F(ScreensTest, DeleteAccountAsksForThePasswordUntilCancelled) {
  QWidget host;
  host.show();
  // The account lists "password" as its provider, which is what the flow can ask for again.
  auth.user = AuthUser{QStringLiteral("u"), QStringLiteral("a@b.c"), {}, {}, {QStringLiteral("password")}};
  auth.deleteErrors = {QStringLiteral("requires-recent-login"), QStringLiteral("requires-recent-login"),
                       QStringLiteral("requires-recent-login")};
  auth.reauthError = QStringLiteral("wrong-password");
  // `deleted` starts as true, so the false at the end must have been written by the flow.
  bool done = false, deleted = true;
  // Everything comes in as a parameter, because parameters are copied into the coroutine's frame
  // while captures would stay in the lambda object.
  auto flow = [](QWidget* h, bool* out, bool* finished) -> QCoro::Task<> {
    auto t = showDeleteAccountFlow(h);
    *out = co_await std::move(t);
    *finished = true;
  };
  auto running = flow(&host, &deleted, &done);

  QDialog* confirm = openDialog("confirmationDialog");
  ASSERT_NE(confirm, nullptr);
  confirm->findChild<QPushButton*>(QStringLiteral("confirmationConfirm"))->click();

  QDialog* prompt = openDialog("passwordPrompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->findChild<QLabel*>(QStringLiteral("passwordError")), nullptr);
  prompt->findChild<QLineEdit*>(QStringLiteral("passwordField"))->setText(QStringLiteral("wrong"));
  prompt->findChild<QPushButton*>(QStringLiteral("passwordDelete"))->click();

  ASSERT_TRUE(waitUntil([&] { return auth.reauths == 1; }));
  QDialog* again = nullptr;
  // The old prompt may still be visible, so a different dialog that also carries an error label is
  // required.
  ASSERT_TRUE(waitUntil([&] {
    again = openDialog("passwordPrompt");
    return again && again != prompt && again->findChild<QLabel*>(QStringLiteral("passwordError"));
  }));
  EXPECT_EQ(again->findChild<QLabel*>(QStringLiteral("passwordError"))->text(),
            QStringLiteral("Incorrect password. Please try again."));
  EXPECT_TRUE(again->findChild<QLineEdit*>(QStringLiteral("passwordField"))->text().isEmpty());
  again->findChild<QPushButton*>(QStringLiteral("passwordCancel"))->click();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(deleted);
}

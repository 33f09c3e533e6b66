/*
 * Drives the sign-in screen and the account deletion dialogs as a user would, finding widgets by
 * object name and clicking them, while a scripted back end supplies the answers. The work behind a
 * click is asynchronous, so the tests wait for a counter, a dialog or a flag before they check
 * results. Session and preferences are shared by the process, so the fixture sets them up before a
 * test and resets the session after it.
 */
#include "accounts/ui/delete_account_dialog.h"
#include "accounts/ui/screen_auth.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "scripted_auth.h"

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

// Installs the scripted back end for the length of one test. The service is given a plain pointer
// to a member, so TearDown takes it away before the fixture is destroyed.
struct ScreensTest : ::testing::Test {
  corvelle::test::TempHome home;
  ScriptedAuth auth;
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
    AuthService::instance().setBackendForTesting(&auth);
  }
  void TearDown() override {
    AuthService::instance().setBackendForTesting(nullptr);
    resetSessionForTesting();
  }
};

template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// Waits for a visible top-level dialog with this object name. The result is null when none appears
// within the limit, so callers check it before use.
QDialog* openDialog(const char* name) {
  QDialog* found = nullptr;
  waitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* d = qobject_cast<QDialog*>(w);
          if (d && d->isVisible() && d->objectName() == QLatin1String(name)) found = d;
        }
        return found != nullptr;
      },
      3000);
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
  EXPECT_EQ(child<QLabel>(&screen, "authPasswordError")->text(),
            QStringLiteral("Password must be at least 6 characters"));
  EXPECT_EQ(auth.emailSignIns, 0);

  // Sign-in mode: the same password is sent, with the trimmed address; fields stayed.
  child<QPushButton>(&screen, "authSwitchMode")->click();
  // The six-character rule belongs to creating an account, so the same five characters go through
  // here.
  main->click();
  // The counter rises as soon as the back end is called, so the wait also covers the end of
  // loading.
  ASSERT_TRUE(waitUntil([&] { return auth.emailSignIns == 1 && !screen.isLoading(); }));
  EXPECT_EQ(auth.lastEmail, QStringLiteral("a@b.c"));
  EXPECT_EQ(auth.lastPassword, QStringLiteral("12345"));

  // The form's check only wants an at sign; trimming happens when the address is sent.
  EXPECT_EQ(ScreenAuth::validateEmail(QStringLiteral("   ")), QStringLiteral("Please enter a valid email"));
  // An empty string means no error. The spaces alone above fail because they hold no at sign,
  // while this text has one.
  EXPECT_EQ(ScreenAuth::validateEmail(QStringLiteral(" @ ")), QString());

  // As the app's first screen it offers guest mode, which sets the flag.
  auto* guest = child<QPushButton>(&screen, "authGuest");
  ASSERT_TRUE(guest->isVisible());
  // The close button and guest mode are alternatives here: a first screen has nothing to close
  // back to.
  EXPECT_FALSE(child<QToolButton>(&screen, "authClose")->isVisible());
  guest->click();
  EXPECT_EQ(Preferences::instance().getBool(QStringLiteral("guest_mode_enabled")), true);
}

TEST_F(ScreensTest, DeleteAccountAsksForThePasswordUntilCancelled) {
  QWidget host;
  host.show();
  auth.user = AuthUser{QStringLiteral("u"), QStringLiteral("a@b.c"), {}, {}, {QStringLiteral("password")}};
  // Each deletion attempt at the back end uses up one code, so the first three attempts are
  // refused as needing a recent login.
  auth.deleteErrors = {QStringLiteral("requires-recent-login"), QStringLiteral("requires-recent-login"),
                       QStringLiteral("requires-recent-login")};
  auth.reauthError = QStringLiteral("wrong-password");
  // Starts as true, so the last check passes only if the flow itself wrote false.
  bool done = false, deleted = true;
  // The pointers are parameters, not captures, because a coroutine copies its parameters into its
  // frame, while captures stay in the lambda object.
  auto flow = [](QWidget* h, bool* out, bool* finished) -> QCoro::Task<> {
    auto t = showDeleteAccountFlow(h);
    *out = co_await std::move(t);
    *finished = true;
  };
  // The task is kept in a variable while the test works the dialogs that the flow is waiting on.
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
  // The first prompt may still be on screen when the second opens, so the wait accepts only a
  // different dialog that already carries the error label.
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

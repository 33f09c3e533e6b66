/*
 * Checks the account service, guest mode, the email preference and the review prompt without any
 * network. Coroutines are run to their end by test helpers, and the answers of the account service
 * come from a scripted back end whose fields are set before each step. Most of the objects under
 * test are shared by the process, so the tests measure from a starting value or put back what they
 * changed.
 */
#include "accounts/auth_service.h"
#include "accounts/email_preference_service.h"
#include "accounts/guest_mode_flag.h"
#include "app_services/review_manager.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "scripted_auth.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;

namespace {

// Runs one deletion to its end and returns its outcome. The result is written through a pointer
// that stays valid because runTask is finished before this function returns.
AccountDeletionResult deleteWith(std::optional<QString> password) {
  AccountDeletionResult result;
  auto run = [](std::optional<QString> pw, AccountDeletionResult* out) -> QCoro::Task<> {
    auto t = AuthService::instance().deleteAccount(pw);
    *out = co_await std::move(t);
  };
  EXPECT_TRUE(runTask(run(password, &result)));
  return result;
}

// Gives the service a scripted back end for one test and removes it before the member it points to
// is destroyed.
struct AccountTest : ::testing::Test {
  corvelle::test::TempHome home;
  ScriptedAuth auth;
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    AuthService::instance().setBackendForTesting(&auth);
  }
  void TearDown() override { AuthService::instance().setBackendForTesting(nullptr); }
};

}  // namespace

// Uses no fixture, so no scripted back end is installed and the sign-in further down meets a build
// without an account service.
TEST(AuthMessages, ErrorSentencesAndReauthMethods) {
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("wrong-password"))),
            QStringLiteral("Incorrect password. Please try again."));
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("too-many-requests"))),
            QStringLiteral("Too many attempts. Please try again later."));
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("odd"))),
            QStringLiteral("An error occurred. Please try again."));
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("odd"), QStringLiteral("Its own words"))),
            QStringLiteral("Its own words"));
  // A message that is given wins even when it is empty; the general sentence is used only when the
  // message is left out, as in the first "odd" case.
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("odd"), QString())), QString());

  // In German, and from a build without an account service.
  struct English {
    // Puts English back when the test ends, also when an exception leaves it early, since the
    // language is shared and the other tests compare English sentences.
    ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  EXPECT_EQ(AuthService::getErrorMessage(AuthError(QStringLiteral("wrong-password"))),
            QStringLiteral("Falsches Passwort. Bitte versuchen Sie es erneut."));
  try {
    corvelle::test::resultOf(AuthService::instance().signInWithEmail(QStringLiteral("a@b.c"), QStringLiteral("pw")));
    ADD_FAILURE() << "signed in without an account service";
  } catch (const AuthError& e) {
    EXPECT_EQ(AuthService::getErrorMessage(e), QStringLiteral("Konten sind in dieser Version nicht verf\u00fcgbar."));
  }

  // The password is chosen although Google is listed first, so the order of the providers does not
  // decide.
  EXPECT_EQ(reauthMethodFor({QStringLiteral("google.com"), QStringLiteral("password")}), ReauthMethod::password);
  EXPECT_EQ(reauthMethodFor({QStringLiteral("apple.com")}), ReauthMethod::apple);
  EXPECT_EQ(reauthMethodFor({QStringLiteral("github.com")}), ReauthMethod::unsupported);
  EXPECT_EQ(AccountDeletionResult{AccountDeletionOutcome::deleted}.toString(),
            QStringLiteral("AccountDeletionResult(AccountDeletionOutcome.deleted)"));
}

TEST_F(AccountTest, DeletionWithReauthentication) {
  // No one signed in.
  EXPECT_EQ(deleteWith(std::nullopt).outcome, AccountDeletionOutcome::notSignedIn);

  // A recent sign-in: deleted at once.
  auth.user = AuthUser{QStringLiteral("u"), QStringLiteral("a@b.c"), {}, {}, {QStringLiteral("password")}};
  // A successful deletion clears the scripted user, which is why the next step has to sign one in
  // again.
  EXPECT_EQ(deleteWith(std::nullopt).outcome, AccountDeletionOutcome::deleted);

  // An old sign-in: the password is asked for, a wrong one is reported, the right one deletes.
  auth.user = AuthUser{QStringLiteral("u"), QStringLiteral("a@b.c"), {}, {}, {QStringLiteral("password")}};
  // One refusal for each of the next two calls: the one without a password and the one with the
  // wrong password.
  auth.deleteErrors = {QStringLiteral("requires-recent-login"), QStringLiteral("requires-recent-login")};
  EXPECT_EQ(deleteWith(std::nullopt).outcome, AccountDeletionOutcome::passwordRequired);
  auth.reauthError = QStringLiteral("wrong-password");
  auto wrong = deleteWith(QStringLiteral("nope"));
  EXPECT_EQ(wrong.outcome, AccountDeletionOutcome::wrongPassword);
  EXPECT_EQ(wrong.message, QStringLiteral("Incorrect password. Please try again."));
  auth.reauthError.clear();
  // With a single code the first attempt is refused and, after the password is confirmed, the next
  // finds the list empty and succeeds.
  auth.deleteErrors = {QStringLiteral("requires-recent-login")};
  EXPECT_EQ(deleteWith(QStringLiteral("right")).outcome, AccountDeletionOutcome::deleted);
  // The test passes only a password, so the address in the credential has to come from the
  // signed-in user.
  EXPECT_EQ(auth.lastCredential.email, QStringLiteral("a@b.c"));

  // Google: closing the picker cancels; an unknown provider cannot be confirmed.
  auth.user = AuthUser{QStringLiteral("g"), {}, {}, {}, {QStringLiteral("google.com")}};
  auth.deleteErrors = {QStringLiteral("requires-recent-login")};
  // The script's Google tokens were never set, which plays a picker closed without a choice.
  EXPECT_EQ(deleteWith(std::nullopt).outcome, AccountDeletionOutcome::cancelled);
  EXPECT_EQ(auth.googleSignIns, 1);
  auth.user = AuthUser{QStringLiteral("x"), {}, {}, {}, {QStringLiteral("github.com")}};
  auth.deleteErrors = {QStringLiteral("requires-recent-login")};
  auto unsupported = deleteWith(std::nullopt);
  EXPECT_EQ(unsupported.outcome, AccountDeletionOutcome::failed);
  EXPECT_EQ(unsupported.message,
            QStringLiteral(
                "This account uses a sign-in method this app cannot confirm. Please contact support to delete it."));
  // Apple: a cancelled authorisation cancels.
  auth.user = AuthUser{QStringLiteral("a"), {}, {}, {}, {QStringLiteral("apple.com")}};
  auth.deleteErrors = {QStringLiteral("requires-recent-login")};
  // The scripted Apple sign-in throws a cancellation whenever it is asked, so nothing more needs
  // setting up.
  EXPECT_EQ(deleteWith(std::nullopt).outcome, AccountDeletionOutcome::cancelled);
}

TEST_F(AccountTest, GuestModeEmailPreferenceAndReview) {
  auto& prefs = Preferences::instance();
  auto& notifier = GuestModeNotifier::instance();
  // The notifier is shared by the process and may have counted before, so the checks below are
  // relative to this value.
  const int start = notifier.value();
  exitGuestMode(prefs);
  // Leaving guest mode when it is not on must not notify.
  EXPECT_EQ(notifier.value(), start);
  enterGuestMode(prefs);
  enterGuestMode(prefs);
  // Entering twice counts twice, even though the flag was already set the second time.
  EXPECT_EQ(notifier.value(), start + 2);
  exitGuestMode(prefs);
  // Leaving removes the key instead of storing false.
  EXPECT_FALSE(prefs.containsKey(QStringLiteral("guest_mode_enabled")));

  // Without cloud services the choice stays on this machine, marked for a later send.
  EmailPreferenceService email(prefs);
  EXPECT_TRUE(email.isEnabled());
  EXPECT_FALSE(email.needsSync());
  // Starts as true, so the check for false shows that the call wrote its answer.
  bool sent = true;
  auto set = [](EmailPreferenceService* s, bool* out) -> QCoro::Task<> {
    auto t = s->setPreference(false);
    *out = co_await std::move(t);
  };
  ASSERT_TRUE(runTask(set(&email, &sent)));
  EXPECT_FALSE(sent);
  EXPECT_FALSE(email.isEnabled());
  EXPECT_TRUE(email.needsSync());

  // Review: the third day, five chats, and the gate on the last two digits of the time.
  auto& review = ReviewManager::instance();
  const QDateTime first(QDate(2026, 3, 1), QTime(10, 0));
  QDateTime now = first;
  // The clock reads the local variable by reference, so changing it moves the time. It has to be
  // removed before the variable goes out of scope, as the last line does.
  review.setClock([&now] { return now; });
  EXPECT_FALSE(review.shouldPromptForReview());  // writes the first launch date
  EXPECT_EQ(prefs.getInt(QStringLiteral("review_successful_chats_count")), 0);
  for (int i = 0; i < 5; ++i) review.incrementSuccessfulChats();
  // Lands on a time whose milliseconds end in 29. Three days after a whole minute the remainder is
  // 0, so 29 is added; a remainder of 40 would give -11 and the same ending.
  now = first.addDays(3).addMSecs(29 - first.addDays(3).toMSecsSinceEpoch() % 100);
  EXPECT_TRUE(review.shouldPromptForReview());
  // The ending goes from 29 to 30, the first value that the gate refuses.
  now = now.addMSecs(1);
  EXPECT_FALSE(review.shouldPromptForReview());
  prefs.setInt(QStringLiteral("review_successful_chats_count"), 4);
  // Back to the ending 29 that passed before, so that four chats instead of five are the reason
  // for the refusal.
  now = now.addMSecs(-1);
  EXPECT_FALSE(review.shouldPromptForReview());
  review.setClock(nullptr);
}

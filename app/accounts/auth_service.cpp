/*
 * Passes sign-in, registration, password reset, sign-out and account deletion to an authentication
 * back end and keeps the analytics user id in step. Each sign-in path awaits a back-end task, then
 * runs signedIn before it returns the user; a closed picker gives an empty optional instead.
 * Failures of sign-in, reset and sign-out leave as exceptions, while deleteAccount turns an
 * AuthError into an outcome. It first tries a plain deletion, and re-authenticates and deletes
 * again only when the service asks for a recent login. The current user is not cached here but
 * read from the back end.
 */
#include "accounts/auth_service.h"

#include "cloud_services/cloud_backend.h"
#include "l10n/gen/app_localizations.h"
#include "telemetry/firebase_analytics_manager.h"

#include <exception>

namespace corvelle::app {

AuthService& AuthService::instance() {
  static AuthService service;
  return service;
}

// A test back end wins over the cloud one. The result is null while the cloud services are not
// running, so callers either check it or go through requireBackend.
AuthBackend* AuthService::backend() const {
  if (_testBackend) return _testBackend;
  auto* cloud = CloudBackend::instance();
  return cloud ? cloud->auth() : nullptr;
}

AuthBackend& AuthService::requireBackend() const {
  auto* b = backend();
  // Throwing here lets the coroutines use the reference unchecked; their callers meet a missing
  // back end as an ordinary AuthError.
  if (!b) throw AuthError(QStringLiteral("unavailable"), AppLocalizations::current().accountsUnavailable());
  return *b;
}

std::optional<AuthUser> AuthService::currentUser() const {
  auto* b = backend();
  return b ? b->currentUser() : std::nullopt;
}

void AuthService::signedIn(const AuthUser& user, const QString& method) {
  auto& analytics = FirebaseAnalyticsManager::instance();
  analytics.logSignIn(method);
  // An empty uid is passed on as no id, which clears the id instead of setting an empty one.
  analytics.setUserId(user.uid.isEmpty() ? std::nullopt : std::optional<QString>(user.uid));
}

QCoro::Task<AuthUser> AuthService::signInWithEmail(QString email, QString password) {
  auto call = requireBackend().signInWithEmail(email, password);
  AuthUser user = co_await std::move(call);
  signedIn(user, QStringLiteral("email"));
  co_return user;
}

QCoro::Task<AuthUser> AuthService::registerWithEmail(QString email, QString password) {
  auto call = requireBackend().createUserWithEmail(email, password);
  AuthUser user = co_await std::move(call);
  // Registration also leaves the person signed in, so it shares signedIn and differs only in the
  // method name that is logged.
  signedIn(user, QStringLiteral("email_register"));
  co_return user;
}

QCoro::Task<std::optional<AuthUser>> AuthService::signInWithGoogle() {
  auto& b = requireBackend();
  auto picker = b.googleSignIn();
  const auto tokens = co_await std::move(picker);
  // Closing the picker is not an error: nothing is sent to the back end, nothing is logged, and
  // the caller gets an empty optional.
  if (!tokens) co_return std::nullopt;
  AuthCredential credential{AuthCredential::Provider::Google, {}, {}, tokens->accessToken, tokens->idToken};
  auto call = b.signInWithCredential(credential);
  AuthUser user = co_await std::move(call);
  signedIn(user, QStringLiteral("google"));
  co_return user;
}

QCoro::Task<std::optional<AuthUser>> AuthService::signInWithApple() {
  auto& b = requireBackend();
  try {
    auto authorize = b.appleAuthorize(true);
    const AppleCredential apple = co_await std::move(authorize);
    // The credential has no fields of its own for Apple: the authorization code travels as
    // accessToken and the identity token as idToken. The two empty braces are email and password.
    AuthCredential credential{AuthCredential::Provider::Apple, {}, {}, apple.authorizationCode, apple.identityToken};
    auto call = b.signInWithCredential(credential);
    AuthUser user = co_await std::move(call);
    signedIn(user, QStringLiteral("apple"));
    co_return user;
  } catch (const AppleAuthorizationError& e) {
    // Cancelling ends like a closed Google picker. Other Apple failures are rethrown unchanged,
    // and an AuthError from the back end does not match this handler at all.
    if (e.cancelled()) co_return std::nullopt;
    throw;
  }
}

QCoro::Task<> AuthService::resetPassword(QString email) {
  auto call = requireBackend().sendPasswordResetEmail(email);
  co_await std::move(call);
}

QCoro::Task<> AuthService::signOut() {
  auto& analytics = FirebaseAnalyticsManager::instance();
  // Logged before the id is cleared, so the event still belongs to the person who signs out.
  analytics.logSignOut();
  analytics.setUserId(std::nullopt);
  auto& b = requireBackend();
  // Both start at once; the first failure is passed on after both ended.
  auto account = b.signOut();
  auto google = b.googleSignOut();
  std::exception_ptr failure;
  try {
    co_await std::move(account);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await std::move(google);
  } catch (...) {
    // Keeps the account's failure if there is one: when both tasks fail, the Google failure is
    // dropped.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// Cleans up after the account is gone: clears the analytics id and signs out of Google.
QCoro::Task<> AuthService::_finishDeletion() {
  FirebaseAnalyticsManager::instance().setUserId(std::nullopt);
  // A failure here, a missing back end included, is swallowed, since the deletion has already
  // succeeded and must still be reported as deleted.
  try {
    auto google = requireBackend().googleSignOut();
    co_await std::move(google);
  } catch (...) {
  }
}

QCoro::Task<AccountDeletionResult> AuthService::deleteAccount(std::optional<QString> password) {
  using O = AccountDeletionOutcome;
  auto* b = backend();
  // A snapshot taken before the first attempt; its providers and e-mail decide below how to
  // re-authenticate.
  const auto user = b ? b->currentUser() : std::nullopt;
  if (!b || !user) co_return AccountDeletionResult{O::notSignedIn, std::nullopt};

  bool needsRecentLogin = false;
  try {
    auto remove = b->deleteCurrentUser();
    co_await std::move(remove);
  } catch (const AuthError& e) {
    // Only this code leads on to re-authentication; another AuthError ends the attempt with its
    // text.
    if (e.code() != QStringLiteral("requires-recent-login"))
      co_return AccountDeletionResult{O::failed, getErrorMessage(e)};
    // The flag carries the case out of the handler, because co_await is not allowed inside a catch
    // block.
    needsRecentLogin = true;
  }
  if (!needsRecentLogin) {
    auto finish = _finishDeletion();
    co_await std::move(finish);
    co_return AccountDeletionResult{O::deleted, std::nullopt};
  }

  AuthCredential credential;
  try {
    switch (reauthMethodFor(user->providerIds)) {
      case ReauthMethod::password:
        // Tests for a missing password, not an empty one: an empty string goes to the back end and
        // is judged there. The outcome tells the caller to ask and call again, which starts over
        // with a plain deletion.
        if (!password) co_return AccountDeletionResult{O::passwordRequired, std::nullopt};
        if (!user->email || user->email->isEmpty())
          co_return AccountDeletionResult{O::failed, AppLocalizations::current().accountsNoEmail()};
        credential = AuthCredential{AuthCredential::Provider::Password, *user->email, *password, {}, {}};
        break;
      case ReauthMethod::google: {
        auto picker = b->googleSignIn();
        const auto tokens = co_await std::move(picker);
        if (!tokens) co_return AccountDeletionResult{O::cancelled, std::nullopt};
        credential = AuthCredential{AuthCredential::Provider::Google, {}, {}, tokens->accessToken, tokens->idToken};
        break;
      }
      case ReauthMethod::apple: {
        auto authorize = b->appleAuthorize(false);
        const AppleCredential apple = co_await std::move(authorize);
        credential =
            AuthCredential{AuthCredential::Provider::Apple, {}, {}, apple.authorizationCode, apple.identityToken};
        break;
      }
      case ReauthMethod::unsupported:
        co_return AccountDeletionResult{O::failed, AppLocalizations::current().accountsUnsupportedMethod()};
    }
  } catch (const AppleAuthorizationError&) {
    co_return AccountDeletionResult{O::cancelled, std::nullopt};
  } catch (...) {
    co_return AccountDeletionResult{O::failed, AppLocalizations::current().accountsIdentityNotConfirmed()};
  }

  try {
    // The order matters: the deletion was refused for want of a recent login, so the identity has
    // to be confirmed before it is tried again.
    auto reauth = b->reauthenticate(credential);
    co_await std::move(reauth);
    auto remove = b->deleteCurrentUser();
    co_await std::move(remove);
  } catch (const AuthError& e) {
    // Both codes give wrongPassword, the outcome on which showDeleteAccountFlow prompts again with
    // this text.
    if (e.code() == QStringLiteral("wrong-password") || e.code() == QStringLiteral("invalid-credential"))
      co_return AccountDeletionResult{O::wrongPassword, getErrorMessage(e)};
    co_return AccountDeletionResult{O::failed, getErrorMessage(e)};
  } catch (...) {
    co_return AccountDeletionResult{O::failed, AppLocalizations::current().accountsDeleteFailed()};
  }
  auto finish = _finishDeletion();
  co_await std::move(finish);
  co_return AccountDeletionResult{O::deleted, std::nullopt};
}

QString AuthService::getErrorMessage(const AuthError& error) {
  using Text = QString (AppLocalizations::*)() const;
  // Holds pointers to the text getters, not texts, so the table can be static while each call
  // reads the current localization.
  static const std::pair<const char*, Text> messages[] = {
      {"user-not-found", &AppLocalizations::accountsErrorUserNotFound},
      {"wrong-password", &AppLocalizations::accountsErrorWrongPassword},
      {"invalid-email", &AppLocalizations::accountsErrorInvalidEmail},
      {"user-disabled", &AppLocalizations::accountsErrorUserDisabled},
      {"email-already-in-use", &AppLocalizations::accountsErrorEmailInUse},
      {"operation-not-allowed", &AppLocalizations::accountsErrorMethodNotEnabled},
      {"weak-password", &AppLocalizations::accountsErrorWeakPassword},
      {"invalid-credential", &AppLocalizations::accountsErrorInvalidCredential},
      {"account-exists-with-different-credential", &AppLocalizations::accountsErrorOtherMethod},
      {"network-request-failed", &AppLocalizations::accountsErrorNetwork},
      {"too-many-requests", &AppLocalizations::accountsErrorTooManyAttempts},
  };
  const AppLocalizations& l = AppLocalizations::current();
  for (const auto& [code, message] : messages) {
    if (error.code() == QLatin1String(code)) return (l.*message)();
  }
  // For a code outside the table the error's own message is used, then a general text. For example
  // "unavailable" from requireBackend has no row, so its accountsUnavailable message is shown.
  return error.message().value_or(l.accountsErrorFallback());
}

}  // namespace corvelle::app

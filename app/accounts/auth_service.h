#pragma once

#include "accounts/account_deletion.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A signed-in account as the authentication service reports it.
struct AuthUser {
  QString uid;
  std::optional<QString> email;
  std::optional<QString> displayName;
  std::optional<QString> photoUrl;
  QStringList providerIds;  // "password", "google.com", "apple.com", …
};

// A failure of the authentication service: its code ("wrong-password") and message.
class AuthError : public std::runtime_error {
 public:
  AuthError(QString code, std::optional<QString> message = std::nullopt)
      : std::runtime_error(code.toStdString()), _code(std::move(code)), _message(std::move(message)) {}
  const QString& code() const { return _code; }
  const std::optional<QString>& message() const { return _message; }

 private:
  QString _code;
  std::optional<QString> _message;
};

// A failure of the platform's Apple authorisation; `cancelled` when the person cancelled.
class AppleAuthorizationError : public std::runtime_error {
 public:
  AppleAuthorizationError(bool cancelled, const std::string& what) : std::runtime_error(what), _cancelled(cancelled) {}
  bool cancelled() const { return _cancelled; }

 private:
  bool _cancelled;
};

struct AuthCredential {
  enum class Provider { Password, Google, Apple };
  Provider provider = Provider::Password;
  QString email;
  QString password;
  QString accessToken;
  QString idToken;
};

struct GoogleTokens {
  QString accessToken;
  QString idToken;
};

struct AppleCredential {
  QString authorizationCode;
  QString identityToken;
};

// The accounts back end (authentication, Google sign-in, Apple authorisation). Failures
// are AuthError or AppleAuthorizationError. authStateChanged follows the current user.
class AuthBackend : public QObject {
  Q_OBJECT
 public:
  virtual std::optional<AuthUser> currentUser() const = 0;
  virtual QCoro::Task<AuthUser> signInWithEmail(QString email, QString password) = 0;
  virtual QCoro::Task<AuthUser> createUserWithEmail(QString email, QString password) = 0;
  virtual QCoro::Task<AuthUser> signInWithCredential(AuthCredential credential) = 0;
  virtual QCoro::Task<> sendPasswordResetEmail(QString email) = 0;
  virtual QCoro::Task<> signOut() = 0;
  virtual QCoro::Task<> deleteCurrentUser() = 0;
  virtual QCoro::Task<> reauthenticate(AuthCredential credential) = 0;
  // None when the person closed the account picker.
  virtual QCoro::Task<std::optional<GoogleTokens>> googleSignIn() = 0;
  virtual QCoro::Task<> googleSignOut() = 0;
  virtual QCoro::Task<AppleCredential> appleAuthorize(bool withFullName) = 0;

 Q_SIGNALS:
  void authStateChanged();
};

// The gateway to accounts. Usable only when the cloud services run (firebaseReady); the
// entries that lead here are hidden otherwise. Without a back end every call fails with
// the auth error "unavailable". UI thread only.
class AuthService {
 public:
  static AuthService& instance();

  std::optional<AuthUser> currentUser() const;
  AuthBackend* backend() const;

  QCoro::Task<AuthUser> signInWithEmail(QString email, QString password);
  QCoro::Task<AuthUser> registerWithEmail(QString email, QString password);
  // None when the person closed the sign-in.
  QCoro::Task<std::optional<AuthUser>> signInWithGoogle();
  QCoro::Task<std::optional<AuthUser>> signInWithApple();
  QCoro::Task<> resetPassword(QString email);
  QCoro::Task<> signOut();
  QCoro::Task<AccountDeletionResult> deleteAccount(std::optional<QString> password = std::nullopt);

  // The fixed English sentence for an auth error.
  static QString getErrorMessage(const AuthError& error);

  // Tests only: a back end that is not the cloud one.
  void setBackendForTesting(AuthBackend* backend) { _testBackend = backend; }

 private:
  AuthService() = default;
  AuthBackend& requireBackend() const;
  void signedIn(const AuthUser& user, const QString& method);
  QCoro::Task<> _finishDeletion();
  AuthBackend* _testBackend = nullptr;
};

}  // namespace corvelle::app

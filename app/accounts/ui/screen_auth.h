#pragma once

#include "accounts/auth_service.h"
#include "l10n/gen/app_localizations.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;
class QToolButton;

namespace corvelle::app {

// The sign-in screen: e-mail and password (sign in or create an account), Google and
// Apple, a password-reset e-mail, and "Continue as guest" when it is the app's first
// screen. All account work goes through AuthService; the screen closes itself after a
// successful sign-in.
class ScreenAuth : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenAuth(QWidget* parent = nullptr);

  bool isLoading() const { return _loading; }
  bool isSignInMode() const { return _signInMode; }

  // The form's checks; an empty text when the value passes.
  static QString validateEmail(const QString& email);
  static QString validatePassword(const QString& password, bool signInMode);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool canGoBack() const;
  void goBack();
  void setLoading(bool loading);
  // Sets every catalogue text of the screen in the current language.
  void retranslate();
  void applyMode();
  bool validateForm();
  void showError(const QString& text);
  QCoro::Task<> _handleEmailAuth();
  QCoro::Task<> _handleGoogleSignIn();
  QCoro::Task<> _handleAppleSignIn();
  using FailureText = QString (AppLocalizations::*)(const QString&) const;
  QCoro::Task<> _handleProviderSignIn(std::function<QCoro::Task<std::optional<AuthUser>>()> signIn,
                                      FailureText failureText);
  QCoro::Task<> _handleForgotPassword();
  void _handleContinueAsGuest();
  void _onSignedIn();

  bool _loading = false;
  bool _signInMode = true;
  QLabel* _subtitle;
  QLineEdit* _email;
  QLabel* _emailError;
  QLineEdit* _password;
  QToolButton* _eye;
  QLabel* _passwordError;
  QPushButton* _forgot;
  QPushButton* _main;
  QProgressBar* _progress;
  QPushButton* _google;
  QPushButton* _apple;
  QLabel* _or;
  QLabel* _switchText;
  QPushButton* _switchButton;
  QPushButton* _guest;
  QToolButton* _close;
};

}  // namespace corvelle::app

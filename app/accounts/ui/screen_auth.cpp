/*
 * Builds the sign-in form and runs the actions behind its buttons. One form serves sign-in and
 * registration: _signInMode picks the texts, the password rule and the service call. The sign-in
 * handlers lock the form through setLoading, await AuthService, unlock it and end in _onSignedIn
 * or showError. The screen can be destroyed during a call, so the handlers hold a QPointer to it
 * and check that before they touch members again. It may sit in a dialog or on the root navigator,
 * and canGoBack and goBack cover both.
 */
#include "accounts/ui/screen_auth.h"

#include "accounts/auth_service.h"
#include "accounts/guest_mode_flag.h"
#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace corvelle::app {

namespace {

QPushButton* textButton(const QString& text, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setFlat(true);
  return b;
}

QLabel* errorLabel(const QString& name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setStyleSheet(QStringLiteral("color:#b3261e;font-size:12px;"));
  // Hidden until validateForm has something to show, so an empty label takes no room in the form.
  l->hide();
  return l;
}

// Starts at the parent, so the widget itself is not considered, and returns the nearest dialog
// above it, or null if there is none or the widget is null.
QDialog* enclosingDialog(const QWidget* w) {
  for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* d = qobject_cast<QDialog*>(p)) return d;
  }
  return nullptr;
}

}  // namespace

// Returns the text to show, or an empty string when the address passes. Only emptiness and the "@"
// are checked, so "a@b" passes; the real judgement is left to the service.
QString ScreenAuth::validateEmail(const QString& email) {
  const auto& texts = AppLocalizations::current();
  if (email.isEmpty()) return texts.authEnterEmail();
  if (!email.contains(QLatin1Char('@'))) return texts.authInvalidEmail();
  return {};
}

QString ScreenAuth::validatePassword(const QString& password, bool signInMode) {
  const auto& texts = AppLocalizations::current();
  if (password.isEmpty()) return texts.authEnterPassword();
  // The length rule holds for registration only: "abcde" with 5 characters is refused there but
  // accepted for sign-in, so an existing shorter password is not blocked by the form.
  if (!signInMode && password.size() < 6) return texts.authPasswordTooShort();
  return {};
}

ScreenAuth::ScreenAuth(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenAuth"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* top = new QHBoxLayout();
  top->addStretch();
  _close = new QToolButton(this);
  _close->setObjectName(QStringLiteral("authClose"));
  _close->setText(QStringLiteral("\u2715"));
  top->addWidget(_close);
  outer->addLayout(top);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget();
  auto* centre = new QHBoxLayout(page);
  auto* column = new QWidget(page);
  column->setMaximumWidth(400);
  // The column takes the width up to its maximum of 400, and the stretches share the rest: in a
  // page 1000 wide about 300 stay free on either side.
  centre->addStretch();
  centre->addWidget(column, 1);
  centre->addStretch();
  scroll->setWidget(page);
  auto* form = new QVBoxLayout(column);

  auto* logo = new QLabel(column);
  QPixmap pixmap(QStringLiteral(":/assets/logo512.png"));
  // Without the image the label stays empty and the form still works.
  if (!pixmap.isNull()) logo->setPixmap(pixmap.scaledToHeight(80, Qt::SmoothTransformation));
  logo->setAlignment(Qt::AlignCenter);
  form->addWidget(logo);
  auto* title = new QLabel(QStringLiteral("Corvelle"), column);
  title->setObjectName(QStringLiteral("authTitle"));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("font-size:24px;font-weight:bold;"));
  form->addWidget(title);
  _subtitle = new QLabel(column);
  _subtitle->setObjectName(QStringLiteral("authSubtitle"));
  _subtitle->setAlignment(Qt::AlignCenter);
  _subtitle->setStyleSheet(QStringLiteral("color:grey;"));
  form->addWidget(_subtitle);

  _email = new QLineEdit(column);
  _email->setObjectName(QStringLiteral("authEmail"));
  _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  form->addWidget(_email);
  _emailError = errorLabel(QStringLiteral("authEmailError"), column);
  form->addWidget(_emailError);

  auto* passwordRow = new QHBoxLayout();
  _password = new QLineEdit(column);
  _password->setObjectName(QStringLiteral("authPassword"));
  _password->setEchoMode(QLineEdit::Password);
  _eye = new QToolButton(column);
  _eye->setObjectName(QStringLiteral("authPasswordToggle"));
  _eye->setText(AppLocalizations::current().accountsShowPassword());
  passwordRow->addWidget(_password, 1);
  passwordRow->addWidget(_eye);
  form->addLayout(passwordRow);
  _passwordError = errorLabel(QStringLiteral("authPasswordError"), column);
  form->addWidget(_passwordError);

  _forgot = textButton(QString(), QStringLiteral("authForgotPassword"), column);
  form->addWidget(_forgot, 0, Qt::AlignRight);

  _main = new QPushButton(column);
  _main->setObjectName(QStringLiteral("authMainButton"));
  _main->setDefault(true);
  form->addWidget(_main);
  _progress = new QProgressBar(column);
  _progress->setObjectName(QStringLiteral("authProgress"));
  // An empty range turns the bar into a busy indicator, since the length of a call is unknown.
  _progress->setRange(0, 0);
  _progress->setMaximumHeight(6);
  _progress->setTextVisible(false);
  _progress->hide();
  form->addWidget(_progress);

  auto* orRow = new QHBoxLayout();
  auto line = [column]() {
    auto* f = new QFrame(column);
    f->setFrameShape(QFrame::HLine);
    return f;
  };
  orRow->addWidget(line(), 1);
  _or = new QLabel(column);
  orRow->addWidget(_or);
  orRow->addWidget(line(), 1);
  form->addLayout(orRow);

  _google = new QPushButton(column);
  _google->setObjectName(QStringLiteral("authGoogle"));
  form->addWidget(_google);
  _apple = new QPushButton(column);
  _apple->setObjectName(QStringLiteral("authApple"));
  _apple->setVisible(desktopFeature());
  form->addWidget(_apple);

  auto* switchRow = new QHBoxLayout();
  switchRow->addStretch();
  _switchText = new QLabel(column);
  _switchButton = textButton(QString(), QStringLiteral("authSwitchMode"), column);
  switchRow->addWidget(_switchText);
  switchRow->addWidget(_switchButton);
  switchRow->addStretch();
  form->addLayout(switchRow);

  _guest = textButton(QString(), QStringLiteral("authGuest"), column);
  form->addWidget(_guest, 0, Qt::AlignCenter);
  form->addStretch();

  connect(_eye, &QToolButton::clicked, this, [this]() {
    // The echo mode itself is the state; the button text names the action that the next click will
    // perform.
    const bool hidden = _password->echoMode() == QLineEdit::Password;
    _password->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setText(hidden ? AppLocalizations::current().accountsHidePassword()
                         : AppLocalizations::current().accountsShowPassword());
  });
  // A slot cannot await, so the handler's task is handed to detach, with a label that names the
  // action.
  connect(_main, &QPushButton::clicked, this, [this]() { platform::detach(_handleEmailAuth(), "e-mail sign-in"); });
  connect(_password, &QLineEdit::returnPressed, this, [this]() {
    // Return in the password field does not go through the main button, so it does not rely on
    // that button being disabled.
    if (!_loading) platform::detach(_handleEmailAuth(), "e-mail sign-in");
  });
  connect(_forgot, &QPushButton::clicked, this,
          [this]() { platform::detach(_handleForgotPassword(), "password reset"); });
  connect(_google, &QPushButton::clicked, this,
          [this]() { platform::detach(_handleGoogleSignIn(), "Google sign-in"); });
  connect(_apple, &QPushButton::clicked, this, [this]() { platform::detach(_handleAppleSignIn(), "Apple sign-in"); });
  connect(_switchButton, &QPushButton::clicked, this, [this]() {
    // Only the mode and its texts change: what was typed stays in the fields, and so do error
    // labels until the next validation.
    _signInMode = !_signInMode;
    applyMode();
  });
  connect(_guest, &QPushButton::clicked, this, [this]() { _handleContinueAsGuest(); });
  connect(_close, &QToolButton::clicked, this, [this]() { goBack(); });

  // Both calls write to widgets created above, so they come last. retranslate fills in the texts
  // that were left empty, and setLoading(false) puts the form into its idle state.
  retranslate();
  setLoading(false);
}

void ScreenAuth::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Qt sends this event when a translator is installed or removed, so an open screen changes
  // language without being rebuilt.
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void ScreenAuth::retranslate() {
  const auto& texts = AppLocalizations::current();
  _close->setToolTip(toolkitCloseLabel());
  _email->setPlaceholderText(texts.authEmail());
  _password->setPlaceholderText(texts.authPassword());
  _forgot->setText(texts.authForgotPassword());
  _or->setText(texts.authOr());
  _google->setText(texts.authContinueGoogle());
  _apple->setText(texts.authContinueApple());
  _guest->setText(texts.authContinueGuest());
  // The texts that depend on the mode are set there, so a language change keeps the current mode.
  applyMode();
}

void ScreenAuth::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Opened over the main screen: a close button; as the app's first screen: guest mode.
  const bool back = canGoBack();
  _close->setVisible(back);
  _guest->setVisible(!back);
}

// True inside a dialog, or when the root navigator holds more than one page: at depth 1 this
// screen is the first one and there is nothing beneath it.
bool ScreenAuth::canGoBack() const {
  if (enclosingDialog(this)) return true;
  auto* root = Navigator::rootNavigator();
  return root && root->depth() > 1;
}

// Looks for the dialog first, in the same order as canGoBack. It does not check the navigator's
// depth itself, so call it only when canGoBack is true.
void ScreenAuth::goBack() {
  if (auto* dialog = enclosingDialog(this)) {
    closeSurface(dialog, QVariant());
    return;
  }
  if (auto* root = Navigator::rootNavigator()) root->pop();
}

void ScreenAuth::applyMode() {
  const auto& texts = AppLocalizations::current();
  _subtitle->setText(_signInMode ? texts.authSignInSubtitle() : texts.authCreateAccountSubtitle());
  // The caption is blank during a call, while the progress bar below the button shows the
  // activity.
  _main->setText(_loading ? QString() : (_signInMode ? texts.authSignIn() : texts.authCreateAccount()));
  _forgot->setVisible(_signInMode);
  _switchText->setText(_signInMode ? texts.authNoAccount() : texts.authHaveAccount());
  _switchButton->setText(_signInMode ? texts.authSignUp() : texts.authSignIn());
}

void ScreenAuth::setLoading(bool loading) {
  // Must be set before applyMode runs, which reads it to choose the caption of the main button.
  _loading = loading;
  // The close button is left out on purpose of the list's effect: it stays usable, so the screen
  // can be left during a call.
  for (QWidget* w : {static_cast<QWidget*>(_email), static_cast<QWidget*>(_password), static_cast<QWidget*>(_forgot),
                     static_cast<QWidget*>(_main), static_cast<QWidget*>(_google), static_cast<QWidget*>(_apple),
                     static_cast<QWidget*>(_switchButton), static_cast<QWidget*>(_guest)})
    w->setEnabled(!loading);
  _progress->setVisible(loading);
  applyMode();
}

bool ScreenAuth::validateForm() {
  // Both fields are checked before returning, so two mistakes show together, and a corrected field
  // loses its old message.
  const QString emailError = validateEmail(_email->text());
  const QString passwordError = validatePassword(_password->text(), _signInMode);
  _emailError->setText(emailError);
  _emailError->setVisible(!emailError.isEmpty());
  _passwordError->setText(passwordError);
  _passwordError->setVisible(!passwordError.isEmpty());
  return emailError.isEmpty() && passwordError.isEmpty();
}

void ScreenAuth::showError(const QString& text) {
  showSnackBarIfPossible(this, SnackBar{text, 4000, toolkitCloseLabel(), [] {}});
}

QCoro::Task<> ScreenAuth::_handleEmailAuth() {
  // Guards against a second start while a call runs; the form is not validated again in that case.
  if (_loading || !validateForm()) co_return;
  QPointer<ScreenAuth> self(this);
  setLoading(true);
  // Read before the first suspension, so the call works with what was submitted. Spaces around the
  // address are dropped, but those in the password are kept because they may belong to it.
  const QString email = _email->text().trimmed();
  const QString password = _password->text();
  std::optional<AuthError> authError;
  bool signedIn = false;
  try {
    auto call = _signInMode ? AuthService::instance().signInWithEmail(email, password)
                            : AuthService::instance().registerWithEmail(email, password);
    co_await std::move(call);
    signedIn = true;
  } catch (const AuthError& e) {
    authError = e;
  } catch (...) {
    // An unexpected exception goes on to the detached task's handling, but the form must be
    // unlocked first if it still exists.
    if (self) self->setLoading(false);
    throw;
  }
  // After the wait this object may be gone; from here on members are used, so the check has to
  // come first.
  if (!self) co_return;
  setLoading(false);
  // At most one of signedIn and authError is set, so success and an error message exclude each
  // other.
  if (signedIn) _onSignedIn();
  if (authError) showError(AuthService::getErrorMessage(*authError));
}

QCoro::Task<> ScreenAuth::_handleGoogleSignIn() {
  auto run = _handleProviderSignIn([]() { return AuthService::instance().signInWithGoogle(); },
                                   &AppLocalizations::authGoogleFailed);
  co_await std::move(run);
}

QCoro::Task<> ScreenAuth::_handleAppleSignIn() {
  auto run = _handleProviderSignIn([]() { return AuthService::instance().signInWithApple(); },
                                   &AppLocalizations::authAppleFailed);
  co_await std::move(run);
}

// The shared path of Google and Apple: signIn starts the provider's task, and failureText is the
// text getter for failures that are not an AuthError.
QCoro::Task<> ScreenAuth::_handleProviderSignIn(std::function<QCoro::Task<std::optional<AuthUser>>()> signIn,
                                                FailureText failureText) {
  if (_loading) co_return;
  QPointer<ScreenAuth> self(this);
  setLoading(true);
  QString error;
  bool signedIn = false;
  try {
    auto call = signIn();
    // An empty optional means the person cancelled: signedIn stays false, error stays empty, and
    // the form is simply unlocked.
    signedIn = (co_await std::move(call)).has_value();
  } catch (const AuthError& e) {
    error = AuthService::getErrorMessage(e);
  } catch (const std::exception& e) {
    // This handler must follow the one for AuthError, which is also a std::exception. It takes,
    // for instance, an Apple authorization failure that was not a cancellation and puts its
    // description into the provider's text.
    error = (AppLocalizations::current().*failureText)(QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  setLoading(false);
  if (signedIn) _onSignedIn();
  if (!error.isEmpty()) showError(error);
}

QCoro::Task<> ScreenAuth::_handleForgotPassword() {
  const QString email = _email->text().trimmed();
  // Only the e-mail field matters here, so validateForm is not used: it would also demand a
  // password. The error goes to a snack bar and not to the field's label.
  if (email.isEmpty()) {
    showError(AppLocalizations::current().authEnterEmail());
    co_return;
  }
  QPointer<ScreenAuth> self(this);
  std::optional<AuthError> authError;
  try {
    auto call = AuthService::instance().resetPassword(email);
    co_await std::move(call);
  } catch (const AuthError& e) {
    // Kept for later, so the check that the screen still exists comes before either message is
    // shown.
    authError = e;
  }
  if (!self) co_return;
  if (authError)
    showError(AuthService::getErrorMessage(*authError));
  else
    showSnackBarIfPossible(this,
                           SnackBar{AppLocalizations::current().authResetSent(), 4000, toolkitCloseLabel(), [] {}});
}

void ScreenAuth::_handleContinueAsGuest() {
  // Without preferences the choice cannot be stored, so nothing happens and no event is logged.
  // The screen does not close itself here; enterGuestMode signals the change through
  // GuestModeNotifier.
  if (auto* prefs = session().sharedPrefs) {
    enterGuestMode(*prefs);
    FirebaseAnalyticsManager::instance().logGuestModeEntered();
  }
}

void ScreenAuth::_onSignedIn() {
  // The guest flag goes first, so the screen underneath comes back with guest mode already ended.
  // As the first screen there is nowhere to go back to, and this one stays as it is.
  if (auto* prefs = session().sharedPrefs) exitGuestMode(*prefs);
  if (canGoBack()) goBack();
}

}  // namespace corvelle::app

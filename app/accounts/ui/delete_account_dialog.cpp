/*
 * Runs the dialogs of account deletion as coroutines: a confirmation, a password prompt that may
 * repeat, and a closing message. A dialog's answer travels as dynamic properties: closeWithValue
 * stores it and finishes the dialog, and runServicesDialog wakes up, reads it and disposes of the
 * dialog. showDeleteAccountFlow joins these with AuthService::deleteAccount and lets its outcome
 * decide whether to ask again. Windows may vanish during a wait, so QPointers are checked after
 * it.
 */
#include "accounts/ui/delete_account_dialog.h"

#include "accounts/auth_service.h"
#include "l10n/localization.h"
#include "platform/callback_awaiter.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {
constexpr const char* kDialogValue = "servicesDialogValue";
// Tells "closed with a value" from "dismissed", which the value alone could not do: an empty typed
// password is still an answer.
constexpr const char* kDialogHasValue = "servicesDialogHasValue";

QPushButton* addButton(QDialog* dialog, QHBoxLayout* row, const QString& label, const QString& name, bool filled,
                       bool destructive) {
  auto* button = new QPushButton(label, dialog);
  button->setObjectName(name);
  // A filled button is either red or the dialog's default button, not both; destructive has no
  // effect without filled.
  if (filled && destructive)
    button->setStyleSheet(QStringLiteral("QPushButton{background:#b3261e;color:white;padding:6px 14px;}"));
  else if (filled)
    button->setDefault(true);
  row->addWidget(button);
  return button;
}
}  // namespace

void closeWithValue(QDialog* dialog, const QVariant& value) {
  if (!dialog) return;
  // The properties must be set before done, because done emits finished, and the waiting coroutine
  // reads them once that signal wakes it.
  dialog->setProperty(kDialogValue, value);
  dialog->setProperty(kDialogHasValue, true);
  dialog->done(QDialog::Accepted);
}

// Takes over the dialog: it is deleted here after closing, so callers must not use or delete it
// afterwards.
QCoro::Task<std::optional<QVariant>> runServicesDialog(QDialog* dialog) {
  QPointer<QDialog> guard(dialog);
  auto awaiter = platform::awaitCallback<bool>([guard](std::function<void(bool)> done) {
    // Nothing would ever emit a signal for a dialog that is already gone, so the wait ends at
    // once.
    if (!guard) return done(false);
    // Resumes once, whether the dialog finishes or is destroyed with its window.
    auto once = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto fire = [once](bool finished) {
      if (!*once) return;
      // Moved out and cleared before the call, so a second signal, even one raised during the
      // call, finds nothing to run. Closing normally raises finished, and the later deletion
      // raises destroyed.
      auto f = std::move(*once);
      *once = nullptr;
      f(finished);
    };
    QObject::connect(guard.data(), &QDialog::finished, guard.data(), [fire](int) { fire(true); });
    QObject::connect(guard.data(), &QObject::destroyed, [fire]() { fire(false); });
    // Opened after both connections are in place; open returns at once, and the waiting is done by
    // the co_await below.
    guard->open();
  });
  co_await awaiter;
  std::optional<QVariant> value;
  // The flag passed to the callback is not needed here: a destroyed dialog has cleared the guard,
  // and a dismissed one lacks the property.
  if (guard && guard->property(kDialogHasValue).toBool()) value = guard->property(kDialogValue);
  // Deferred, because the dialog may still be in the middle of emitting finished when this runs.
  if (guard) guard->deleteLater();
  co_return value;
}

QCoro::Task<bool> showConfirmationDialog(QWidget* context, QString title, QString text, QString cancelLabel,
                                         QString confirmLabel, bool destructive) {
  // The dialog belongs to the whole window, not to the widget passed in; without a context it has
  // no parent.
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("confirmationDialog"));
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  auto* heading = new QLabel(title, dialog);
  heading->setObjectName(QStringLiteral("confirmationTitle"));
  heading->setStyleSheet(QStringLiteral("font-weight:600;font-size:16px;"));
  auto* body = new QLabel(text, dialog);
  body->setObjectName(QStringLiteral("confirmationText"));
  body->setWordWrap(true);
  layout->addWidget(heading);
  layout->addWidget(body);
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* cancel = addButton(dialog, row, cancelLabel, QStringLiteral("confirmationCancel"), false, false);
  auto* confirm = addButton(dialog, row, confirmLabel, QStringLiteral("confirmationConfirm"), true, destructive);
  layout->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog]() { closeWithValue(dialog, false); });
  QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog]() { closeWithValue(dialog, true); });
  auto run = runServicesDialog(dialog);
  const auto answer = co_await std::move(run);
  // No answer, as after Escape or the window's close button, counts as a refusal.
  co_return answer && answer->toBool();
}

QCoro::Task<std::optional<QString>> promptForPassword(QWidget* context, std::optional<QString> errorText) {
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("passwordPrompt"));
  dialog->setWindowTitle(AppLocalizations::current().accountsConfirmPassword());
  auto* layout = new QVBoxLayout(dialog);
  auto* heading = new QLabel(AppLocalizations::current().accountsConfirmPassword(), dialog);
  heading->setStyleSheet(QStringLiteral("font-weight:600;font-size:16px;"));
  layout->addWidget(heading);
  auto* explain = new QLabel(AppLocalizations::current().accountsConfirmPasswordText(), dialog);
  explain->setWordWrap(true);
  layout->addWidget(explain);
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("passwordField"));
  field->setPlaceholderText(AppLocalizations::current().authPassword());
  field->setEchoMode(QLineEdit::Password);
  layout->addWidget(field);
  if (errorText) {
    auto* error = new QLabel(*errorText, dialog);
    // The text can come from the authentication service, so it is shown literally; a label would
    // otherwise detect and render rich text.
    error->setTextFormat(Qt::PlainText);
    error->setObjectName(QStringLiteral("passwordError"));
    error->setStyleSheet(QStringLiteral("color:#b3261e;"));
    layout->addWidget(error);
  }
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* cancel = addButton(dialog, row, AppLocalizations::current().accountsCancel(), QStringLiteral("passwordCancel"),
                           false, false);
  auto* remove = addButton(dialog, row, AppLocalizations::current().accountsDelete(), QStringLiteral("passwordDelete"),
                           true, true);
  layout->addLayout(row);
  // Rejecting stores no value, which the caller receives as none, while the delete button with an
  // empty field gives an empty string.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog]() { dialog->reject(); });
  QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, field]() { closeWithValue(dialog, field->text()); });
  QObject::connect(field, &QLineEdit::returnPressed, dialog,
                   [dialog, field]() { closeWithValue(dialog, field->text()); });
  field->setFocus();
  auto run = runServicesDialog(dialog);
  const auto answer = co_await std::move(run);
  if (!answer) co_return std::nullopt;
  co_return answer->toString();
}

QCoro::Task<bool> showDeleteAccountFlow(QWidget* context) {
  using O = AccountDeletionOutcome;
  QPointer<QWidget> view(context);
  auto confirm = showConfirmationDialog(context, AppLocalizations::current().accountsDeleteAccount(),
                                        AppLocalizations::current().accountsDeleteAccountText(),
                                        AppLocalizations::current().accountsCancel(),
                                        AppLocalizations::current().accountsDeleteAccount(), true);
  const bool confirmed = co_await std::move(confirm);
  // If the widget went away during the question, the flow stops before anything is deleted.
  if (!confirmed || !view) co_return false;

  auto first = AuthService::instance().deleteAccount();
  AccountDeletionResult result = co_await std::move(first);
  // An account with a password and an old login runs like this: passwordRequired, a prompt without
  // error, a wrong entry, wrongPassword, a prompt with the error, the right entry, deleted. Other
  // outcomes leave the loop.
  while (result.outcome == O::passwordRequired || result.outcome == O::wrongPassword) {
    if (!view) co_return false;
    std::optional<QString> error;
    if (result.outcome == O::wrongPassword)
      error = result.message.value_or(AppLocalizations::current().accountsIncorrectPassword());
    auto prompt = promptForPassword(view, error);
    const auto password = co_await std::move(prompt);
    // Cancelling the prompt ends the flow without a message.
    if (!password) co_return false;
    auto next = AuthService::instance().deleteAccount(*password);
    result = co_await std::move(next);
  }
  // With nowhere left to report to, the caller still learns whether the account was deleted.
  if (!view) co_return result.outcome == O::deleted;
  switch (result.outcome) {
    case O::deleted:
      showSnackBarIfPossible(view, SnackBar{AppLocalizations::current().accountsDeleted(), 4000, {}, {}});
      co_return true;
    case O::notSignedIn:
      showSnackBarIfPossible(view, SnackBar{AppLocalizations::current().accountsNotSignedIn(), 4000, {}, {}});
      co_return false;
    case O::failed:
      showSnackBarIfPossible(view, SnackBar{result.message.value_or(AppLocalizations::current().accountsDeleteFailed()),
                                            4000, AppLocalizations::current().accountsClose(), [] {}});
      co_return false;
    // Left for cancelled, which needs no message; the two password outcomes cannot get past the
    // loop.
    default:
      co_return false;
  }
}

}  // namespace corvelle::app

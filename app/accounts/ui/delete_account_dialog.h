#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace corvelle::app {

// Shows `dialog` window-modal and resolves, once it closes, to the value it was closed
// with through closeWithValue (none when it was dismissed or destroyed).
QCoro::Task<std::optional<QVariant>> runServicesDialog(QDialog* dialog);
void closeWithValue(QDialog* dialog, const QVariant& value);

// A confirmation dialog with a cancel and a confirm button; true only for confirm.
QCoro::Task<bool> showConfirmationDialog(QWidget* context, QString title, QString text, QString cancelLabel,
                                         QString confirmLabel, bool destructive);

// The password prompt of the deletion flow: the typed text (possibly empty), or none
// when it was cancelled. `errorText` shows under the field.
QCoro::Task<std::optional<QString>> promptForPassword(QWidget* context, std::optional<QString> errorText);

// Confirms, deletes the account (asking for the password while the service needs it) and
// reports the outcome on `context`. True when the account was deleted.
QCoro::Task<bool> showDeleteAccountFlow(QWidget* context);

}  // namespace corvelle::app

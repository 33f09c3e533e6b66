#pragma once

#include <QDialog>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <utility>

class QLabel;
class QLineEdit;
class QTextEdit;

namespace corvelle::app {

// The role-play identity dialog: a required name and an optional short description.
// Save gives the pair as typed; the dismiss button gives nothing.
class RpIdentitySheet : public QDialog {
 public:
  RpIdentitySheet(const QString& name, const QString& description, const QString& title, const QString& dismissLabel,
                  const std::optional<QString>& subtitle, QWidget* parent = nullptr);
  std::optional<std::pair<QString, QString>> result() const { return _result; }

 private:
  void save();

  QLineEdit* _name;
  QTextEdit* _description;
  QLabel* _error;
  std::optional<std::pair<QString, QString>> _result;
};

// Before the first character chat: asks who the person is, unless that was asked before.
// Never fails; the chat starts whatever happens here.
QCoro::Task<> askIdentityOnFirstChat(QWidget* context);

// The settings' edit of the active identity. True when it was saved.
bool editRoleplayIdentity(QWidget* context);

// The settings row "Roleplay identity": the active identity's name and description; a
// click edits it.
QWidget* roleplayIdentityRow(QWidget* parent);

}  // namespace corvelle::app

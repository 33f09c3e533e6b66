#pragma once

#include <QCoroTask>
#include <QString>

class QWidget;

namespace corvelle::app {

// A question before a deletion: its title, what it acts on (bold, plain text, cut to 200
// characters; left out when empty), why, and Cancel (the default, so Enter never deletes)
// beside a red confirm button.
struct DeleteQuestion {
  QString title;
  QString subject;
  QString body;
  QString cancelText;
  QString confirmText;
  QString dialogName;   // the dialog's object name
  QString partsPrefix;  // its parts: <prefix>Subject, <prefix>Cancel, <prefix>Confirm
};

// True when the person confirmed; closing the question any other way is a no.
QCoro::Task<bool> askDeleteQuestion(QWidget* context, DeleteQuestion question);

}  // namespace corvelle::app

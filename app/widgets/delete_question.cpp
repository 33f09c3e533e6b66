/*
 * Asks for confirmation in a window-modal dialog and suspends the calling coroutine until the
 * dialog finishes. The dialog is built from the given texts, opened without blocking the event
 * loop, and deleted once the answer is in. Only the confirm button accepts, so closing or Escape
 * comes back as false.
 */
#include "widgets/delete_question.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroSignal>

namespace corvelle::app {

namespace {

QLabel* questionLabel(const QString& text, const char* textStyle, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Titles and names are the person's text: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setProperty("textStyle", QString::fromLatin1(textStyle));
  label->setWordWrap(true);
  return label;
}

// Qt reads a single & in a button text as a shortcut marker, so each one is doubled: "Save & go"
// is passed as "Save && go" and shown with one.
QString buttonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace

QCoro::Task<bool> askDeleteQuestion(QWidget* context, DeleteQuestion question) {
  // Without a context the dialog has no parent and opens as a window of its own.
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(question.dialogName);
  dialog->setWindowTitle(question.title);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 16);
  column->addWidget(questionLabel(question.title, "titleLarge", dialog));
  if (!question.subject.isEmpty()) {
    auto* named = questionLabel(question.subject.left(200), "bodyMedium", dialog);
    named->setObjectName(question.partsPrefix + QStringLiteral("Subject"));
    QFont bold = named->font();
    bold.setBold(true);
    named->setFont(bold);
    column->addWidget(named);
  }
  column->addWidget(questionLabel(question.body, "bodyMedium", dialog));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(buttonText(question.cancelText), dialog);
  cancel->setObjectName(question.partsPrefix + QStringLiteral("Cancel"));
  auto* confirm = new QPushButton(buttonText(question.confirmText), dialog);
  confirm->setObjectName(question.partsPrefix + QStringLiteral("Confirm"));
  confirm->setStyleSheet(
      QStringLiteral("QPushButton{background:#B3261E;color:white;padding:6px 16px;border-radius:4px;}"
                     "QPushButton:focus{border:2px solid palette(highlight);}"));
  // Enter answers the safe way: a deletion is never one key press away.
  cancel->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  dialog->open();
  // With the focus on Cancel, the space bar also answers no.
  cancel->setFocus();
  // The dialog belongs to its window and can be destroyed with it during the wait; the guard is
  // then null and the pointer is not touched. deleteLater is used because the resume may happen
  // while the dialog is still emitting finished.
  QPointer<QDialog> guard(dialog);
  const int answer = co_await qCoro(dialog, &QDialog::finished);
  if (guard) guard->deleteLater();
  co_return answer == QDialog::Accepted;
}

}  // namespace corvelle::app

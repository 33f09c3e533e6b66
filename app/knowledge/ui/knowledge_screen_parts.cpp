/*
 * Builds the widgets that knowledge screens share: text labels, a scrolling column, the empty-list
 * view and the deletion dialog. A screen gets its column from scrollingColumn once, then empties
 * it with clearColumn and fills it again on each rebuild. Widgets go to their Qt parents, so the
 * pointers returned are not for the caller to delete.
 */
#include "knowledge/ui/knowledge_screen_parts.h"

#include "l10n/gen/app_localizations.h"

#include <QCoroSignal>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvelle::app::knowledge_ui {

QString plain(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* styled(const QString& text, const char* textStyle, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Names, descriptions and file names are the person's text: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setProperty("textStyle", QString::fromLatin1(textStyle));
  label->setWordWrap(true);
  return label;
}

QVBoxLayout* scrollingColumn(QWidget* screen) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(screen);
  // Lets the body follow the width of the view, so that wrapped labels break anew when the window
  // is resized.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 16, 20, 16);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  return column;
}

void clearColumn(QBoxLayout* column) {
  // Handles only widgets placed directly in the column. Those inside a nested layout would be left
  // behind, so a row has to be wrapped in a holder widget.
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      old->hide();
      old->setParent(nullptr);
      old->deleteLater();
    }
    // takeAt gives up ownership of the item, and the item doesn't own its widget, so both need
    // their own deletion. A stretch has no widget and ends here.
    delete item;
  }
}

QWidget* emptyState(QWidget* parent, const EmptyState& state, std::function<void()> onClick) {
  auto* empty = new QWidget(parent);
  empty->setObjectName(QLatin1String(state.objectName));
  auto* column = new QVBoxLayout(empty);
  column->addStretch(1);
  auto* icon = new QLabel(state.icon, empty);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("font-size:64px;"));
  column->addWidget(icon);
  auto* heading = styled(state.title, "titleLarge", empty);
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);
  auto* line = styled(state.body, "bodyMedium", empty);
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line);
  auto* button = new QPushButton(plain(state.buttonText), empty);
  button->setObjectName(QLatin1String(state.buttonName));
  QObject::connect(button, &QPushButton::clicked, parent, std::move(onClick));
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(button);
  row->addStretch(1);
  column->addLayout(row);
  column->addStretch(1);
  return empty;
}

QCoro::Task<> confirmDeletion(QWidget* window, const char* objectName, QString title, QString body,
                              std::function<void()> onDelete) {
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QLatin1String(objectName));
  dialog->setWindowTitle(title);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styled(title, "titleLarge", dialog));
  column->addWidget(styled(body, "bodyMedium", dialog));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(plain(AppLocalizations::current().knowledgeCancel()), dialog);
  auto* remove = new QPushButton(plain(AppLocalizations::current().knowledgeDelete()), dialog);
  remove->setObjectName(QStringLiteral("confirmDelete"));
  remove->setStyleSheet(QStringLiteral("background:#B3261E;color:white;padding:6px 16px;border-radius:4px;"));
  buttons->addWidget(cancel);
  buttons->addWidget(remove);
  column->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // The dialog closes before onDelete runs, so whatever that shows doesn't appear beneath it.
  QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, onDelete = std::move(onDelete)]() {
    dialog->accept();
    onDelete();
  });
  // Returns at once, unlike exec; the wait happens at the co_await below.
  dialog->open();
  // Deleted only after the answer arrived: a dialog gone first would never deliver it.
  QPointer<QDialog> guard(dialog);
  co_await qCoro(dialog, &QDialog::finished);
  // Cancel ends here as well, without onDelete. Deletion is deferred because accept raises
  // finished inside the click handler, whose captured onDelete belongs to a connection of this
  // dialog.
  if (guard) guard->deleteLater();
}

}  // namespace corvelle::app::knowledge_ui

/*
 * Gets the user's permission before a tool runs and remembers a standing permission. The entry
 * point is the static ask(), which looks for a stored permission first and only then builds the
 * modal dialog, runs it and turns its result into a bool. The constructor shows the tool's name
 * and arguments through the static text helpers and wires the three buttons. The button handler
 * that stores a permission and ask(), which reads it, share one preference key, so both must build
 * it with alwaysAllowKey().
 */
#include "chat_turns/ui/tool_confirmation_dialog.h"

#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace corvelle::app {

QString ToolConfirmationDialog::displayName(const QString& toolName) {
  QString spaced = toolName;
  spaced.replace(QLatin1Char('_'), QLatin1Char(' '));
  QStringList words = spaced.split(QLatin1Char(' '));
  for (QString& word : words) {
    // Two underscores in a row leave an empty word, where word[0] would be out of range.
    // "read__URL" becomes "Read  URL": both blanks stay, and letters after the first keep their
    // case.
    if (!word.isEmpty()) word[0] = word[0].toUpper();
  }
  return words.join(QLatin1Char(' '));
}

QString ToolConfirmationDialog::parametersText(const QVariantMap& arguments) {
  QStringList lines;
  // A QVariantMap is sorted by key, so {query: cats, limit: 5} shows limit first whatever the
  // order of insertion.
  for (auto it = arguments.cbegin(); it != arguments.cend(); ++it)
    lines.append(QStringLiteral("• ") + it.key() + QStringLiteral(": ") + it.value().toString());
  return lines.join(QLatin1Char('\n'));
}

// Takes the raw tool name, not the display name: "web_search" gives
// "tool_always_allow_web_search". Changing the prefix would orphan the permissions already stored.
QString ToolConfirmationDialog::alwaysAllowKey(const QString& toolName) {
  return QStringLiteral("tool_always_allow_") + toolName;
}

ToolConfirmationDialog::ToolConfirmationDialog(const QString& toolName, const QVariantMap& arguments, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("toolConfirmationDialog"));
  setModal(true);
  setWindowTitle(AppLocalizations::current().chatTurnsAllowTool());
  auto* layout = new QVBoxLayout(this);

  auto* titleRow = new QHBoxLayout();
  auto* titleIcon = new QLabel(this);
  titleIcon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(22, 22));
  auto* title = new QLabel(AppLocalizations::current().chatTurnsAllowTool(), this);
  title->setObjectName(QStringLiteral("toolConfirmationTitle"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  title->setFont(titleFont);
  titleRow->addWidget(titleIcon);
  titleRow->addWidget(title, 1);
  layout->addLayout(titleRow);

  layout->addWidget(new QLabel(AppLocalizations::current().chatTurnsToolWantsToUse(), this));
  auto* toolBox = new QFrame(this);
  toolBox->setObjectName(QStringLiteral("toolConfirmationToolBox"));
  // The selector names this one frame. A bare rule would cascade to the labels inside and draw the
  // border around them too.
  toolBox->setStyleSheet(
      QStringLiteral("#toolConfirmationToolBox { background: palette(alternate-base); "
                     "border: 1px solid palette(highlight); border-radius: 8px; }"));
  auto* toolRow = new QHBoxLayout(toolBox);
  auto* toolIcon = new QLabel(toolBox);
  toolIcon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(18, 18));
  auto* name = new QLabel(displayName(toolName), toolBox);
  // Plain text keeps QLabel from detecting markup in the name and rendering it, so the user sees
  // the characters as they are.
  name->setTextFormat(Qt::PlainText);
  name->setObjectName(QStringLiteral("toolConfirmationName"));
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  toolRow->addWidget(toolIcon);
  toolRow->addWidget(name, 1);
  layout->addWidget(toolBox);

  const QString parameters = parametersText(arguments);
  // Without arguments the heading is left out too, so it never stands above an empty box.
  if (!parameters.isEmpty()) {
    layout->addWidget(new QLabel(AppLocalizations::current().chatTurnsToolWithParameters(), this));
    auto* params = new QLabel(parameters, this);
    params->setTextFormat(Qt::PlainText);
    params->setObjectName(QStringLiteral("toolConfirmationParameters"));
    params->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    params->setTextInteractionFlags(Qt::TextSelectableByMouse);
    params->setWordWrap(true);
    params->setStyleSheet(QStringLiteral("QLabel { background: palette(base); border-radius: 6px; padding: 8px; }"));
    layout->addWidget(params);
  }

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* deny = new QPushButton(AppLocalizations::current().chatTurnsToolDeny(), this);
  deny->setObjectName(QStringLiteral("toolConfirmationDeny"));
  auto* always = new QPushButton(AppLocalizations::current().chatTurnsToolAlwaysAllow(), this);
  always->setObjectName(QStringLiteral("toolConfirmationAlwaysAllow"));
  auto* allow = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton),
                                AppLocalizations::current().chatTurnsToolAllow(), this);
  allow->setObjectName(QStringLiteral("toolConfirmationAllow"));
  // Enter presses Allow as long as no other button has the focus.
  allow->setDefault(true);
  allow->setStyleSheet(
      QStringLiteral("QPushButton { background: palette(highlight); color: palette(highlighted-text); "
                     "border-radius: 4px; padding: 4px 14px; }"));
  buttons->addWidget(deny);
  buttons->addWidget(always);
  buttons->addWidget(allow);
  layout->addLayout(buttons);

  connect(deny, &QPushButton::clicked, this, &QDialog::reject);
  connect(allow, &QPushButton::clicked, this, &QDialog::accept);
  // toolName is captured by value because the constructor's reference is gone by the time of a
  // click. With the preferences not open, the click still allows this one run but stores nothing.
  connect(always, &QPushButton::clicked, this, [this, toolName]() {
    if (platform::Preferences::isOpen()) platform::Preferences::instance().setBool(alwaysAllowKey(toolName), true);
    if (isVisible()) accept();
  });
}

QCoro::Task<bool> ToolConfirmationDialog::ask(QWidget* parent, QString toolName, QVariantMap arguments) {
  if (platform::Preferences::isOpen() && platform::Preferences::instance().getBool(alwaysAllowKey(toolName), false))
    co_return true;
  // exec() runs a nested event loop in which the parent, and the dialog with it, can be destroyed.
  // The QPointer then turns null, exec() answers Rejected, and the deleteLater() below is skipped.
  QPointer<ToolConfirmationDialog> dialog = new ToolConfirmationDialog(toolName, arguments, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  const int result = dialog->exec();
  const bool allowed = result == QDialog::Accepted;
  if (dialog) dialog->deleteLater();
  co_return allowed;
}

}  // namespace corvelle::app

/*
 * Holds the app's keyboard shortcuts in fixed tables and draws them as a help dialog. The main
 * screen walks boundActions, makes one shortcut for each sequence from keysFor, and asks isEnabled
 * with a snapshot of its state before it runs an action. The help text comes from getShortcutInfo,
 * a list of its own: a key changed in keysFor changes neither the help row nor keysOfRow, so the
 * three are kept in step by hand. The manager's methods change no state and may be called in any
 * order.
 */
#include "shell/keyboard_shortcuts.h"
#include "l10n/desktop_texts.h"

#include "l10n/localization.h"
#include "shell/shell_texts.h"
#include "shell/themes/app_theme.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

// Rebuilt on each call, so the labels follow the language in force at that moment. A row's
// position is its number for keysOfRow. The rows are not the bound actions one to one: row 3,
// "Ctrl + Enter", has no ShortcutAction, and ToggleSidebar is bound but has no row.
QList<ShortcutInfo> KeyboardShortcutsManager::getShortcutInfo() {
  // The keys as this desktop names them (the Command key of other desktops is Ctrl here).
  auto keys = [](const char* rest) { return QStringLiteral("Ctrl + ") + QLatin1String(rest); };
  return {
      {keys("N"), desktop_texts::shellShortcutNewChat()},
      {keys("K"), desktop_texts::shellShortcutSelectModel()},
      {keys("/"), desktop_texts::shellShortcutOpenTemplates()},
      {keys("Enter"), desktop_texts::shellShortcutSendMessage()},
      {keys("S"), desktop_texts::shellShortcutSaveChat()},
      {keys("E"), desktop_texts::shellShortcutExportChat()},
      {keys("F"), desktop_texts::shellShortcutSearchInChat()},
      {keys("R"), desktop_texts::shellShortcutRestartChat()},
      {keys(","), desktop_texts::shellShortcutOpenSettings()},
      {keys("?"), desktop_texts::shellShortcutShowHelp()},
      {QStringLiteral("Escape"), desktop_texts::shellShortcutCloseDialogs()},
  };
}

// Must keep the order of getShortcutInfo: row 9 is "?" there and Ctrl+Shift+? here. The list can
// be static because it holds no translated text.
QKeySequence KeyboardShortcutsManager::keysOfRow(int row) {
  static const QList<QKeySequence> keys = {
      createShortcut(Qt::Key_N),
      createShortcut(Qt::Key_K),
      createShortcut(Qt::Key_Slash),
      createShortcut(Qt::Key_Return),
      createShortcut(Qt::Key_S),
      createShortcut(Qt::Key_E),
      createShortcut(Qt::Key_F),
      createShortcut(Qt::Key_R),
      createShortcut(Qt::Key_Comma),
      // "?" is Shift and "/" on most layouts.
      createShortcut(Qt::Key_Question, true),
      QKeySequence(Qt::Key_Escape),
  };
  // value() gives an empty sequence for a row outside the list, such as -1 or 11, where operator[]
  // would be out of bounds.
  return keys.value(row);
}

// Makes one key press with its modifiers, not a chord of several. Escape is built directly by the
// callers because it takes no Ctrl.
QKeySequence KeyboardShortcutsManager::createShortcut(Qt::Key key, bool shift) {
  return QKeySequence(QKeyCombination(shift ? (Qt::ControlModifier | Qt::ShiftModifier) : Qt::ControlModifier, key));
}

// An action missing from this list gets no shortcut on the main screen, even if keysFor names keys
// for it.
QList<ShortcutAction> KeyboardShortcutsManager::boundActions() {
  return {ShortcutAction::NewChat,       ShortcutAction::SelectModel,  ShortcutAction::OpenTemplates,
          ShortcutAction::SaveChat,      ShortcutAction::ExportChat,   ShortcutAction::SearchChats,
          ShortcutAction::RestartChat,   ShortcutAction::OpenSettings, ShortcutAction::ToggleSidebar,
          ShortcutAction::ShowShortcuts, ShortcutAction::CloseDialogs};
}

QList<QKeySequence> KeyboardShortcutsManager::keysFor(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::NewChat:
      return {createShortcut(Qt::Key_N)};
    case ShortcutAction::SelectModel:
      return {createShortcut(Qt::Key_K)};
    case ShortcutAction::OpenTemplates:
      return {createShortcut(Qt::Key_Slash)};
    case ShortcutAction::SaveChat:
      return {createShortcut(Qt::Key_S)};
    case ShortcutAction::ExportChat:
      return {createShortcut(Qt::Key_E)};
    case ShortcutAction::SearchChats:
      return {createShortcut(Qt::Key_F)};
    case ShortcutAction::RestartChat:
      return {createShortcut(Qt::Key_R)};
    case ShortcutAction::OpenSettings:
      return {createShortcut(Qt::Key_Comma)};
    case ShortcutAction::ToggleSidebar:
      return {createShortcut(Qt::Key_Backslash)};
    case ShortcutAction::ShowShortcuts:
      // "?" arrives with Shift on most layouts, with or without it on others; the screen
      // runs the action also when these match one key press together.
      return {createShortcut(Qt::Key_Question, true), createShortcut(Qt::Key_Question),
              createShortcut(Qt::Key_Slash, true)};
    case ShortcutAction::CloseDialogs:
      return {QKeySequence(Qt::Key_Escape)};
  }
  // Reached only by a value outside the enum; an empty list installs nothing.
  return {};
}

bool KeyboardShortcutsManager::isEnabled(ShortcutAction action, const ShortcutState& state) {
  switch (action) {
    case ShortcutAction::NewChat:
      // A running reply blocks a new chat only while a model is selected: replyIdle false and
      // modelSelected false still gives true.
      return state.replyIdle || !state.modelSelected;
    case ShortcutAction::RestartChat:
      return state.replyIdle;
    case ShortcutAction::ToggleSidebar:
      return state.desktopLayoutRequired;
    default:
      return true;
  }
}

KeyboardShortcutsHelp::KeyboardShortcutsHelp(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("keyboardShortcutsHelp"));
  const auto& s = AppTheme::current().scheme;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(shellTexts().keyboardShortcuts, this);
  title->setObjectName(QStringLiteral("shortcutsTitle"));
  title->setProperty("textStyle", QStringLiteral("titleLarge"));
  column->addWidget(title);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(32);
  grid->setVerticalSpacing(8);
  const auto rows = KeyboardShortcutsManager::getShortcutInfo();
  for (int i = 0; i < rows.size(); ++i) {
    auto* action = new QLabel(rows[i].actionLabel, this);
    action->setObjectName(QStringLiteral("shortcutAction"));
    auto* keys = new QLabel(rows[i].keyLabel, this);
    keys->setObjectName(QStringLiteral("shortcutKeys"));
    // The colours are written into each label's own sheet as it is built, so an open dialog keeps
    // them when the theme changes.
    keys->setStyleSheet(QStringLiteral("font-family:monospace;background:%1;border:1px solid %2;border-radius:6px;"
                                       "padding:2px 8px;")
                            .arg(cssColor(s.surfaceVariant), cssColor(withAlpha(s.outlineVariant, 200).rgba())));
    grid->addWidget(action, i, 0);
    grid->addWidget(keys, i, 1, Qt::AlignRight);
  }
  column->addLayout(grid);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* close = new QPushButton(shellTexts().close, this);
  close->setObjectName(QStringLiteral("shortcutsClose"));
  // Closes whichever dialog hosts this widget; placed in a window that is not a QDialog, the
  // button does nothing.
  connect(close, &QPushButton::clicked, this, [this]() {
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
  });
  buttons->addWidget(close);
  column->addLayout(buttons);
}

// Returns at once, as show() does not wait the way exec() would; the dialog frees itself and the
// help widget in it on closing. A null context gives a dialog without a parent.
void KeyboardShortcutsHelp::show(QWidget* context) {
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("keyboardShortcutsDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(shellTexts().keyboardShortcuts);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new KeyboardShortcutsHelp(dialog));
  dialog->setModal(true);
  dialog->show();
}

}  // namespace corvelle::app

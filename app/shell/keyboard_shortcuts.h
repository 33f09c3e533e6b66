#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QWidget>

namespace corvelle::app {

// One row of the shortcut help: the keys as shown and what they do.
struct ShortcutInfo {
  QString keyLabel;
  QString actionLabel;
};

// The main screen's bound shortcuts. The Command key of other desktops is Ctrl here.
enum class ShortcutAction {
  NewChat,
  SelectModel,
  OpenTemplates,
  SaveChat,
  ExportChat,
  SearchChats,
  RestartChat,
  OpenSettings,
  ToggleSidebar,
  ShowShortcuts,
  CloseDialogs,
};

// What the enablement of a shortcut depends on.
struct ShortcutState {
  bool replyIdle = true;
  bool modelSelected = false;
  bool desktopLayoutRequired = false;
};

class KeyboardShortcutsManager {
 public:
  // The eleven help rows, in order, in the current language.
  static QList<ShortcutInfo> getShortcutInfo();
  // The keys a help row names, as a person presses them (for the help's own test).
  static QKeySequence keysOfRow(int row);
  // Ctrl + key, with Shift only when asked for.
  static QKeySequence createShortcut(Qt::Key key, bool shift = false);
  static QList<ShortcutAction> boundActions();
  static QList<QKeySequence> keysFor(ShortcutAction action);
  // Whether the action runs in this state (a shortcut that is not enabled is ignored).
  static bool isEnabled(ShortcutAction action, const ShortcutState& state);
};

// The "Keyboard Shortcuts" dialog: action on the left, keys in a monospace box on the
// right, and a Close button.
class KeyboardShortcutsHelp : public QWidget {
  Q_OBJECT
 public:
  explicit KeyboardShortcutsHelp(QWidget* parent = nullptr);
  // Shows it modally over `context`'s window.
  static void show(QWidget* context);
};

}  // namespace corvelle::app

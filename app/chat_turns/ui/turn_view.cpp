/*
 * Builds the callbacks through which a turn reaches its chat screen. They share a guarded pointer
 * to the screen, so a turn that outlives the widget finds it gone instead of using a dangling
 * pointer.
 */
#include "chat_turns/ui/turn_view.h"

#include "chat_turns/ui/tool_confirmation_dialog.h"
#include "widgets/desktop_surfaces.h"

#include <QPointer>
#include <QWidget>

namespace corvelle::app {

TurnView makeTurnView(QWidget* screen, std::function<void()> setState) {
  // Each lambda copies this QPointer, and Qt clears the copies when the widget is destroyed.
  QPointer<QWidget> guard(screen);
  TurnView view;
  view.setState = std::move(setState);
  view.mounted = [guard]() { return !guard.isNull(); };
  view.showSnackBar = [guard](const TurnSnackBar& bar) {
    if (guard) showSnackBarIfPossible(guard, SnackBar{bar.text, bar.durationMs, bar.actionLabel, bar.action});
  };
  view.confirmTool = [guard](QString toolName, QVariantMap arguments) -> QCoro::Task<bool> {
    // A screen that is gone refuses: nobody is there to answer.
    if (!guard) co_return false;
    auto asking = ToolConfirmationDialog::ask(guard, std::move(toolName), std::move(arguments));
    co_return co_await std::move(asking);
  };
  return view;
}

}  // namespace corvelle::app

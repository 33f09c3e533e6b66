#pragma once

#include "schedules/scheduled_prompt.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app_startup.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QDialog;

namespace corvelle::app {

class AppLifecycle;
class ChatActions;
class ChatColumn;
class ContextUsageIndicator;
class DesktopShell;
class ModelSelector;
class SidebarFooter;
class SidebarView;

// How the main screen lays itself out at the current width.
enum class FrameMode { Shell, Wide, Narrow };
FrameMode frameModeFor(double width);

// The main chat screen: the frame (desktop shell, wide or narrow layout) around the chat
// column, with the model selector, the chat actions, the keyboard shortcuts, and the
// start-up that chooses the model. The sidebar items, the sidebar footer, the chat column
// and the composer are slots that their own screens fill.
class MainApp : public QWidget {
  Q_OBJECT
 public:
  explicit MainApp(QWidget* parent = nullptr);
  ~MainApp() override;

  FrameMode frameMode() const { return _mode; }
  // The slots, by object name: "sidebarItemsSlot", "sidebarFooterSlot", "chatColumnSlot"
  // (holding "messageListSlot" and "composerSlot") and "chatActionsSlot".
  QWidget* sidebarItemsSlot() const { return _sidebarItems; }
  QWidget* sidebarFooterSlot() const { return _sidebarFooter; }
  QWidget* chatColumnSlot() const { return _chatColumn; }
  QWidget* chatActionsSlot() const { return _chatActionsSlot; }
  ChatColumn* chatColumn() const { return _column; }

  // Runs a shortcut's action when it is enabled in the current state; false otherwise.
  bool trigger(ShortcutAction action);
  ShortcutState shortcutState() const;

  // Rebuilds what depends on the chat session state.
  void refresh();

  // The scheduled-prompt dialog; `execute` marks the prompt done, `dismiss` takes it off
  // the due list, `send` sends its text in the open chat.
  struct ScheduledPromptActions {
    std::function<void(QString id)> execute;
    std::function<void(QString id)> dismiss;
    std::function<void(QString text)> send;
  };
  void onScheduledPromptDue(const ScheduledPrompt& prompt, ScheduledPromptActions actions);
  // What "Send Now" does after the dialog closed.
  void sendScheduledPromptNow(const ScheduledPrompt& prompt, const ScheduledPromptActions& actions);

  // A what's-new entry's route.
  void openWhatsNewRoute(const QString& route);

  // Loads a local model behind the non-dismissible loading dialog; never throws.
  QCoro::Task<> loadModelWithProgress(QString path, std::optional<QDateTime> downloadedAt);
  bool loadingDialogOpen() const { return _loadingDialogOpen; }

  // Onboarding's local model is downloaded: switch to it.
  QCoro::Task<> onOnboardingModelReady(QString modelId, QString path, std::optional<QDateTime> downloadedAt);

  // Tests swap the model sources.
  static void setModelSourcesForTesting(ModelSources* sources);

 Q_SIGNALS:
  void startupFinished();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> startup();
  QCoro::Task<> lateSteps();
  QCoro::Task<> chooseModel();
  void askCrashDialog(const PendingCrash& crash, std::function<void(bool)> answered);
  void buildFrame(FrameMode mode);
  void orderTabStops();
  void releaseSlots();
  void applyColumnTheme();
  void toggleSidebar();
  void openSettings(int section = 0);
  void setDrawerOpen(bool open);
  void installShortcuts();
  void onApplicationStateChanged(Qt::ApplicationState state);
  ModelSources& sources();

  FrameMode _mode = FrameMode::Narrow;
  bool _built = false;
  bool _started = false;
  bool _loadingDialogOpen = false;
  QPointer<QWidget> _frame;
  QPointer<DesktopShell> _shell;
  QPointer<QWidget> _progress;
  QPointer<QWidget> _drawer;
  QPointer<QWidget> _wideSidebar;
  QPointer<QLabel> _appTitle;  // the product name in the sidebar, drawer or wide header
  ModelSelector* _modelSelector;
  QWidget* _chatActions;
  QWidget* _chatActionsSlot;
  QWidget* _sidebarItems;
  QWidget* _sidebarFooter;
  QWidget* _chatColumn;
  SidebarView* _sidebar;
  SidebarFooter* _footer;
  ChatActions* _actions;
  ChatColumn* _column = nullptr;
  ContextUsageIndicator* _contextIndicator = nullptr;
  std::unique_ptr<AppLifecycle> _lifecycle;
  bool _leftOnce = false;  // the app was left (inactive, hidden) at least once
  std::unique_ptr<ModelSources> _screenSources;
};

}  // namespace corvelle::app

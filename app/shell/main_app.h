#pragma once

#include "conversation/ui/chat_column_theme.h"
#include "schedules/scheduled_prompt.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app_startup.h"

#include <QCoroTask>
#include <QList>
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
class MemoryChipBay;
class RadioPane;
class ScreenImageStudio;
class ModelSelector;
class CharacterMascot;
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
  // Shows the open chat's character mascot when its card has one the person did not hide.
  void refreshMascot();

  // A due scheduled prompt (the manager's hook): after the current frame, the dialog whose
  // "Dismiss" and "Send Now" answer the manager. Not shown once the screen is gone.
  void onScheduledPromptDue(const ScheduledPrompt& prompt);
  // "Send Now" after the dialog closed: completes the prompt, then sends its text into the
  // open chat, or says that a model is needed when none is selected or a reply runs.
  void sendScheduledPromptNow(const ScheduledPrompt& prompt);
  // The text as the person's message of the open chat; false (and said so) when no model is
  // selected or a reply runs.
  bool sendPromptText(const QString& text);
  // Opens the chat handed over by an agent task and takes the hand-off; while a reply runs
  // it waits for the next rebuild with the reply done.
  void consumeChatHandoff();

  // A what's-new entry's route.
  void openWhatsNewRoute(const QString& route);

  // Loads a local model behind the non-dismissible loading dialog; never throws.
  QCoro::Task<> loadModelWithProgress(QString path, std::optional<QDateTime> downloadedAt);
  bool loadingDialogOpen() const { return _loadingDialogOpen; }

  // Onboarding's local model is downloaded: switch to it.
  QCoro::Task<> onOnboardingModelReady(QString modelId, QString path, std::optional<QDateTime> downloadedAt);
  // While the hosted onboarding chat runs: the on-device model of the onboarding settings,
  // downloaded in the background (or found downloaded), then switched to.
  void setupOnboardingLocalModel();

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
  // The notes of a version the person has not seen, once the start-up is done.
  QCoro::Task<> offerWhatsNew();
  QCoro::Task<> chooseModel();
  void askCrashDialog(const PendingCrash& crash, std::function<void(bool)> answered);
  void buildFrame(FrameMode mode);
  // The sidebar's view and footer: built with the frame when it shows them, else after the
  // first frame, or when the drawer opens first.
  void ensureSidebar();
  bool sidebarShown() const;
  // What the first frame does not show (the sidebar when it is not in the frame, the offline
  // chip and the chat actions), built once that frame is on the screen.
  void buildAfterFirstFrame();
  void buildHiddenParts();
  void showRadioPane(bool shown);
  void showImageStudioPane(bool shown);
  void orderTabStops();
  void releaseSlots();
  void applyColumnTheme();
  ChatColumnTheme columnTheme() const;
  void toggleSidebar();
  void openSettings(int section = 0);
  void setDrawerOpen(bool open);
  void installShortcuts();
  void onApplicationStateChanged(Qt::ApplicationState state);
  ModelSources& sources();

  FrameMode _mode = FrameMode::Narrow;
  bool _built = false;
  bool _started = false;
  bool _hiddenPartsBuilt = false;
  QPointer<QObject> _firstFrameWatch;  // the window handle watched for its first expose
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
  SidebarView* _sidebar = nullptr;
  SidebarFooter* _footer = nullptr;
  ChatActions* _actions = nullptr;
  ChatColumn* _column = nullptr;
  MemoryChipBay* _memoryChips = nullptr;
  // The bound character's mascot over the chat area, made on first need.
  CharacterMascot* _mascot = nullptr;
  QString _mascotCardId;
  ContextUsageIndicator* _contextIndicator = nullptr;
  QPointer<RadioPane> _radioPane;
  QList<QPointer<QWidget>> _hiddenForRadio;  // the chat's parts the radio pane stands in for
  QPointer<ScreenImageStudio> _studioPane;
  QList<QPointer<QWidget>> _hiddenForStudio;  // the chat's parts the studio stands in for
  std::unique_ptr<AppLifecycle> _lifecycle;
  bool _leftOnce = false;  // the app was left (inactive, hidden) at least once
  std::unique_ptr<ModelSources> _screenSources;
};

}  // namespace corvelle::app

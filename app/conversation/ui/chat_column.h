#pragma once

#include "conversation/composer_send.h"
#include "conversation/ui/chat_column_theme.h"

#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;
class QLabel;
class QStackedWidget;
class QToolButton;
class QWidget;

namespace corvelle::app {

class AttachmentContextBar;
class ChatListView;
class EmptyChatView;
class MessageInputArea;
class MessageListModel;
class PlainMessagePainter;
class SlashCommandOverlay;

// The chat column of the main chat screen, placed into the screen's slots: the template
// draft bar, the attachment bar and the crisis banner above the message list, the usage
// teaser and the list (or the empty chat view) in the list slot, and the composer stack
// in the composer slot. It keeps no chat state of its own: every handler changes the
// session and asks the screen to rebuild, and `refresh` shows the session.
class ChatColumn : public QObject {
  Q_OBJECT
 public:
  // Built in `theme` from the start, so that its parts are styled once.
  ChatColumn(QWidget* screen, QWidget* columnSlot, QWidget* listSlot, QWidget* composerSlot,
             const ChatColumnTheme& theme = {});
  ~ChatColumn() override;

  void refresh();
  void setTheme(const ChatColumnTheme& theme);
  // Starts a new request for today's cloud summary (on return to the foreground).
  void refreshUsageTeaser();

  ComposerRouter& router() { return *_router; }
  ChatListView* listView() const { return _list; }
  MessageListModel* model() const { return _model; }
  MessageInputArea* composer() const { return _composer; }
  // Makes the strip a running tool turn shows above the composer; set by start-up, as the
  // turn lives above this area. None: no strip.
  using StripFactory = std::function<QWidget*(QWidget* parent)>;
  static void setProgressStripFactory(StripFactory factory);
  // Opens the agent task launch sheet (over the context, for the model and the open chat's id);
  // set by start-up, as agent tasks live above this area. While the chat is empty the composer
  // stack offers it, and a right-click on the empty chat does too. None: not offered.
  using RunAsAgent = std::function<void(QWidget* context, QString modelRef, QString chatUuid)>;
  static void setRunAsAgent(RunAsAgent open);
  void runAsAgent();
  // The screen's rebuild; the column calls it after every change of the session.
  std::function<void()> rebuildScreen;

  // Removal of one of the person's messages and every newer one: asks first.
  void askRemoveFromMessage(const QString& messageId);
  void removeFromMessage(const QString& messageId);
  // The full quick-action menu of a message at `globalPos` (right-click, context-menu key).
  void showMessageMenu(const QString& messageId, const QPoint& globalPos);
  void openAttachmentMenu();

 private:
  void rebuild();
  void updateComposer();
  void updateDraftBar();
  void updateBanner();
  void updateTeaser();
  void placePill();
  void updateSlashOverlay();
  void placeSlashOverlay();
  void ensureDraftBar();
  void applyDraftBarTheme();
  void ensureAttachmentBar();
  void ensureTeaser();
  void applyTeaserTheme();
  void ensurePill();
  void applyPillTheme();
  void ensureSlashOverlay();
  void closeSlashOverlay();
  void completeSlashCommand(const QString& name);
  bool handleSlashKey(QKeyEvent* event);
  void ensureFetchingRow();
  void updateAgentRow();
  void showEmptyChatMenu(const QPoint& at);
  bool eventFilter(QObject* watched, QEvent* event) override;
  QCoro::Task<> openAttachmentMenuAsync();
  QCoro::Task<> editDraft();

  QPointer<QWidget> _screen;
  QPointer<QWidget> _listSlot;
  std::unique_ptr<ComposerRouter> _router;
  ChatColumnTheme _theme;
  MessageListModel* _model;
  ChatListView* _list;
  EmptyChatView* _empty;
  QStackedWidget* _listStack;
  QWidget* _draftBar = nullptr;
  QLabel* _draftText = nullptr;
  QWidget* _limited;
  AttachmentContextBar* _attachmentBar = nullptr;
  QWidget* _bannerSlot;
  QPointer<QWidget> _banner;
  QWidget* _teaser = nullptr;
  QLabel* _teaserText = nullptr;
  QWidget* _fetching = nullptr;
  QWidget* _composerBox;
  QPointer<QWidget> _progressStrip;
  QWidget* _agentRow = nullptr;
  MessageInputArea* _composer;
  QToolButton* _pill = nullptr;
  SlashCommandOverlay* _slashOverlay = nullptr;
  bool _teaserRequested = false;
  std::optional<nlohmann::ordered_json> _teaserSummary;
};

}  // namespace corvelle::app

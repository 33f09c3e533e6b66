// The main window driven as a desktop user drives it: right-click menus, the context-menu
// key, every listed shortcut, and buttons that always answer.
#include "agents/ui/approval_dialog.h"
#include "agents/ui/screen_task_archive.h"
#include "agents/ui/screen_tasks.h"
#include "app/shell/main_screen_window.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/model_picker.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_item_options.h"
#include "chat_store/ui/sidebar_chat_list_model.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "chat_turns/reply_writer.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/chat_list_view.h"
#include "conversation/ui/message/message_actions.h"
#include "conversation/ui/message/message_item.h"
#include "conversation/ui/message/rich_message_painter.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/desktop_texts.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/interface_basics.h"
#include "shell/desktop_shell.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app.h"
#include "shell/page_frame.h"
#include "shell/sidebar/sidebar_view.h"
#include "shell/themes/app_theme.h"
#include "startup/persona_turn_wiring.h"
#include "tool_turns/orvik_progress.h"
#include "tool_turns/ui/orvik_progress_bar.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

using Window = corvelle::test::MainScreenWindow;

// The shown window that is, or directly holds, the widget `name`: a menu or dialog parented
// to the main window is a window of its own, not the main window.
QWidget* shownTopLevel(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    if (w->objectName() == name) return w;
    // findChildren() also descends into menus and dialogs that are parented to w. Comparing
    // window() leaves those out; such a window is found in its own turn of the outer loop. Without
    // the check a button inside a dialog would be credited to the main window behind it.
    for (QWidget* child : w->findChildren<QWidget*>(name))
      if (child->window() == w) return w;
  }
  return nullptr;
}

// Gives null both when nothing of that name is shown and when what is found is not itself a menu,
// for instance a window that merely holds a widget of that name.
QMenu* shownMenu(const QString& name) { return qobject_cast<QMenu*>(shownTopLevel(name)); }

// Closes every window but `keep` that a step left open.
void closeOthers(QWidget* keep) {
  // Closing one window can reveal or open another, and some go only once events are processed, so
  // the sweep is repeated three times. With a null `keep`, as TearDown() passes, the main window
  // is closed too.
  for (int round = 0; round < 3; ++round) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w == keep || !w->isVisible()) continue;
      // Dialogs are rejected instead of just closed, so code waiting for their result gets the
      // answer for "cancelled".
      if (auto* dialog = qobject_cast<QDialog*>(w))
        dialog->reject();
      else
        w->close();
    }
    QApplication::processEvents();
  }
}

QString storeChat(const QString& uuid, const QString& title) {
  // The messages field is JSON inside JSON: the list is stored as a string, not as an array.
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json e = {{"title", title.toStdString()},
                              {"uuid", uuid.toStdString()},
                              {"messages", R"([{"role":"user","content":"Hello"}])"},
                              {"createdAt", "2026-05-10T08:00:00.000"}};
  const QString text = encodeCompact(e);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string.
  EXPECT_TRUE(ChatListStore::instance().append(text));
  return text;
}

// The time is in milliseconds since the epoch. Callers give newer messages larger numbers and put
// them first, since messages() holds the newest at the front.
ChatMessage text(const QString& id, bool fromUser, const QString& body, qint64 ms) {
  ChatMessage m;
  m.id = id;
  m.authorId = fromUser ? user().id : assistant().id;
  m.text = body;
  m.createdAt = QDateTime::fromMSecsSinceEpoch(ms);
  return m;
}

// Sends the context-menu event itself and not a mouse press, because turning a right click into
// that event is the window system's part. It goes to the viewport, in the viewport's coordinates,
// and the event loop runs once so that callers can look for the menu straight away.
void rightClick(QAbstractScrollArea* view, const QPoint& atInViewport) {
  QContextMenuEvent event(QContextMenuEvent::Mouse, atInViewport, view->viewport()->mapToGlobal(atInViewport));
  QApplication::sendEvent(view->viewport(), &event);
  QApplication::processEvents();
}

// A key press has no pointer position, so the event carries the point (0, 0). The receiver must
// choose what the menu is for from its current row or its newest message, not from the position.
void menuKey(QWidget* focused) {
  QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(), focused->mapToGlobal(QPoint()));
  QApplication::sendEvent(focused, &event);
  QApplication::processEvents();
}

// Separators are left out, but the heading is an action as well, so "menuTitle" appears in the
// list.
QStringList actionNames(QMenu* menu) {
  QStringList names;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) names << a->objectName();
  return names;
}

// Offline mode, as the settings store it.
void useOfflineMode() {
  // The present configuration is copied and only its mode changed, so the other settings are saved
  // back as they were.
  InferenceConfig config = InferenceManager::instance().config();
  config.mode = InferenceMode::Offline;
  ASSERT_TRUE(corvelle::test::runTask(InferenceManager::instance().saveConfig(config)));
}

// The home folder is the first member, so it is set up before anything else here touches the
// settings and is removed last.
struct DesktopFixture : ::testing::Test {
  TempHome home;
  InferenceConfig config;
  void SetUp() override {
    // The inference manager is shared by the whole process. Its configuration is remembered here
    // and saved again in TearDown(), so a test may switch modes freely.
    config = InferenceManager::instance().config();
    resetChatStoresForTesting();
    resetSessionForTesting();
    // Comes after the session reset, so the tests work with a session that has its preferences.
    session().sharedPrefs = &Preferences::instance();
    AppTheme::resetForTesting();
    RichMessagePainter::install();
  }
  void TearDown() override {
    // Windows go first, because they show the stores and the session that are reset below.
    closeOthers(nullptr);
    corvelle::test::runTask(InferenceManager::instance().saveConfig(config));
    // Takes back the painter that SetUp() installed for the whole process.
    setTextMessagePainterFactory({});
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
};

}  // namespace

TEST_F(DesktopFixture, MessagesOfBothKindsOpenTheirActionsOnRightClickAndTheMenuKey) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Answers"));
  session().currentChatUuid = QStringLiteral("c1");
  // Newest first: the reply at 2000 ms stands before the question at 1000 ms. Later steps rely on
  // this, such as the check of messages().at(1) after the edit, which means the question.
  messages() = {text(QStringLiteral("a1"), false, QStringLiteral("The answer is forty-two."), 2000),
                text(QStringLiteral("u1"), true, QStringLiteral("What is the answer?"), 1000)};
  Window window;
  window.build();
  // Building the window starts the screen, but the frame with sidebar and chat appears after
  // further events; the steps below need its widgets.
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  window.screen->refresh();
  auto* list = window.findChild<ChatListView*>();
  ASSERT_NE(list, nullptr);
  // Forces the layout now, so that rowRect() returns real positions to click on.
  list->layoutNow();

  struct Case {
    const char* id;
    const char* titleStart;
    const char* quoted;
  } cases[] = {{"u1", "Your message:", "What is the answer?"}, {"a1", "Reply:", "The answer is forty-two."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The view's rows need not follow the order of messages(), so the row is found by the
    // message's id; -1 means that it was not found.
    int row = -1;
    for (int r = 0; r < list->model()->rowCount(); ++r)
      if (list->model()->messageAt(r).id == QLatin1String(c.id)) row = r;
    ASSERT_GE(row, 0);
    const QPoint at = list->rowRect(row).center();
    rightClick(list, at);
    QMenu* menu = shownMenu(QStringLiteral("messageContextMenu"));
    ASSERT_NE(menu, nullptr);
    // Beside the message, over the main window (not a stray window of its own).
    EXPECT_EQ(menu->parentWidget(), &window);
    // At the click, unless the screen's edge pushed it aside.
    const QPoint clicked = list->viewport()->mapToGlobal(at);
    const QRect screen = menu->screen()->availableGeometry();
    // Where the whole menu fits on the screen from the click on, it must open exactly there.
    // Otherwise the screen may have shifted it, and it is enough that it lies within 8 pixels of
    // the click or entirely on the screen.
    if (screen.contains(QRect(clicked, menu->size())))
      EXPECT_EQ(menu->pos(), clicked);
    else
      EXPECT_TRUE(menu->geometry().adjusted(-8, -8, 8, 8).intersects(QRect(clicked, QSize(1, 1))) ||
                  screen.contains(menu->geometry()));
    const QString title = menu->findChild<QAction*>(QStringLiteral("menuTitle"))->text();
    EXPECT_TRUE(title.startsWith(QLatin1String(c.titleStart))) << title.toStdString();
    EXPECT_TRUE(title.contains(QLatin1String(c.quoted))) << title.toStdString();
    const QStringList names = actionNames(menu);
    // These four entries are common to questions and replies; the check after the loop covers the
    // one that differs.
    for (const char* entry : {"quick_explain", "quick_edit", "quick_branch", "quick_copy"})
      EXPECT_TRUE(names.contains(QLatin1String(entry))) << entry;
    // Only the person's own messages can be removed, and only from here.
    EXPECT_EQ(names.contains(QStringLiteral("quick_delete")), QLatin1String(c.id) == QLatin1String("u1"));
    menu->close();
    QApplication::processEvents();
  }

  // The context-menu key opens the same menu for the newest message in view.
  list->setFocus();
  // The reply is the newer of the two messages, so the title must quote "forty-two".
  menuKey(list);
  QMenu* menu = shownMenu(QStringLiteral("messageContextMenu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("menuTitle"))->text().contains(QStringLiteral("forty-two")));
  menu->close();
  QApplication::processEvents();

  // Edit from the menu rewrites the person's message in a dialog over the main window.
  int userRow = list->model()->messageAt(0).id == QStringLiteral("u1") ? 0 : 1;
  rightClick(list, list->rowRect(userRow).center());
  menu = shownMenu(QStringLiteral("messageContextMenu"));
  ASSERT_NE(menu, nullptr);
  menu->findChild<QAction*>(QStringLiteral("quick_edit"))->trigger();
  // trigger() runs the action but does not dismiss the popup as a click would, so the menu is
  // closed by hand.
  menu->close();
  QWidget* edit = nullptr;
  // The dialog may open only after the action has gone through the event loop. The pointer is
  // assigned inside the condition, so the steps below use exactly the window that ended the wait.
  ASSERT_TRUE(waitUntil([&]() { return (edit = shownTopLevel(QStringLiteral("messageEditDialog"))) != nullptr; }));
  EXPECT_EQ(edit->parentWidget(), &window);
  edit->findChild<QPlainTextEdit*>(QStringLiteral("promptField"))->setPlainText(QStringLiteral("What is six by nine?"));
  edit->findChild<QToolButton*>(QStringLiteral("promptSave"))->click();
  // Saving also finishes later, hence the wait instead of a direct comparison. Index 1 is the
  // question, behind the newer reply.
  ASSERT_TRUE(waitUntil([]() { return messages().at(1).text == QStringLiteral("What is six by nine?"); }));

  // The action row's "Quick Actions" opens its short list as a menu too, with the reply named.
  auto* item = window.findChild<MessageItem*>();
  // Message items are drawn into the list from off screen and need not be children of the window,
  // so the search falls back to all widgets of the application.
  if (!item) {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* found = qobject_cast<MessageItem*>(w)) item = found;
  }
  ASSERT_NE(item, nullptr);
  // Hovering a button of the reply's action row shows what it does.
  auto* copy = item->findChild<QToolButton*>(QStringLiteral("actionCopy"));
  ASSERT_NE(copy, nullptr);
  // The button's own position says nothing about where it is seen, because the item is not placed
  // in the list. screenPos() translates a point of the item to the spot where the list draws it,
  // and from there it goes into viewport coordinates.
  const QPoint over = list->viewport()->mapFromGlobal(item->screenPos(copy->mapTo(item, copy->rect().center())));
  QHelpEvent hover(QEvent::ToolTip, over, list->viewport()->mapToGlobal(over));
  // The list's viewport is what lies under the pointer, so it receives the tooltip event and has
  // to find the button for it.
  QApplication::sendEvent(list->viewport(), &hover);
  EXPECT_EQ(QToolTip::text(), AppLocalizations::current().conversationMsgCopy());
  // The tooltip is shared by the whole application; it is hidden so that it does not stay open
  // over the next steps.
  QToolTip::hideText();
  // A copy says so next to the button, where the list draws it, not at the window's edge.
  copy->click();
  auto* bubble = window.findChild<QLabel*>(QStringLiteral("copiedBubble"));
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->text(), AppLocalizations::current().conversationMsgMessageCopied());
  // The button's rectangle as seen in the main window, worked out through the item's drawn
  // position again.
  const QRect drawn(window.mapFromGlobal(item->screenPos(copy->mapTo(item, QPoint(0, 0)))), copy->size());
  const QRect b = bubble->geometry();
  // Beside the button means that the two overlap horizontally and that the vertical gap is at most
  // 8 pixels. The smaller of the two distances is taken, so the bubble may sit above or below.
  EXPECT_TRUE(b.left() <= drawn.right() && b.right() >= drawn.left()) << b.x() << " " << drawn.x();
  EXPECT_LE(std::min(std::abs(b.bottom() - drawn.top()), std::abs(b.top() - drawn.bottom())), 8)
      << b.y() << " " << drawn.y();
  // So does "Share", which copies on this desktop.
  auto* share = item->findChild<QToolButton*>(QStringLiteral("actionShare"));
  ASSERT_NE(share, nullptr);
  // Emptied first, so that the check after the click proves that this copy added no snack bar and
  // reported through the bubble alone.
  window.snacks.clear();
  share->click();
  // Looked up again, because the second message may come in a new bubble and the old pointer may
  // be gone.
  bubble = window.findChild<QLabel*>(QStringLiteral("copiedBubble"));
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->text(), AppLocalizations::current().conversationMsgCopiedShareUnavailable());
  EXPECT_TRUE(window.snacks.isEmpty()) << window.snacks.join(QLatin1Char('|')).toStdString();
  item->showQuickActions(false);
  menu = shownMenu(QStringLiteral("quickActionsMenu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->parentWidget(), &window);
  // Editing belongs to the full context menu; the short list leaves it out.
  EXPECT_FALSE(actionNames(menu).contains(QStringLiteral("quick_edit")));
  menu->close();
}

TEST_F(DesktopFixture, SidebarRowsOpenTheirOptionsOnRightClickAndTheMenuKey) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Garden plans"));
  storeChat(QStringLiteral("c2"), QStringLiteral("Tax letters"));
  Window window;
  window.build();
  // Keyboard focus reaches the list only in the active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  auto* sidebar = window.findChild<SidebarView*>();
  auto* list = sidebar->list();
  int row = -1;
  // The sidebar has an order of its own, so the row is found by the chat's id and not assumed from
  // the order of storing.
  for (int r = 0; r < sidebar->model()->rowCount(); ++r)
    if (sidebar->model()->index(r).data(SidebarChatListModel::UuidRole).toString() == QStringLiteral("c2")) row = r;
  ASSERT_GE(row, 0);
  rightClick(list, list->visualRect(sidebar->model()->index(row)).center());
  QMenu* menu = shownMenu(QStringLiteral("chatItemMenu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->parentWidget(), &window);
  EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("menuTitle"))->text(), QStringLiteral("Tax letters"));
  // The whole list is compared, so a new, missing or moved entry fails here. The heading counts as
  // the first entry.
  EXPECT_EQ(actionNames(menu), (QStringList{"menuTitle", "optionPin", "optionArchive", "optionMove", "optionRename",
                                            "optionTags", "optionDelete"}));
  menu->findChild<QAction*>(QStringLiteral("optionPin"))->trigger();
  menu->close();
  // Pinning takes effect during trigger(), so the store can be asked without a wait.
  EXPECT_TRUE(ChatListStore::instance().infoAt(ChatListStore::instance().firstIndexOf(QStringLiteral("c2"))).pinned);

  // Tab reaches the list; the menu key acts on its current row; tags are one entry away.
  list->setFocus();
  // The list has a current row as soon as it has the focus, without a click before; the menu key
  // needs one to act on.
  ASSERT_TRUE(list->currentIndex().isValid());
  const QString current = list->currentIndex().data(SidebarChatListModel::UuidRole).toString();
  menuKey(list);
  menu = shownMenu(QStringLiteral("chatItemMenu"));
  ASSERT_NE(menu, nullptr);
  // Which chat is current depends on the order after the pinning, so the expected title is read
  // from the store instead of being written down.
  const QString expectedTitle =
      ChatListStore::instance().infoAt(ChatListStore::instance().firstIndexOf(current)).title.value_or(QString());
  EXPECT_EQ(menu->findChild<QAction*>(QStringLiteral("menuTitle"))->text(), expectedTitle);
  menu->findChild<QAction*>(QStringLiteral("optionTags"))->trigger();
  menu->close();
  // The tags sheet opens after the action returns, so the test waits for it and then dismisses it
  // before it goes on.
  ASSERT_TRUE(waitUntil([]() { return shownTopLevel(QStringLiteral("manageTagsSheet")) != nullptr; }));
  closeOthers(&window);

  // Delete asks first by default.
  rightClick(list, list->visualRect(list->currentIndex()).center());
  menu = shownMenu(QStringLiteral("chatItemMenu"));
  ASSERT_NE(menu, nullptr);
  menu->findChild<QAction*>(QStringLiteral("optionDelete"))->trigger();
  menu->close();
  ASSERT_TRUE(waitUntil([]() { return shownTopLevel(QStringLiteral("deleteChatDialog")) != nullptr; }));
  // Both chats are still stored while the question is open, and again after closeOthers() has
  // rejected it: nothing is removed ahead of a yes.
  EXPECT_EQ(ChatListStore::instance().count(), 2);
  closeOthers(&window);
  EXPECT_EQ(ChatListStore::instance().count(), 2);
}

TEST_F(DesktopFixture, SlashCommandsRunOnTheMainScreenWithoutAModel) {
  useOfflineMode();
  ASSERT_TRUE(corvelle::test::runTask(InferenceManager::instance().initialize()));
  // This state is the point of the test: a command has to be recognised before the check that
  // turns messages away, or it would be refused along with them.
  ASSERT_TRUE(sender::refusalNow().has_value());  // no model loaded: a message is refused before it is routed
  Window window;
  window.build();
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  QStringList sent;
  auto* column = window.screen->chatColumn();
  // The sending route is replaced by one that notes the text, so a command mistaken for a message
  // would show up in `sent` instead of reaching a model.
  column->router().routes().send = [&sent](QString text, std::optional<QString>) -> QCoro::Task<> {
    sent << text;
    co_return;
  };
  window.findChild<QPlainTextEdit*>(QStringLiteral("composerField"))->setPlainText(QStringLiteral("/theme dark"));
  column->composer()->sendCurrent();
  // The command answers with a snack bar, which may come a little later; once it is there the list
  // of sent texts can be trusted to be complete.
  ASSERT_TRUE(waitUntil([&]() { return window.snacks.contains(QStringLiteral("Dark theme applied")); }));
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("brightness"), {}), QStringLiteral("dark"));
}

TEST_F(DesktopFixture, EveryShortcutInTheHelpDoesWhatItSays) {
  useOfflineMode();  // the picker opens without a server
  storeChat(QStringLiteral("c1"), QStringLiteral("Kept"));
  Window window;
  window.build();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  QStringList sent;
  // As in the slash-command test, sending ends in a list; here the shortcut for "Send message" is
  // judged by it.
  window.screen->chatColumn()->router().routes().send = [&sent](QString text, std::optional<QString>) -> QCoro::Task<> {
    sent << text;
    co_return;
  };
  // Puts a chat with a reply and a question in place. Saving, exporting, finding and restarting
  // need one, and "New chat" has to have something to clear. It runs anew for each of these rows,
  // since an earlier shortcut may have emptied the chat.
  auto openChat = []() {
    session().currentChatUuid = QStringLiteral("c1");
    messages() = {text(QStringLiteral("a1"), false, QStringLiteral("Hi"), 2000),
                  text(QStringLiteral("u1"), true, QStringLiteral("Hello"), 1000)};
  };
  // Returns a check to be run later, not a result. The inner function keeps a copy of the pointer,
  // which stays valid because it points to a string literal.
  auto shown = [](const char* name) {
    return [name]() { return waitUntil([name]() { return shownTopLevel(QLatin1String(name)) != nullptr; }, 15000); };
  };
  // `prepare` sets up what the shortcut needs and may be empty; `effect` tells whether it did what
  // its line promises.
  struct Row {
    std::function<void()> prepare;
    std::function<bool()> effect;
  };
  // The rows are matched with the help's lines by position. A shortcut added to the help needs its
  // row at the same place here, or later keys would be checked against the wrong effect.
  const QList<Row> rows = {
      // New chat
      {openChat, []() { return !session().currentChatUuid && messages().isEmpty(); }},
      // Select model
      {{}, shown("modelPickerDialog")},
      // Open templates
      {{}, shown("desktopScreenDialog")},
      // Send message: from the composer
      {[&window]() {
         // Offline mode without a loaded model refuses every send before it is routed.
         InferenceManager::instance().setModeSync(InferenceMode::Auto);
         // Sending also asks for a chosen model; any name will do, because the route is stubbed.
         session().currentModelName = QStringLiteral("m");
         auto* field = window.findChild<QPlainTextEdit*>(QStringLiteral("composerField"));
         field->setFocus();
         field->setPlainText(QStringLiteral("ship it"));
       },
       [&sent]() { return waitUntil([&sent]() { return sent == QStringList{QStringLiteral("ship it")}; }, 15000); }},
      // Save chat
      {openChat, [&window]() { return window.snacks.contains(desktop_texts::shellChatSaved()); }},
      // Export chat
      {openChat, shown("shareExportSheet")},
      // Find in chat
      {openChat, shown("chatSearchDialog")},
      // Restart chat: asks first
      {openChat, shown("restartChatDialog")},
      // Open settings
      {{}, shown("desktopSettingsSurface")},
      // Show shortcuts help
      {{}, shown("keyboardShortcutsDialog")},
      // Close dialogs: a page pushed over the main screen goes
      {[&window]() {
         // Any widget serves as a page here; the shortcut only has to take the top one away.
         SurfaceBuilder page = [](QDialog*) -> QWidget* { return new QLabel(QStringLiteral("page")); };
         corvelle::platform::detach(window.navigator->push(std::move(page)), "test page");
         // Depth 2 is the main screen plus the page just pushed. Without this check the expected
         // depth of 1 could be reached with nothing closed.
         ASSERT_EQ(window.navigator->depth(), 2);
       },
       [&window]() { return window.navigator->depth() == 1; }},
  };
  const auto help = KeyboardShortcutsManager::getShortcutInfo();
  // Guards the indexing in the loop: a help line without a row stops the test here.
  ASSERT_EQ(help.size(), rows.size());
  for (int i = 0; i < help.size(); ++i) {
    SCOPED_TRACE((help[i].keyLabel + QStringLiteral(" ") + help[i].actionLabel).toStdString());
    window.activateWindow();
    // The main screen takes the focus first, and the preparation may then move it, as the one for
    // sending does when it focuses the composer.
    window.screen->setFocus();
    if (rows[i].prepare) rows[i].prepare();
    // The preparations change the session and the messages directly, so the screen has to be told
    // to catch up before the keys arrive.
    window.screen->refresh();
    QApplication::processEvents();
    // There is no focus widget when the focus has been lost, so the main screen serves as the
    // target in that case.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.screen;
    QTest::keySequence(target, KeyboardShortcutsManager::keysOfRow(i));
    QApplication::processEvents();
    EXPECT_TRUE(rows[i].effect());
    // A dialog left open would catch the next shortcut, so each round ends with the main window
    // alone.
    closeOthers(&window);
  }
}

// What the person can see of the app: the open windows, the snack bars, the main window's
// visible widgets with their texts, and the chat's state.
QString visibleState(Window& window) {
  // The result is one long text, meant only for comparing a before with an after. Positions and
  // colours are not part of it, so a change in those alone counts as no answer.
  QStringList parts;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) parts << QStringLiteral("window:") + w->metaObject()->className() + w->objectName();
  parts << window.snacks.join(QLatin1Char('|'));
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString line = w->objectName() + QLatin1Char(' ') + w->metaObject()->className();
    if (auto* l = qobject_cast<QLabel*>(w)) line += l->text();
    // The checked state is added to the caption, so a toggle that changes nothing but itself still
    // counts as an answer.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) line += b->text() + QString::number(b->isChecked());
    if (auto* e = qobject_cast<QLineEdit*>(w)) line += e->text();
    parts << line;
  }
  const auto& s = session();
  // Session values are added because a button may change the state of the chat without altering
  // any widget's text.
  parts << s.currentChatUuid.value_or(QString()) << QString::number(s.sidebarCollapsed)
        << QString::number(messages().size()) << s.sidebarFolderFilter.value_or(QString())
        << QString::number(s.imageStudioOpen) << QString::number(s.radioOpen);
  return parts.join(QLatin1Char('\n'));
}

TEST_F(DesktopFixture, EveryButtonOfTheMainScreenAnswers) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Kept"));
  Window window;
  window.build();
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  QApplication::processEvents();
  // A click can rebuild parts of the window and delete buttons that are still waiting in this
  // list. QPointer turns null in that case, and the loop skips them.
  QList<QPointer<QAbstractButton>> buttons;
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
    if (!b->isVisible() || !b->isEnabled()) continue;
    // The window's own controls act on the test's window.
    if (b->objectName().startsWith(QLatin1String("window"))) continue;
    buttons << b;
  }
  // If no buttons were found the loop would pass without testing anything, so a minimum is
  // required before it and again for the clicks after it.
  ASSERT_GT(buttons.size(), 8);
  int clicked = 0;
  for (const QPointer<QAbstractButton>& button : buttons) {
    if (!button || !button->isVisible() || !button->isEnabled()) continue;
    const QString name =
        button->objectName() + QStringLiteral(" \"") + button->text() + QStringLiteral("\" ") + button->toolTip();
    SCOPED_TRACE(name.toStdString());
    // An earlier button may have opened another chat or cleared this one, so each click starts
    // from the same chat.
    session().currentChatUuid = QStringLiteral("c1");
    loadChat(QStringLiteral("c1"));
    window.screen->refresh();
    QApplication::processEvents();
    // Taken after the refresh, so the difference comes from the click and not from the reset just
    // above.
    const QString before = visibleState(window);
    button->click();
    QTest::qWait(150);  // a dialog may open after an awaited step
    EXPECT_NE(visibleState(window), before) << "a button that changes nothing and says nothing";
    ++clicked;
    closeOthers(&window);
    // A collapsed sidebar hides its own buttons, and hidden buttons are skipped. It is opened
    // again so that those still to come are clicked as well.
    if (session().sidebarCollapsed) {
      session().sidebarCollapsed = false;
      window.screen->refresh();
    }
  }
  EXPECT_GT(clicked, 8);
}

// A pane that takes the chat's place puts its own title where the model selector stood; the
// selector comes back whole when the pane closes, however often that happens.
TEST_F(DesktopFixture, ThePanesTitleGivesTheModelSelectorBackWhenItCloses) {
  Window window;
  window.build();
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  auto* titlebar = window.findChild<DesktopTitlebar*>();
  ASSERT_TRUE(titlebar);
  // The pointer turns null if the selector is deleted, which is what the test is on the watch for.
  QPointer<QWidget> selector = window.findChild<QWidget*>(QStringLiteral("modelSelector"));
  ASSERT_TRUE(selector);
  for (int round = 0; round < 2; ++round) {
    // The loop runs over the addresses of two session flags, so both panes go through the same
    // steps. The second round shows that giving the selector back works more than once.
    for (bool* open : {&session().radioOpen, &session().imageStudioOpen}) {
      *open = true;
      window.screen->refresh();
      QApplication::processEvents();
      // processEvents() by itself does not carry out deleteLater() here, so pending deletions are
      // forced. Otherwise a selector already marked for deletion would still look alive.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ASSERT_TRUE(selector) << "the selector went with the title it gave way to";
      EXPECT_NE(titlebar->centerTitle(), selector.data());
      *open = false;
      window.screen->refresh();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ASSERT_TRUE(selector);
      // It has to be the same widget as at the start, not a new one of the same kind.
      EXPECT_EQ(titlebar->centerTitle(), selector.data());
    }
  }
}

TEST_F(DesktopFixture, TheFooterShowsOnlyTheRunningReplysOwnFigures) {
  auto& s = session();
  s.lastMsPerToken = 12.0;  // the previous reply's
  s.lastTokensPerSecond = 80.0;
  // The reply is still running and has no figures of its own, while the session holds those of the
  // previous one. This is the moment in which the old 80 tokens per second could be shown by
  // mistake.
  s.replyIdle = false;
  messages() = {text(QStringLiteral("a2"), false, QStringLiteral("Streaming now"), 2000)};
  MessageItem item;
  MessageViewContext context;
  context.newest = true;
  item.setMessage(messages().front(), context);
  auto* stats = item.findChild<QLabel*>(QStringLiteral("statsLine"));
  // Either is right: no label at all, or a label without text.
  EXPECT_TRUE(stats == nullptr || stats->text().isEmpty());
  // Ended without figures of its own (stopped at once, failed, a greeting): still none.
  s.replyIdle = true;
  item.setMessage(messages().front(), context);
  stats = item.findChild<QLabel*>(QStringLiteral("statsLine"));
  EXPECT_TRUE(stats == nullptr || stats->text().isEmpty());
  // Its own figures and reason, as a stopped local reply stores them.
  ChatMessage stopped = messages().front();
  // Figures stored with the message itself are the ones that may be shown. They differ from the
  // session's 80.0 and 12.0, so the source of the text can be told from the numbers.
  stopped.metadata = {{QStringLiteral("tokensPerSecond"), 31.0},
                      {QStringLiteral("msPerToken"), 32.0},
                      {QStringLiteral("stopReason"), friendlyStopReason(QStringLiteral("stopped"))}};
  item.setMessage(stopped, context);
  stats = item.findChild<QLabel*>(QStringLiteral("statsLine"));
  ASSERT_NE(stats, nullptr);
  // The speed is given with two decimals, 31.0 as "31.00", and the reason for stopping comes last
  // on the line.
  EXPECT_TRUE(stats->text().contains(QStringLiteral("31.00 tok/s")));
  EXPECT_TRUE(stats->text().endsWith(QStringLiteral("Stopped")));
  // The session still holds 80.0 at this point, so its absence shows that the message's own values
  // take its place.
  EXPECT_FALSE(stats->text().contains(QStringLiteral("80.00")));
}

TEST(PickerSize, SmallModelsAreGivenInMegabytes) {
  // The units are powers of 1024. 1,572,864 / 1,048,576 = 1.5 gives "1.5 MB", 300 * 1,048,576
  // gives "300 MB" without a decimal, and 2,147,483,648 = 2 * 1024 * 1024 * 1024 gives "2.00 GB".
  // The last number is one more than a 32-bit int can hold, hence the suffix.
  EXPECT_EQ(pickerSizeText(1572864), QStringLiteral("1.5 MB"));
  EXPECT_EQ(pickerSizeText(300LL * 1048576), QStringLiteral("300 MB"));
  EXPECT_EQ(pickerSizeText(2147483648LL), QStringLiteral("2.00 GB"));
}

TEST_F(DesktopFixture, InterfacePageChoosesTheLanguageAndTheBrightnessForTheWholeApp) {
  // As the root view does: the language is resolved again and every window hears of it.
  auto applyLanguage = []() {
    // The system's language is given as a fixed "en-US", so "System default" means English on
    // whatever machine the test runs.
    Localization::instance().apply(resolveAppLocale(appLocaleOverride(session().sharedPrefs), {"en-US"}));
    QEvent change(QEvent::LanguageChange);
    // Telling the top-level windows is enough, because QWidget passes a language change on to its
    // children.
    for (QWidget* w : QApplication::topLevelWidgets()) QApplication::sendEvent(w, &change);
  };
  // The page does not apply a choice to the whole application by itself; it calls these two hooks,
  // one for the language and one for the look.
  session().appRootRebuild = applyLanguage;
  session().appRootRefresh = []() { AppTheme::apply(); };
  // Applied once before the page is built, so the first texts are English whatever language was
  // active earlier.
  applyLanguage();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* basics = new InterfaceBasics(&window);
  layout->addWidget(basics);
  auto* label = new QLabel(AppLocalizations::current().settingsAppLanguage(), &window);
  layout->addWidget(label);
  window.show();

  QComboBox* language = basics->languageBox();
  EXPECT_EQ(language->itemText(0), QStringLiteral("System default"));
  // One entry for the system default, followed by one for each supported language.
  EXPECT_EQ(language->count(), 1 + supportedLanguageCodes().size());
  EXPECT_NE(language->findText(QStringLiteral("日本語")), -1);
  EXPECT_NE(language->findText(QStringLiteral("العربية")), -1);

  // Chosen by its code, not by its position. Changing the index is what makes the page store the
  // choice and call the hook, all before the call returns.
  language->setCurrentIndex(language->findData(QStringLiteral("ar")));
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("app_locale"), QString()), QStringLiteral("ar"));
  // Arabic runs from right to left, so the direction of the whole application has to follow and
  // not just the texts.
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  QApplication::processEvents();
  // The box was filled in English and must have been translated while open. The next check makes
  // sure that the two texts really differ, so that the comparison means something.
  EXPECT_EQ(language->itemText(0), AppLocalizations::current().languageSystemDefault());
  EXPECT_NE(language->itemText(0), QStringLiteral("System default"));
  EXPECT_EQ(language->findText(QStringLiteral("English")), 1);  // names stay in their own language

  language->setCurrentIndex(0);
  // "System default" is kept as the absence of a preference, not as a value of its own.
  EXPECT_FALSE(Preferences::instance().getString(QStringLiteral("app_locale")).has_value());
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(language->itemText(0), QStringLiteral("System default"));

  QComboBox* brightness = basics->brightnessBox();
  brightness->setCurrentIndex(brightness->findData(QStringLiteral("dark")));
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("brightness"), QString()), QStringLiteral("dark"));
  // The hook calls AppTheme::apply(), which reads the preference just stored, so the theme has
  // already changed here.
  EXPECT_TRUE(AppTheme::current().dark);
  brightness->setCurrentIndex(brightness->findData(QStringLiteral("light")));
  EXPECT_FALSE(AppTheme::current().dark);
}

// Screens to look at, in light, dark, Arabic, Japanese, German and Persian: only when
// CORVELLE_SCREENSHOT_DIR names a folder.
TEST_F(DesktopFixture, ScreenshotsOfTheMainScreenAndTheSettingsInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  storeChat(QStringLiteral("c1"), QStringLiteral("Garden plans for spring"));
  storeChat(QStringLiteral("c2"), QStringLiteral("Tax letters"));
  session().currentChatUuid = QStringLiteral("c1");
  messages() = {text(QStringLiteral("a1"), false, QStringLiteral("Plant the tomatoes after the last frost."), 2000),
                text(QStringLiteral("u1"), true, QStringLiteral("When should I plant tomatoes?"), 1000)};
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"},   {"dark", "dark", "en"},    {"arabic", "light", "ar"},
               {"japanese", "dark", "ja"}, {"german", "light", "de"}, {"persian", "dark", "fa"}};
  for (const Look& look : looks) {
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    // The look and the language are set before the window is built, so each picture shows a window
    // that started with them.
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    Window window;
    window.build();
    ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
    window.screen->refresh();
    QTest::qWait(400);
    const QString prefix = dir + QStringLiteral("/desktop_") + QLatin1String(look.name);
    window.grab().save(prefix + QStringLiteral("_main.png"));
    // The reply is drawn into the list from off screen: its copy button is found among all widgets.
    QToolButton* copy = nullptr;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String("actionCopy") && w->isVisible()) copy = qobject_cast<QToolButton*>(w);
    if (copy) {
      copy->click();
      QApplication::processEvents();
      window.grab().save(prefix + QStringLiteral("_copied.png"));
    }
    auto* list = window.findChild<ChatListView*>();
    list->layoutNow();
    // The last row is the newest message, in this chat the reply; the oldest stands in row 0.
    rightClick(list, list->rowRect(list->model()->rowCount() - 1).center());
    if (QMenu* menu = shownMenu(QStringLiteral("messageContextMenu"))) {
      menu->grab().save(prefix + QStringLiteral("_message_menu.png"));
      menu->close();
    }
    for (int section : {0, 10, 14, 15}) {
      // The dialog is returned while open and does not block, so it can be pictured and dismissed
      // from here.
      QDialog* settings = showDesktopSettingsDialog(window.screen, {}, section);
      QTest::qWait(300);
      settings->grab().save(prefix + QStringLiteral("_settings_%1.png").arg(section));
      settings->reject();
      QApplication::processEvents();
    }
    KeyboardShortcutsHelp::show(window.screen);
    QTest::qWait(100);
    if (QWidget* help = shownTopLevel(QStringLiteral("keyboardShortcutsDialog")))
      help->grab().save(prefix + "_help.png");
    closeOthers(&window);
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// A persona tool turn in the chat: its tool lines, the progress strip with Stop above the
// composer, and a tool's approval question, in light, dark and Arabic: only when
// CORVELLE_SCREENSHOT_DIR names a folder.
TEST_F(DesktopFixture, ScreenshotsOfAToolTurnWithItsStripAndAnApprovalInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  // The factory is static and is used when a chat column is built, so it has to be in place before
  // the windows below; it is taken out again at the end.
  ChatColumn::setProgressStripFactory([](QWidget* parent) -> QWidget* {
    auto* strip = new OrvikProgressBar(parent);
    strip->setOnStop([] {
      // Stop only raises the last flag. The two empty arguments leave the text and the count as
      // they are, and a press after the turn has ended finds no progress and does nothing.
      if (const auto& shown = orvikProgress().value())
        orvikProgress().set(shown->copyWith(std::nullopt, std::nullopt, true));
    });
    return strip;
  });
  // An empty chat offers the agent task when a handler is set. This one does nothing; the pictures
  // need only the offer.
  ChatColumn::setRunAsAgent([](QWidget*, QString, QString) {});
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    resetChatStoresForTesting();
    while (ChatListStore::instance().count() > 0) ChatListStore::instance().removeAt(0);
    storeChat(QStringLiteral("c1"), QStringLiteral("Trip budget"));
    session().currentChatUuid = QStringLiteral("c1");
    ChatMessage ran = text(QStringLiteral("t1"), false, QStringLiteral("🔧 currency_convert"), 2000);
    ran.metadata = {{QStringLiteral("is_orvik_tool"), true},
                    {QStringLiteral("tool_name"), QStringLiteral("currency_convert")}};
    ChatMessage failed = text(QStringLiteral("t2"), false,
                              QStringLiteral("⚠️ get_weather failed\n\nthe weather service did not answer"), 3000);
    failed.metadata = {{QStringLiteral("is_orvik_tool"), true},
                       {QStringLiteral("tool_name"), QStringLiteral("get_weather")}};
    // Newest first: the failure at 3000 ms, the successful tool at 2000 ms, the question at 1000
    // ms. Both tool lines are ordinary messages that are marked by their metadata.
    messages() = {
        failed, ran,
        text(QStringLiteral("u1"), true, QStringLiteral("What is 250 euros in yen, and will it rain in Kyoto?"), 1000)};
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    // The start is set 75 seconds back, so the strip shows a turn that has been running for more
    // than a minute.
    orvikProgress().set(
        OrvikTurnProgress{QStringLiteral("Using get_weather…"), 3, QDateTime::currentDateTime().addSecs(-75), false});
    Window window;
    window.build();
    ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
    window.screen->refresh();
    QTest::qWait(400);
    const QString prefix = dir + QStringLiteral("/persona67_") + QLatin1String(look.name);
    window.grab().save(prefix + QStringLiteral("_turn.png"));
    auto* strip = window.findChild<OrvikProgressBar*>();
    ASSERT_NE(strip, nullptr);
    ASSERT_TRUE(strip->isVisible());
    // The same change that the strip's Stop button makes, done directly so that the next picture
    // shows the turn while it is stopping.
    orvikProgress().set(orvikProgress().value()->copyWith(std::nullopt, std::nullopt, true));
    QTest::qWait(200);
    window.grab().save(prefix + QStringLiteral("_stopping.png"));
    ToolCall call{QStringLiteral("c1"), QStringLiteral("send_email"),
                  ToolArgs{{"to", "kim@example.org"}, {"subject", "Kyoto"}, {"body", "The budget is ready."}}};
    QDialog* approval =
        buildApprovalDialog(window.screen, call, AppLocalizations::current().persona67bApprovalReason(call.toolName));
    approval->show();
    QTest::qWait(300);
    approval->grab().save(prefix + QStringLiteral("_approval.png"));
    approval->reject();
    // reject() only hides the dialog, so it is deleted here instead of staying with the window.
    delete approval;
    // Clearing the shared progress value is how a turn ends; the strip listens to it and has to
    // hide by itself.
    orvikProgress().set(std::nullopt);
    QTest::qWait(100);
    EXPECT_FALSE(strip->isVisible());
    // A new, empty chat offers the agent task above its composer.
    messages().clear();
    window.screen->refresh();
    QTest::qWait(200);
    window.grab().save(prefix + QStringLiteral("_empty_agent.png"));
    closeOthers(&window);
  }
  // Both hooks are static and would reach into later tests.
  ChatColumn::setRunAsAgent({});
  ChatColumn::setProgressStripFactory({});
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// An empty chat hands a request to an agent task bound to it: by its button (mouse or
// keyboard) and by a right-click on the empty chat; the launch sheet opens on the chat's
// model and Escape closes it. Once the chat has messages the offer goes.
TEST_F(DesktopFixture, TheEmptyChatOpensTheAgentLaunchSheetForItselfAndEscapeClosesIt) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Plans"));
  session().currentChatUuid = QStringLiteral("c1");
  session().currentModelName = QStringLiteral("tiny-chat");
  // The chat exists and is open but has no messages; that is the state in which the button is
  // offered.
  messages().clear();
  QStringList asked;
  // Notes the model and the chat as "model/chat" before both strings are moved on into the sheet.
  // It runs the real sheet, so the test covers the way from the button to the open dialog.
  ChatColumn::setRunAsAgent([&asked](QWidget* context, QString model, QString chat) {
    asked << model + QLatin1Char('/') + chat;
    corvelle::platform::detach(runAsAgentSheet(context, std::move(model), std::move(chat)), "test agent sheet");
  });
  Window window;
  window.build();
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  window.screen->refresh();
  auto* button = window.findChild<QPushButton*>(QStringLiteral("runAsAgentButton"));
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  // Without this a person using the keyboard could not get to the button with Tab, although
  // setFocus() below would still work.
  EXPECT_NE(button->focusPolicy() & Qt::TabFocus, 0);
  // Shared by the three ways of opening. It waits for the sheet, presses Escape in it and waits
  // until it has gone; `how` names the way in a failure message.
  const auto sheetCloses = [&](const char* how) {
    QWidget* sheet = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (sheet = shownTopLevel(QStringLiteral("agentLaunchSheet"))) != nullptr; }))
        << how;
    if (!sheet) return;
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shownTopLevel(QStringLiteral("agentLaunchSheet")); })) << how;
  };
  // The keyboard: the button takes focus and Space presses it.
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Space);
  sheetCloses("keyboard");
  // A right-click on the empty chat.
  QWidget* empty = nullptr;
  // The view is recognised by its class name through Qt's meta-object system, so the test does not
  // need the class itself.
  for (QWidget* w : window.findChildren<QWidget*>())
    if (w->inherits("corvelle::app::EmptyChatView") && w->isVisible()) empty = w;
  ASSERT_NE(empty, nullptr);
  QContextMenuEvent event(QContextMenuEvent::Mouse, empty->rect().center(), empty->mapToGlobal(empty->rect().center()));
  QApplication::sendEvent(empty, &event);
  QApplication::processEvents();
  QMenu* menu = shownMenu(QStringLiteral("emptyChatMenu"));
  ASSERT_NE(menu, nullptr);
  // The menu of an empty chat has this one entry and no heading.
  EXPECT_EQ(actionNames(menu), QStringList{QStringLiteral("runAsAgentAction")});
  menu->findChild<QAction*>(QStringLiteral("runAsAgentAction"))->trigger();
  menu->close();
  sheetCloses("right-click");
  // The open chat's id each time; the model as the session names it.
  ASSERT_EQ(asked.size(), 2);
  EXPECT_EQ(asked[0], QStringLiteral("tiny-chat/c1"));
  // Only the chat is compared for the right-click; the check above has settled the model for the
  // button.
  EXPECT_TRUE(asked[1].endsWith(QStringLiteral("/c1")));
  // Two quick clicks, the second while the first still lists the models: one sheet.
  button->click();
  button->click();
  ASSERT_TRUE(waitUntil([&] { return shownTopLevel(QStringLiteral("agentLaunchSheet")) != nullptr; }));
  // Gives a second sheet the time to appear, if there were one; counting directly after the first
  // would miss it.
  QTest::qWait(300);
  int sheets = 0;
  // All widgets are counted, not just windows, so a sheet placed inside another would be noticed
  // as well. Each visible match adds 1.
  for (QWidget* w : QApplication::allWidgets())
    sheets += w->isVisible() && w->objectName() == QLatin1String("agentLaunchSheet");
  EXPECT_EQ(sheets, 1);
  sheetCloses("after two clicks");
  // With messages the chat is no longer empty: the offer goes.
  messages() = {text(QStringLiteral("u1"), true, QStringLiteral("Hello"), 1000)};
  window.screen->refresh();
  // The same button is still there but hidden, so the pointer found at the start can be used.
  EXPECT_FALSE(button->isVisible());
  // The handler refers to the local list `asked`, so it has to be removed before the test ends.
  ChatColumn::setRunAsAgent({});
}

// The edit sheet with its three buttons and the branch flow (name, opened branch), and a reply
// stopped before any text, in light, dark and Arabic: only when CORVELLE_SCREENSHOT_DIR names a
// folder.
TEST_F(DesktopFixture, ScreenshotsOfTheEditSheetAndTheBranchFlowInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  struct Look {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  for (const Look& look : looks) {
    resetChatStoresForTesting();
    // Each look starts from the one chat: the last look's branch goes.
    while (ChatListStore::instance().count() > 0) ChatListStore::instance().removeAt(0);
    storeChat(QStringLiteral("c1"), QStringLiteral("Garden plans for spring"));
    session().currentChatUuid = QStringLiteral("c1");
    // A reply without text whose metadata holds only the reason for stopping; the picture shows
    // what the chat makes of it.
    ChatMessage stopped = text(QStringLiteral("a2"), false, QString(), 4000);
    stopped.metadata.insert(QStringLiteral("stopReason"), QStringLiteral("Stopped"));
    messages() = {stopped, text(QStringLiteral("u2"), true, QStringLiteral("And the peppers?"), 3000),
                  text(QStringLiteral("a1"), false, QStringLiteral("Plant the tomatoes after the last frost."), 2000),
                  text(QStringLiteral("u1"), true, QStringLiteral("When should I plant tomatoes?"), 1000)};
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    Window window;
    window.build();
    ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
    window.screen->refresh();
    QTest::qWait(400);
    const QString prefix = dir + QStringLiteral("/edit62_") + QLatin1String(look.name);
    window.grab().save(prefix + QStringLiteral("_stopped.png"));
    auto* list = window.findChild<ChatListView*>();
    list->layoutNow();
    // Waits for a dialog of the given name and returns it, or null when the wait runs out. The
    // result of the wait itself is not used, because the pointer says the same.
    auto dialogOf = [](const char* name) -> QDialog* {
      QDialog* found = nullptr;
      waitUntil([&] { return (found = qobject_cast<QDialog*>(shownTopLevel(QLatin1String(name)))) != nullptr; });
      return found;
    };
    // The oldest message, the first question: its edit sheet offers Save and regenerate.
    rightClick(list, list->rowRect(0).center());
    QMenu* menu = shownMenu(QStringLiteral("messageContextMenu"));
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>(QStringLiteral("quick_edit"))->trigger();
    QDialog* edit = dialogOf("messageEditDialog");
    ASSERT_NE(edit, nullptr);
    EXPECT_NE(edit->findChild<QPushButton*>(QStringLiteral("editSaveRegenerate")), nullptr);
    QTest::qWait(200);
    edit->grab().save(prefix + QStringLiteral("_edit.png"));
    // Escape leaves the question as it was, so the branch below starts from the original exchange.
    QTest::keyClick(edit, Qt::Key_Escape);
    // The name prompt of the branch uses the same object name as the edit sheet. The first must
    // have gone, or dialogOf() could return it again.
    ASSERT_TRUE(waitUntil([&] { return !edit->isVisible(); }));
    // Branch from the first reply: the name, then the branch, open.
    rightClick(list, list->rowRect(1).center());
    menu = shownMenu(QStringLiteral("messageContextMenu"));
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>(QStringLiteral("quick_branch"))->trigger();
    QDialog* name = dialogOf("messageEditDialog");
    ASSERT_NE(name, nullptr);
    QTest::qWait(200);
    name->grab().save(prefix + QStringLiteral("_branch_name.png"));
    // Takes the name that the prompt proposes.
    name->findChild<TextPromptSheet*>()->save();
    // The branch opens by itself after saving, which shows in the session's chat id changing away
    // from "c1".
    ASSERT_TRUE(waitUntil([&] { return session().currentChatUuid != QStringLiteral("c1"); }));
    // The branch holds the messages up to and including the chosen reply, u1 and a1. The later u2
    // and the stopped a2 stay behind in the original chat.
    EXPECT_EQ(messages().size(), 2);
    window.screen->refresh();
    QTest::qWait(400);
    window.grab().save(prefix + QStringLiteral("_branch_open.png"));
    closeOthers(&window);
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  // The brightness is put back as well as the language, because the last look is not the default
  // for either direction of text or colour.
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
}

TEST_F(DesktopFixture, TabRunsThroughTheTitleBarSidebarMessagesAndComposerWithARing) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Kept"));
  session().currentChatUuid = QStringLiteral("c1");
  messages() = {text(QStringLiteral("a1"), false, QStringLiteral("Hi"), 2000),
                text(QStringLiteral("u1"), true, QStringLiteral("Hello"), 1000)};
  Window window;
  window.build();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  window.screen->refresh();
  auto* selector = window.findChild<QWidget*>(QStringLiteral("modelSelector"));
  auto* sidebar = window.findChild<SidebarView*>();
  auto* list = window.findChild<ChatListView*>();
  auto* composer = window.findChild<QWidget*>(QStringLiteral("composerField"));
  auto* actions = window.findChild<QWidget*>(QStringLiteral("chatActions"));
  ASSERT_TRUE(selector && sidebar && list && composer && actions);
  // Sorts a focused widget into one of the regions of the window. The model selector and the
  // chat's action buttons both count as the title bar; anything unknown becomes "other" and is
  // left out of the comparison below.
  auto area = [&](QWidget* w) -> QString {
    if (!w) return QStringLiteral("none");
    if (w == selector || actions->isAncestorOf(w)) return QStringLiteral("title");
    if (sidebar->isAncestorOf(w) || w == sidebar) return QStringLiteral("sidebar");
    if (w == list || list->isAncestorOf(w)) return QStringLiteral("messages");
    if (w == composer) return QStringLiteral("composer");
    return QStringLiteral("other");
  };
  // The walk starts from a known place in the title bar, so the order can be compared from its
  // first entry.
  selector->setFocus(Qt::TabFocusReason);
  QStringList visited{area(QApplication::focusWidget())};
  // Both limits keep the walk finite if the focus gets caught somewhere: at most 120 presses, or
  // 12 changes of region.
  for (int i = 0; i < 120 && visited.size() < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    // Every stop shows the ring around it.
    QWidget* ring = shownFocusRing();
    ASSERT_NE(ring, nullptr) << focused->metaObject()->className() << " " << focused->objectName().toStdString();
    // The widget's rectangle in window coordinates, cut to the window below, because the ring
    // cannot enclose a part that lies outside.
    const QRect stop(focused->mapTo(focused->window(), QPoint(0, 0)), focused->size());
    EXPECT_TRUE(ring->geometry().contains(stop.intersected(focused->window()->rect())))
        << focused->objectName().toStdString();
    const QString a = area(focused);
    // Several stops in one region count once, so the list records changes of region and does not
    // depend on how many buttons each has.
    if (a != visited.last() && a != QStringLiteral("other")) visited << a;
    if (a == QStringLiteral("title") && visited.size() > 1) break;  // round the window once
  }
  // Only the first four entries are compared, which is one pass through the window.
  EXPECT_EQ(visited.mid(0, 4), (QStringList{"title", "sidebar", "messages", "composer"}));
  // A click hides the ring.
  QTest::mouseClick(composer, Qt::LeftButton);
  EXPECT_EQ(shownFocusRing(), nullptr);
}

TEST_F(DesktopFixture, AnEmptyRegeneratedReplyGivesWayToTheReplyItReplaced) {
  // The turn goes to a stand-in server back end: the local one refuses before any handler
  // runs while no model is loaded.
  InferenceConfig online = InferenceManager::instance().config();
  online.mode = InferenceMode::Online;
  ASSERT_TRUE(corvelle::test::runTask(InferenceManager::instance().saveConfig(online)));
  // Together with the online mode this steers the turn to the OpenAI-compatible back end, whose
  // handler is replaced below.
  TurnDispatch::instance().setActiveProfileIsOpenAICompatible([]() -> QCoro::Task<bool> { co_return true; });
  storeChat(QStringLiteral("c1"), QStringLiteral("Kept"));
  session().currentChatUuid = QStringLiteral("c1");
  session().currentModelName = QStringLiteral("m");
  // Kept aside and copied into messages() at the start of each case, so the second case does not
  // see what the first has done.
  const QList<ChatMessage> exchange = {text(QStringLiteral("a1"), false, QStringLiteral("The old answer"), 2000),
                                       text(QStringLiteral("u1"), true, QStringLiteral("Question"), 1000)};
  struct Case {
    const char* what;
    bool writesEmptyReply;  // else the turn writes nothing at all (it was refused)
  } cases[] = {{"an empty reply", true}, {"no reply", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages() = exchange;
    bool asked = false;
    // `asked` is taken by reference, so the test sees that the turn arrived. The case is copied,
    // so the handler does not depend on the loop's variable.
    TurnDispatch::instance().setHandler(TurnBackend::OpenAICompatible,
                                        [&asked, c](TurnRequest request) -> QCoro::Task<QString> {
                                          asked = true;
                                          if (c.writesEmptyReply) {
                                            // The question goes in first and the empty reply
                                            // second; each is put in front, so the reply ends up
                                            // as the newest message, as in a real turn.
                                            messages().prepend(text(QStringLiteral("u2"), true, request.text, 3000));
                                            messages().prepend(text(QStringLiteral("a2"), false, QString(), 4000));
                                          }
                                          co_return QString();
                                        });
    MessageItem item;
    MessageViewContext context;
    context.newest = true;
    item.setMessage(messages().front(), context);
    item.regenerate();
    // Both conditions are needed: the session may still be idle before the turn has started, and
    // idleness alone would end the wait too early.
    ASSERT_TRUE(waitUntil([&asked]() { return asked && session().replyIdle; }));
    QApplication::processEvents();
    ASSERT_FALSE(messages().isEmpty());
    // The old reply is in front again and the chat has two messages, so what the handler added has
    // gone. In the second case nothing was written, and the old reply still has to be there.
    EXPECT_EQ(messages().front().id, QStringLiteral("a1"));
    EXPECT_EQ(messages().front().text, QStringLiteral("The old answer"));
    EXPECT_EQ(messages().size(), 2);
  }
  TurnDispatch::instance().setActiveProfileIsOpenAICompatible({});
  // The handlers refer to variables of this test and must not be called after it.
  TurnDispatch::instance().resetForTesting();
}

TEST_F(DesktopFixture, TheMenusNameWhatTheyActOnAndOfferEditBranchAndTags) {
  storeChat(QStringLiteral("c1"), QStringLiteral("Garden plans"));
  QWidget host;
  host.resize(400, 300);
  host.show();
  const QPoint at = host.mapToGlobal(QPoint(40, 40));

  // The menu is opened directly with the two callbacks left empty, without a main window or a
  // sidebar.
  QMenu* chatMenu = popupChatItemMenu(ChatItemHost{&host, {}, {}}, QStringLiteral("c1"), at);
  ASSERT_NE(chatMenu, nullptr);
  EXPECT_EQ(chatMenu->findChild<QAction*>(QStringLiteral("menuTitle"))->text(), QStringLiteral("Garden plans"));
  EXPECT_TRUE(actionNames(chatMenu).contains(QStringLiteral("optionTags")));
  chatMenu->findChild<QAction*>(QStringLiteral("optionPin"))->trigger();
  chatMenu->close();
  EXPECT_TRUE(ChatListStore::instance().infoAt(ChatListStore::instance().firstIndexOf(QStringLiteral("c1"))).pinned);

  // While the open chat's reply runs, its options say why they do not open.
  session().currentChatUuid = QStringLiteral("c1");
  session().replyIdle = false;
  // Null means that no menu was opened. This concerns the open chat while its reply runs, which is
  // why both the chat and the idle flag are set first.
  EXPECT_EQ(popupChatItemMenu(ChatItemHost{&host, {}, {}}, QStringLiteral("c1"), at), nullptr);
  session().replyIdle = true;

  for (const bool fromUser : {true, false}) {
    // The same text is used for both kinds, so only the heading can tell a question from a reply.
    const ChatMessage message = text(QStringLiteral("m"), fromUser, QStringLiteral("Tomatoes after the frost"), 1000);
    QMenu* menu = popupMessageMenu(&host, message, at, true, {});
    ASSERT_NE(menu, nullptr);
    const QString title = menu->findChild<QAction*>(QStringLiteral("menuTitle"))->text();
    EXPECT_TRUE(title.startsWith(fromUser ? QStringLiteral("Your message:") : QStringLiteral("Reply:")));
    EXPECT_TRUE(title.contains(QStringLiteral("Tomatoes after the frost")));
    for (const char* entry : {"quick_edit", "quick_branch", "quick_copy", "quick_explain"})
      EXPECT_TRUE(actionNames(menu).contains(QLatin1String(entry))) << entry;
    menu->close();
  }
}

// The sidebar's "Agent" entry opens the tasks screen over the window; its history page has a
// way back, and Escape leaves the page, then the screen.
TEST_F(DesktopFixture, TheAgentEntryOpensTheTasksScreenAndEscapeLeavesEachPage) {
  // The frame adds the way back around each page. It is set for all navigators, so it comes before
  // the window and is removed at the end.
  Navigator::setPageFrame([](QWidget* page, std::function<void()> back, bool root) -> QWidget* {
    return new PageFrame(page, std::move(back), root);
  });
  Window window;
  window.build();
  ASSERT_TRUE(waitUntil([&]() { return window.screen->frameMode() == FrameMode::Shell; }));
  window.screen->refresh();
  auto* entry = window.findChild<QPushButton*>(QStringLiteral("tasksAgent"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text(), QStringLiteral("Agent"));
  entry->click();
  QWidget* surface = nullptr;
  // The screen opens in a window of its own, and the searches below start from that window and not
  // from the main one.
  ASSERT_TRUE(waitUntil([&]() { return (surface = shownTopLevel(QStringLiteral("screenTasks"))) != nullptr; }));
  auto* tasks = surface->findChild<ScreenTasks*>();
  ASSERT_TRUE(tasks);
  tasks->findChild<QToolButton*>(QStringLiteral("tasksHistory"))->click();
  ScreenTaskArchive* archive = nullptr;
  // The page may exist before it is shown, so the wait asks for both.
  ASSERT_TRUE(waitUntil([&]() {
    archive = surface->findChild<ScreenTaskArchive*>();
    return archive && archive->isVisible();
  }));
  // The page's direct parent has to be the frame, which is also where the back button is looked
  // for.
  auto* frame = qobject_cast<PageFrame*>(archive->parentWidget());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->findChild<QWidget*>(QStringLiteral("pageBack")));
  // The page is deleted some time after it has been left; this pointer turns null then, while
  // `archive` would go on pointing to freed memory.
  QPointer<ScreenTaskArchive> page(archive);
  QTest::keyClick(archive, Qt::Key_Escape);
  // The page leaves at once; it is deleted once the modal surface's loop comes round.
  ASSERT_TRUE(waitUntil([&]() { return (!page || !page->isVisible()) && tasks->isVisible(); }));
  // The first Escape has taken away the history page alone. The second goes to the tasks screen
  // and closes the whole surface.
  QTest::keyClick(tasks, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&]() { return shownTopLevel(QStringLiteral("screenTasks")) == nullptr; }));
  Navigator::setPageFrame(nullptr);
}

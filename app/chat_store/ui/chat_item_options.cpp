/*
 * Two sheets and a popup menu offer actions on one chat and share the flows that rename it or move
 * it between folders. The sheets go through chooseRow, which shows a list of rows and resumes with
 * the index of the clicked one; its callers turn that index back into an action, so row order and
 * index tests must agree. The menu binds an action to each entry instead and starts the longer
 * flows detached, since it returns while still open. Chats are passed around by uuid, and the
 * flows that touch host.context after a wait watch it with a QPointer.
 */
#include "chat_store/ui/chat_item_options.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/sidebar_chat_list.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_store_texts.h"
#include "chat_store/ui/delete_chat_dialog.h"
#include "chat_store/ui/manage_tags_sheet.h"
#include "chat_store/ui/text_prompt_sheet.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

// A button shows "&" as a shortcut mark unless it is doubled.
QString plain(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// One row for chooseRow. A row with an empty label becomes a separator line, which is what a
// default SheetRow{} gives. The callers fill rows by position, so a new field belongs at the end,
// or the existing lists shift their values.
struct SheetRow {
  QString label;
  QString subtitle;
  QString objectName;
  bool enabled = true;
  bool checked = false;
  QString leading;  // a short text (a folder's icon) in front
  QString leadingColor;
};

// An unknown uuid and a chat without a title both give an empty string, so callers can't tell the
// two apart.
QString storedTitle(const QString& uuid) {
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(uuid);
  return index < 0 ? QString() : store.infoAt(index).title.value_or(QString());
}

// A sheet of rows with an optional heading; resolves to the chosen row, -1 when dismissed.
QCoro::Task<int> chooseRow(QWidget* context, QString heading, QList<SheetRow> rows, QString name) {
  // The builder holds its own copies of the rows and texts, so it doesn't depend on the caller's
  // variables while the sheet is up.
  SurfaceBuilder builder = [heading, rows, name](QDialog* surface) -> QWidget* {
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    if (!heading.isEmpty()) {
      auto* title = new QLabel(heading, page);
      title->setTextFormat(Qt::PlainText);
      QFont f = title->font();
      f.setPointSizeF(13.5);
      f.setBold(true);
      title->setFont(f);
      column->addWidget(title);
      column->addSpacing(8);
    }
    // The index handed back is the position in `rows`, separators included. With 3 folders, a
    // separator and a remove row, the remove row answers 4, not 3.
    for (int i = 0; i < rows.size(); ++i) {
      const SheetRow& row = rows.at(i);
      if (row.label.isEmpty()) {
        auto* line = new QFrame(page);
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
        continue;
      }
      QString text = row.label;
      if (!row.leading.isEmpty()) text = row.leading + QStringLiteral("   ") + text;
      // The subtitle goes on a second line of the same button, which is why such a row gets the
      // larger minimum height below. A check mark is added last and so lands after the subtitle
      // when a row has both.
      if (!row.subtitle.isEmpty()) text += QLatin1Char('\n') + row.subtitle;
      if (row.checked) text += QStringLiteral("   ✓");
      auto* button = new QPushButton(plain(text), page);
      button->setObjectName(row.objectName);
      button->setEnabled(row.enabled);
      button->setMinimumHeight(row.subtitle.isEmpty() ? 38 : 48);
      button->setStyleSheet(QStringLiteral("text-align:left;padding:6px 12px;"));
      if (row.checked) button->setProperty("selected", true);
      // `surface` is the receiver, so the connection ends with it. `i` is captured by value
      // because the click comes long after the loop is done.
      QObject::connect(button, &QPushButton::clicked, surface, [surface, i]() { closeSurface(surface, i); });
      column->addWidget(button);
    }
    column->addStretch();
    page->setMinimumWidth(340);
    // The surface scrolls its content: it is sized here, or it opens at a scroll area's size.
    const QSize want = page->sizeHint().expandedTo(page->minimumSize());
    // Height is capped at 640 and longer lists scroll. A page 300 high asks for 308, one 900 high
    // for 640; the width is at least 340 + 24 = 364.
    surface->setMinimumSize(want.width() + 24, std::min(want.height() + 8, 640));
    return page;
  };
  const QVariant chosen = co_await showDesktopSheetOrDialog(context, builder);
  // Closing without a choice leaves the QVariant invalid. It has to be tested first, because
  // toInt() on an invalid one gives 0, which would read as the first row.
  co_return chosen.isValid() ? chosen.toInt() : -1;
}

void say(QWidget* context, const QString& text) { showSnackBarIfPossible(context, SnackBar{text, 4000, {}, {}}); }

// The refresh callback is optional; calling an empty std::function would throw.
void callRefresh(const ChatItemHost& host) {
  if (host.refresh) host.refresh();
}

}  // namespace

// Only the open chat can be refused: any other uuid passes even while a reply is running.
bool chatItemOptionsAllowed(const QString& uuid) {
  const auto& s = session();
  return s.replyIdle || s.currentChatUuid != uuid;
}

QCoro::Task<> renameChatFlow(ChatItemHost host, QString uuid) {
  // The view can be destroyed while the prompt is open. host.context would then be a dangling
  // pointer, while the QPointer turns null.
  QPointer<QWidget> context(host.context);
  const QString before = storedTitle(uuid);
  // The field grows with the title, so the whole title shows (it wraps).
  auto asked = prompt(host.context, chat_store_texts::dialogEnterNewTitle(), before, false, 1, uuid);
  const QString title = co_await std::move(asked);
  // Looked up again by uuid: the list may have changed while the prompt was open.
  if (title != before) renameStoredChat(uuid, title);
  // The new title has been stored by now even if the view is gone; just the rebuild is skipped. An
  // unchanged title stores nothing but still refreshes.
  if (context) callRefresh(host);
}

QCoro::Task<> moveChatToFolderFlow(ChatItemHost host, QString uuid) {
  QPointer<QWidget> context(host.context);
  // This snapshot also serves after the wait, so the chosen index still means the folder that was
  // shown, even if the stored folders change meanwhile.
  const QList<ChatFolder> folders = ChatFolderManager::getFolders();
  if (folders.isEmpty()) {
    say(host.context, AppLocalizations::current().sidebarNoFoldersCreateOne());
    co_return;
  }
  const auto current = ChatFolderManager::getFolderForChat(uuid);
  QList<SheetRow> rows;
  for (const ChatFolder& folder : folders) {
    // `current` is an optional and is empty for a chat in no folder. It then equals no id, so no
    // row is checked or disabled.
    const bool here = current == folder.id;
    rows.append({folder.name, {}, QStringLiteral("folderRow"), !here, here, folder.icon, folder.color});
  }
  // The separator takes index folders.size() and the remove row the one after it. The code after
  // the wait relies on both lying past the last folder.
  if (current) {
    rows.append(SheetRow{});
    rows.append({AppLocalizations::current().sidebarRemoveFromFolder(), {}, QStringLiteral("removeFromFolder")});
  }
  auto choosing = chooseRow(host.context, AppLocalizations::current().sidebarMoveToFolder(), rows,
                            QStringLiteral("moveToFolderSheet"));
  const int chosen = co_await std::move(choosing);
  // Nothing is moved if the sheet was dismissed or the view disappeared; unlike a rename, the
  // change itself depends on the view still being there.
  if (chosen < 0 || !context) co_return;
  if (chosen < folders.size()) {
    const ChatFolder& folder = folders.at(chosen);
    if (current == folder.id) co_return;
    ChatFolderManager::assignChatToFolder(uuid, folder.id);
    callRefresh(host);
    say(host.context, AppLocalizations::current().sidebarMovedTo(folder.name));
    co_return;
  }
  // Separators have no button, so an index beyond the folders can only be the remove row.
  ChatFolderManager::removeChatFromFolder(uuid);
  callRefresh(host);
  say(host.context, AppLocalizations::current().sidebarRemovedFromFolder());
}

QCoro::Task<> showChatItemOptions(ChatItemHost host, QString uuid) {
  // Refused silently here, whereas popupChatItemMenu tells the user why.
  if (!chatItemOptionsAllowed(uuid)) co_return;
  if (host.closeDrawer) host.closeDrawer();
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(uuid);
  // The index test comes first so that infoAt is not called with -1 for an unknown chat. The two
  // flags pick the labels only; the toggle calls get just the uuid and the refresh callback.
  const bool pinned = index >= 0 && store.infoAt(index).pinned;
  const bool archived = index >= 0 && store.infoAt(index).archived;
  // The positions here are the case numbers of the switch below: 0 pin, 1 archive, 2 move, 3
  // rename, 4 delete. Inserting a row means renumbering the cases.
  const QList<SheetRow> rows = {
      {pinned ? AppLocalizations::current().sidebarUnpinChat() : AppLocalizations::current().sidebarPinChat(),
       {},
       QStringLiteral("optionPin")},
      {archived ? AppLocalizations::current().sidebarUnarchiveChat() : AppLocalizations::current().sidebarArchiveChat(),
       {},
       QStringLiteral("optionArchive")},
      {AppLocalizations::current().sidebarMoveToFolder(), {}, QStringLiteral("optionMove")},
      {AppLocalizations::current().renameChat(), {}, QStringLiteral("optionRename")},
      {chat_store_texts::deleteDialogDelete(), {}, QStringLiteral("optionDelete")},
  };
  QPointer<QWidget> context(host.context);
  auto choosing = chooseRow(host.context, {}, rows, QStringLiteral("chatItemOptionsSheet"));
  const int chosen = co_await std::move(choosing);
  if (!context) co_return;
  switch (chosen) {
    case 0:
      togglePinChat(uuid, host.refresh);
      break;
    case 1:
      toggleArchiveChat(uuid, host.refresh);
      break;
    case 2: {
      auto flow = moveChatToFolderFlow(host, uuid);
      co_await std::move(flow);
      break;
    }
    case 3: {
      auto flow = renameChatFlow(host, uuid);
      co_await std::move(flow);
      break;
    }
    case 4: {
      auto removing = deleteChatDialog(host.context, host.refresh, uuid, host.closeDrawer);
      co_await std::move(removing);
      break;
    }
    // A dismissed sheet arrives here as -1.
    default:
      break;
  }
}

QCoro::Task<> showChatOptionsSheet(ChatItemHost host, QString uuid) {
  if (!chatItemOptionsAllowed(uuid)) co_return;
  QString folderLine = AppLocalizations::current().sidebarNotInFolder();
  // A chat may refer to a folder id that can no longer be looked up. The line then shows the
  // "unknown folder" text with an empty icon instead of dereferencing an empty result.
  if (auto folderId = ChatFolderManager::getFolderForChat(uuid)) {
    const auto folder = ChatFolderManager::getFolderById(*folderId);
    folderLine = AppLocalizations::current().sidebarCurrentFolder(
        folder ? folder->icon : QString(), folder ? folder->name : AppLocalizations::current().sidebarUnknownFolder());
  }
  QStringList tags = ChatTagsManager::getTagsForChat(uuid);
  // The "#" is added to this local copy for display: the tags "work" and "home" are shown as
  // "#work, #home".
  for (QString& tag : tags) tag.prepend(QLatin1Char('#'));
  const QString tagLine =
      tags.isEmpty() ? AppLocalizations::current().sidebarNoTags() : tags.join(QStringLiteral(", "));
  const QList<SheetRow> rows = {
      {AppLocalizations::current().renameChat(), {}, QStringLiteral("optionRename")},
      {AppLocalizations::current().sidebarMoveToFolder(), folderLine, QStringLiteral("optionMove")},
      {chat_store_texts::manageTags(), tagLine, QStringLiteral("optionTags")},
  };
  QPointer<QWidget> context(host.context);
  auto choosing = chooseRow(host.context, AppLocalizations::current().sidebarChatOptions(), rows,
                            QStringLiteral("chatOptionsSheet"));
  const int chosen = co_await std::move(choosing);
  if (!context) co_return;
  // The numbering is that of this sheet's own rows and differs from showChatItemOptions: rename is
  // 0 here but 3 there.
  if (chosen == 0) {
    auto flow = renameChatFlow(host, uuid);
    co_await std::move(flow);
  } else if (chosen == 1) {
    auto flow = moveChatToFolderFlow(host, uuid);
    co_await std::move(flow);
  } else if (chosen == 2) {
    auto flow = manageTagsFlow(host, uuid);
    co_await std::move(flow);
  }
}

QCoro::Task<> manageTagsFlow(ChatItemHost host, QString uuid) {
  auto refresh = host.refresh;
  SurfaceBuilder builder = [uuid, refresh](QDialog* surface) -> QWidget* {
    // The wrapper gives the sheet a callback it can call even when the host supplied no refresh.
    auto* sheet = new ManageTagsSheet(uuid, [refresh]() {
      if (refresh) refresh();
    });
    QObject::connect(sheet, &ManageTagsSheet::closeRequested, surface, [surface]() { closeSurface(surface, {}); });
    // A sheet hinting 380 x 700 opens at 420 x 700 and can be shrunk to 420 x 640; one hinting 380
    // x 300 opens at 420 x 480.
    surface->resize(sheet->sizeHint().expandedTo(QSize(420, 480)));
    surface->setMinimumSize(420, std::min(sheet->sizeHint().height(), 640));
    return sheet;
  };
  auto shown = showDesktopSheetOrDialog(host.context, builder);
  co_await std::move(shown);
}

QMenu* popupChatItemMenu(ChatItemHost host, QString uuid, QPoint globalPos) {
  if (!chatItemOptionsAllowed(uuid)) {
    say(host.context, AppLocalizations::current().sidebarWaitForReply());
    return nullptr;
  }
  const auto& l = AppLocalizations::current();
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(uuid);
  const bool pinned = index >= 0 && store.infoAt(index).pinned;
  const bool archived = index >= 0 && store.infoAt(index).archived;
  QString title = storedTitle(uuid).simplified();
  // Cut to at most 48 characters including the ellipsis: a title of 60 keeps its first 47, less
  // any trailing space, plus "…".
  if (title.size() > 48) title = title.left(47).trimmed() + QChar(0x2026);
  auto* menu = new QMenu(host.context ? host.context->window() : nullptr);
  menu->setObjectName(QStringLiteral("chatItemMenu"));
  // The menu deletes itself when closed, so callers must not keep the returned pointer beyond
  // that.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The first line names the chat the entries act on.
  QAction* heading = menu->addAction(plain(title.isEmpty() ? l.sidebarChatOptions() : title));
  heading->setObjectName(QStringLiteral("menuTitle"));
  heading->setEnabled(false);
  QFont bold = menu->font();
  bold.setBold(true);
  heading->setFont(bold);
  menu->addSeparator();
  QPointer<QWidget> context(host.context);
  // `add` captures locals by reference and is used only before this function returns. What
  // outlives it is the connected lambda, which owns `run` and a QPointer, and drops the action if
  // the view has gone by the time the entry is chosen.
  auto add = [&](const QString& text, const char* name, std::function<void()> run) {
    QAction* action = menu->addAction(plain(text));
    action->setObjectName(QLatin1String(name));
    QObject::connect(action, &QAction::triggered, menu, [context, run = std::move(run)]() {
      if (context) run();
    });
  };
  add(pinned ? l.sidebarUnpinChat() : l.sidebarPinChat(), "optionPin",
      [host, uuid]() { togglePinChat(uuid, host.refresh); });
  add(archived ? l.sidebarUnarchiveChat() : l.sidebarArchiveChat(), "optionArchive",
      [host, uuid]() { toggleArchiveChat(uuid, host.refresh); });
  // The flows take host and uuid by value, so a detached one keeps its own copies after the menu
  // and its lambdas are deleted.
  add(l.sidebarMoveToFolder() + QChar(0x2026), "optionMove",
      [host, uuid]() { platform::detach(moveChatToFolderFlow(host, uuid), "move chat"); });
  add(l.renameChat() + QChar(0x2026), "optionRename",
      [host, uuid]() { platform::detach(renameChatFlow(host, uuid), "rename chat"); });
  add(chat_store_texts::manageTags() + QChar(0x2026), "optionTags",
      [host, uuid]() { platform::detach(manageTagsFlow(host, uuid), "manage tags"); });
  menu->addSeparator();
  add(chat_store_texts::deleteDialogDelete() + QChar(0x2026), "optionDelete", [host, uuid]() {
    platform::detach(deleteChatDialog(host.context, host.refresh, uuid, host.closeDrawer), "delete chat");
  });
  // popup() returns at once, unlike exec(), so the entries run later from the event loop.
  menu->popup(globalPos);
  return menu;
}

}  // namespace corvelle::app

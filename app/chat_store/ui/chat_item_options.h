#pragma once

#include <QCoroTask>
#include <QPoint>
#include <QString>

#include <functional>

class QMenu;
class QWidget;

namespace corvelle::app {

// What a chat row's options act with: the view the sheets open over, the main screen's
// rebuild, and (for the options sheet of a drawer) closing the drawer first.
struct ChatItemHost {
  QWidget* context = nullptr;
  std::function<void()> refresh;
  std::function<void()> closeDrawer;
};

// Whether a row's options may open: not for the open chat while its reply is running.
bool chatItemOptionsAllowed(const QString& uuid);

// The options sheet of a row: pin, archive, move to a folder, rename, delete.
QCoro::Task<> showChatItemOptions(ChatItemHost host, QString uuid);
// The "Chat Options" sheet of a long press: rename, move to a folder, manage tags.
QCoro::Task<> showChatOptionsSheet(ChatItemHost host, QString uuid);

// The options of a row as a menu at `globalPos` beside it (right-click, context-menu key):
// its first line names the chat; pin, archive, move, rename, tags and delete. Says why when
// the options cannot open. Returns the shown menu (deleted when closed), or nullptr.
QMenu* popupChatItemMenu(ChatItemHost host, QString uuid, QPoint globalPos);
// The tag sheet of a chat.
QCoro::Task<> manageTagsFlow(ChatItemHost host, QString uuid);

// Asks for a new title (the stored one prefilled) and stores it on every entry of the chat.
QCoro::Task<> renameChatFlow(ChatItemHost host, QString uuid);
// Moves the chat into another folder or out of its folder; says so when there are none.
QCoro::Task<> moveChatToFolderFlow(ChatItemHost host, QString uuid);

}  // namespace corvelle::app

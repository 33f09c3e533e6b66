#pragma once

#include "chat_session/chat_message.h"

#include <QPoint>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QWidget;

namespace corvelle::app {

// One entry of a message's quick actions; an empty key is a divider.
struct MessageActionEntry {
  QString label;
  QString key;
};

// The entries of the short list (the "Quick Actions" button) or of the full one (a long
// press, a right-click or the context-menu key), in their order.
std::vector<MessageActionEntry> messageActionEntries(bool fullList);

// The content the actions work on: the stored text, or the empty-response placeholder.
QString messageActionContent(const ChatMessage& message);
// The text an action uses: the answer part for the full list when there is one.
QString messageActionSource(const ChatMessage& message, bool fullList);

// Carries out a chosen action. `context` is a widget of the main screen: snack bars,
// prompts and the turn are shown over its window. `changed` runs after the message list
// changed (an edit, a reaction, a new branch). `at`, a point on the screen where the action was
// asked for (its menu), is where a copy says that it copied.
void runMessageAction(QWidget* context, const ChatMessage& message, const QString& key, bool fullList,
                      std::function<void()> changed, std::optional<QPoint> at = std::nullopt);

// Whether the full list may open now; says why not where there is a reason to say.
bool messageMenuAllowed(QWidget* context);

// An entry the caller adds after the message's own ones (deleting from here).
struct MessageMenuExtra {
  QString label;
  QString objectName;
  std::function<void()> action;
};

// The quick actions as a menu that pops up at `globalPos`, beside the message: its first
// line names the message. Returns the shown menu (it deletes itself when closed).
QMenu* popupMessageMenu(QWidget* context, const ChatMessage& message, QPoint globalPos, bool fullList,
                        std::function<void()> changed, std::vector<MessageMenuExtra> extras = {});

// The line that names a message in its menu: who wrote it and how it begins.
QString messageMenuTitle(const ChatMessage& message);

}  // namespace corvelle::app

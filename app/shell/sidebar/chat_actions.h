#pragma once

#include "chat_session/chat_message.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <functional>

class QToolButton;

namespace corvelle::app {

class KnowledgeBaseButton;

// What the context-usage indicator is given: the conversation as role/content pairs (the
// system entry first while `useSystem` is on) and the extra tokens of attachments and
// fetched context.
struct ContextIndicatorInput {
  QList<QPair<QString, QString>> messages;
  qint64 extraTokens = 0;
};
// `personaPrompt`: the active persona's system prompt, used when no `system` preference is set;
// `attachmentLengths`: the characters of each pending attachment's content.
ContextIndicatorInput contextIndicatorInput(const QString& personaPrompt = {},
                                            const QList<qsizetype>& attachmentLengths = {});

// The title bar's chat actions: the knowledge-base button and the "More Options" button.
class ChatActions : public QWidget {
  Q_OBJECT
 public:
  explicit ChatActions(QWidget* parent = nullptr);
  void refresh();

  KnowledgeBaseButton* knowledgeBaseButton() const { return _knowledgeBase; }
  QToolButton* moreButton() const { return _more; }
  // Calls the chat's character; shown in a character chat while calls can open.
  QToolButton* callButton() const { return _call; }

  // Opens the main screen's drawer for the "Chat History" row of a narrow window.
  std::function<void()> openDrawer;
  // Sends a text into the open chat as the person's message (the scheduled prompts' send).
  std::function<void(const QString&)> sendPrompt;

  QCoro::Task<> showMoreOptions();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  KnowledgeBaseButton* _knowledgeBase;
  QToolButton* _call;
  QToolButton* _more;
};

// Deletes the open chat and starts a new one, after asking whenever something would be lost;
// nothing happens while a reply is running.
QCoro::Task<> restartChat(QWidget* context);

}  // namespace corvelle::app

#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace corvelle::app {

// What the sidebar and the chat actions need of the turn pipeline, which sits above the chat
// store: stopping the running reply and sending a turn of the open chat. Start-up wires it;
// unwired, nothing is stopped and a send answers an empty reply.
struct ChatTurnPort {
  std::function<void()> stopTurn;
  // Sends `text` as the person's turn of the open chat with `systemAddition` added to the
  // system prompt; `onText` receives the reply text so far. Resolves to the whole reply (empty
  // when another turn was running); throws when the turn failed.
  std::function<QCoro::Task<QString>(QString text, QString systemAddition, std::function<void(QString)> onText)> send;
};

ChatTurnPort& chatTurnPort();

}  // namespace corvelle::app

#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace corvelle::app {

// What the chat actions need of the turn pipeline: sending a turn of the open chat. Start-up
// wires it; unwired, a send answers an empty reply.
struct ChatTurnPort {
  // Sends `text` as the person's turn of the open chat with `systemAddition` added to the
  // system prompt; `onText` receives the reply text so far. Resolves to the whole reply (empty
  // when another turn was running); throws when the turn failed.
  std::function<QCoro::Task<QString>(QString text, QString systemAddition, std::function<void(QString)> onText)> send;
};

ChatTurnPort& chatTurnPort();

}  // namespace corvelle::app

#pragma once

// The persona's tool turn as the chat's send path offers it every message: it prepares the
// model, prompt, tools and history, runs the turn inside the chat (tool lines, progress
// strip, approvals, Stop) and answers the reply, or none so the plain turn answers.

#include "agents/ui/task_launch_sheet.h"
#include "chat_turns/chat_turn.h"
#include "local_inference/inference_config.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace corvelle::app {

void wirePersonaTurn();

QCoro::Task<std::optional<QString>> tryOrvikTurn(TurnRequest request, InferenceMode mode);
// The strip's Stop: winds the running turn down and stops a local generation at once.
void requestOrvikCancel();
// The agent task launch sheet over `context`, on `modelRef` when the catalogue offers it (else
// the current agent model); a task it starts is bound to `chatUuid` (none when empty).
QCoro::Task<> runAsAgentSheet(QWidget* context, QString modelRef, QString chatUuid);
// The sheet's launch step for a task bound to `chatUuid`.
std::function<QCoro::Task<QString>(TaskLaunchRequest)> agentLaunchForChat(QString chatUuid);

}  // namespace corvelle::app

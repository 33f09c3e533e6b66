#pragma once

// The persona's tool turn as the chat's send path offers it every message: it prepares the
// model, prompt, tools and history, runs the turn inside the chat (tool lines, progress
// strip, approvals, Stop) and answers the reply, or none so the plain turn answers.

#include "chat_turns/chat_turn.h"
#include "local_inference/inference_config.h"

#include <QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace corvelle::app {

void wirePersonaTurn();

QCoro::Task<std::optional<QString>> tryOrvikTurn(TurnRequest request, InferenceMode mode);
// The strip's Stop: winds the running turn down and stops a local generation at once.
void requestOrvikCancel();
// The agent task launch sheet for the open chat's model.
QCoro::Task<> runAsAgentSheet(QWidget* context, QString modelRef, QString chatUuid);

}  // namespace corvelle::app

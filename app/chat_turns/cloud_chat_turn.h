#pragma once

#include "chat_turns/chat_turn.h"

#include <QCoroTask>

namespace corvelle::app::cloud_chat_turn {

// The cloud back end: the active cloud provider answers through CloudInference, its reply
// written by the shared ReplyWriter and finished by the shared completion steps.
QCoro::Task<QString> sendCloud(TurnRequest request);

}  // namespace corvelle::app::cloud_chat_turn

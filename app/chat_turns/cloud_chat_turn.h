#pragma once

#include "chat_turns/chat_turn.h"
#include "cloud_providers/cloud_turn.h"

#include <QCoroTask>
#include <QList>

namespace corvelle::app::cloud_chat_turn {

// The cloud back end: the active cloud provider answers through CloudInference, its reply
// written by the shared ReplyWriter and finished by the shared completion steps.
QCoro::Task<QString> sendCloud(TurnRequest request);

// The opening shared by the turns that send the cloud message format (this one and the
// OpenAI-compatible server's): a new chat recorded, the system prompt built, the open chat's
// attachments collected (their images become the turn's pending images) and the request
// messages built, the person's text last unless the turn continues a reply.
struct Opening {
  cloud_turn::Attachments attachments;
  QList<CloudJson> requestMessages;
};
QCoro::Task<Opening> openTurn(TurnRequest& request);

}  // namespace corvelle::app::cloud_chat_turn

#pragma once

#include "chat_session/chat_message.h"
#include "chat_turns/chat_turn.h"

#include <QCoroTask>

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app::regenerate {

// Takes back the last exchange of the open chat (newest first) and returns the user text to
// send again; none (and nothing removed) when no fitting user text is found. Without an id:
// the newest user text message and everything newer. With the id of a reply: that reply
// and the user text just older than it. Does not save.
std::optional<QString> removeTurnForRegenerate(const std::optional<QString>& aiMessageId = std::nullopt);
std::optional<QString> removeTurnForRegenerate(QList<ChatMessage>& newestFirst, const QString& userId,
                                               const std::optional<QString>& aiMessageId);

// Whether a new turn would be admitted now. The gate stays held after the reply shows (the
// review prompt and the follow-up suggestions run inside the turn), so a button that changes
// the chat before sending asks this first and changes nothing when it says no.
bool canStartTurn();

// Sends the exchange of the reply `aiMessageId` again. Refused (false, nothing changed) while
// a turn holds the gate or when no user text fits; the exchange is taken back only once the
// new turn is admitted (then `changed` runs). A new reply that comes back empty, or none at
// all, does not take the place of the old one: it is put back and the chat saved. Does not
// wait for the reply.
bool regenerateTurn(const QString& aiMessageId, TurnView view, std::function<void()> changed = {});

// The versions of a regenerated reply, kept in its metadata: `replyVersions` holds the other
// versions (each {text, metadata}) in order and `replyVersionIndex` where the shown one stands
// among them. A reply never regenerated has one version.
inline constexpr int kMaxReplyVersions = 20;
int replyVersionCount(const ChatMessage& reply);
int replyVersionIndex(const ChatMessage& reply);
// Makes `old` (with its own earlier versions) the versions before `reply`, which is shown as
// the newest; the oldest are let go beyond kMaxReplyVersions.
void keepEarlierVersions(ChatMessage& reply, const ChatMessage& old);
// Shows version `index` (0 = oldest) in place of the shown one; false when out of range.
bool showReplyVersion(ChatMessage& reply, int index);

}  // namespace corvelle::app::regenerate

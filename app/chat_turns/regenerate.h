#pragma once

#include "chat_session/chat_message.h"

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

}  // namespace corvelle::app::regenerate

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The stored chats (one JSON text each, in the order they are to appear) as one Markdown
// document; only the chat whose uuid is `specificChatUuid` when one is given. An entry that
// cannot be read is left out; the result is empty when nothing is selected.
QString chatToMarkdown(const QStringList& chats, const std::optional<QString>& specificChatUuid = std::nullopt);

}  // namespace corvelle::app

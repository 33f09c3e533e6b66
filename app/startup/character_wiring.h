#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// Connects the characters to the chat list, the chat screen's open-chat request and the turn.
void wireCharacters();

// The system prompt of the open chat when a character is bound to it: the character's
// prompt with its relationship note and, on the first turn of this run after a day or more
// away, a re-entry hint. None for other chats.
std::optional<QString> characterSystemPrompt();

}  // namespace corvelle::app

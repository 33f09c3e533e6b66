#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app {

// Connects the characters to the chat list, the chat screen's open-chat request and the turn.
void wireCharacters();

// The system prompt of the open chat when a character is bound to it: the character's
// prompt with its relationship note and, on the first turn of this run after a day or more
// away, a re-entry hint. None for other chats.
std::optional<QString> characterSystemPrompt();

// The summarising call of relationship notes: one completion of the loaded local model (at
// most 200 tokens, temperature 0.3) in offline mode, or in auto mode with a model loaded;
// it throws in any other case.
QCoro::Task<QString> summariseWithLocalModel(QString prompt);
// A note's answer without its reasoning; none when all of it is reasoning.
std::optional<QString> stripReasoningForNote(const QString& text);

}  // namespace corvelle::app

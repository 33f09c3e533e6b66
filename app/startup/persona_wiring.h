#pragma once

namespace corvelle::app {

// Gives the chat turn the active persona's part of its system prompt.
void wirePersonaPrompt();

}  // namespace corvelle::app

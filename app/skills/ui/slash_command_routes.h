#pragma once

#include "skills/slash_command.h"

namespace corvelle::app {

class ChatColumn;

// Registers the built-in commands (once) and routes the column's slash commands and
// suggestions to the process-wide handler; each command runs with `context`.
void installSlashCommandRoutes(ChatColumn& column, SlashCommandContext context);

}  // namespace corvelle::app

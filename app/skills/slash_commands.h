#pragma once

#include "skills/slash_command.h"

namespace corvelle::app {

// Registers the built-in slash commands once.
void initializeSlashCommands();
// Tests only: the next `initializeSlashCommands` registers them again.
void resetSlashCommandsForTesting();

// "/theme [dark|light|system|auto]": writes the `brightness` preference; without an argument
// it switches between light and dark.
SlashCommand themeCommand();
// "/regenerate": takes back the last exchange and asks for its user text to be sent again.
SlashCommand regenerateCommand();
// "/search TEXT": highlights the newest message of the open chat that contains the text.
SlashCommand searchCommand();

}  // namespace corvelle::app

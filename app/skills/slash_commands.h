#pragma once

#include "chat_session/chat_message.h"
#include "skills/slash_command.h"

namespace corvelle::app {

// Registers the built-in slash commands once.
void initializeSlashCommands();
// Tests only: the next `initializeSlashCommands` registers them again.
void resetSlashCommandsForTesting();

// The commands in the order they are offered: core, extended, memory.
QList<SlashCommand> coreSlashCommands();
QList<SlashCommand> extendedSlashCommands();
QList<SlashCommand> memorySlashCommands();

// A message as export and share write it: a picture as "[Image: name]", a file by its name.
QString slashMessageText(const ChatMessage& message, bool preferMetadata);
// The open chat's figures; characters count text messages only.
SlashChatStats slashChatStats();
// The start of `text` as a message shows it: at most `limit` UTF-16 units and "…" when cut, as
// a message is laid out whole on the UI thread (a 1 MB line takes seconds there).
QString shownStart(const QString& text, qsizetype limit);
// An error's text in a message: room for the reason and a long path.
inline constexpr qsizetype kShownErrorChars = 300;
// What the person typed, as a result message repeats it: its first 60 characters.
QString slashShownArgument(const QString& typed);
// Digits with "," between groups of three.
QString slashFormatNumber(qint64 value);

// "/theme [dark|light|system|auto]": writes the `brightness` preference; without an argument
// it switches between light and dark.
SlashCommand themeCommand();
// "/regenerate": takes back the last exchange and asks for its user text to be sent again.
SlashCommand regenerateCommand();
// "/search TEXT": highlights the newest message of the open chat that contains the text.
SlashCommand searchCommand();

}  // namespace corvelle::app

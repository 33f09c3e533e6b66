/*
 * Holds the slash commands in a plain list and finds them by linear search; names and aliases are
 * stored in lower case, which `find` relies on when it lowers only the key.
 */
#include "skills/slash_command_registry.h"

#include "skills/slash_commands.h"

namespace corvelle::app {

SlashCommandRegistry& SlashCommandRegistry::instance() {
  static SlashCommandRegistry registry;
  return registry;
}

void SlashCommandRegistry::registerCommand(SlashCommand command) {
  command.name = command.name.toLower();
  for (auto& alias : command.aliases) alias = alias.toLower();
  // The first registration of a name wins: a command already offered never changes under
  // the person.
  for (const auto& existing : _commands)
    if (existing.name == command.name) return;
  _commands.append(std::move(command));
}

const SlashCommand* SlashCommandRegistry::find(const QString& nameOrAlias) const {
  const QString key = nameOrAlias.toLower();
  if (key.isEmpty()) return nullptr;
  for (const auto& command : _commands)
    if (command.name == key) return &command;
  // A second pass, so a command's name beats another command's equal alias even when the alias was
  // registered earlier.
  for (const auto& command : _commands)
    if (command.aliases.contains(key)) return &command;
  return nullptr;
}

void SlashCommandRegistry::resetForTesting() {
  _commands.clear();
  // Without this `initializeSlashCommands` would return at once and leave the list empty.
  resetSlashCommandsForTesting();
}

}  // namespace corvelle::app

#pragma once

#include "skills/slash_command.h"

#include <QList>

namespace corvelle::app {

class SlashCommandRegistry;

// Reads and runs the slash commands of one registry.
class SlashCommandHandler {
 public:
  explicit SlashCommandHandler(SlashCommandRegistry& registry) : _registry(registry) {}

  struct Parsed {
    QString name;                     // lower case
    std::optional<QString> argument;  // trimmed, case and inner line breaks kept; none when empty
  };
  // The first word without one leading "/", and the rest.
  static Parsed parseInput(const QString& text);
  // By name first, then by alias (any case, one leading "/" ignored).
  const SlashCommand* findCommand(const QString& text) const;
  // At most three commands close to a name no command has, closest first.
  QList<SlashCommand> similarCommands(const QString& typedName) const;

  // The trimmed text starts with "/" and its first word names a command or an alias.
  bool isSlashCommand(const QString& text) const;
  // The commands whose name or an alias starts with what follows the "/" (any case); all of
  // them for "/" alone; none for text that does not start with "/".
  QList<SlashCommand> getSuggestions(const QString& text) const;
  // Runs the command the text names with the rest of the text as its arguments. An unknown
  // name or a command that throws gives a shown message, never an exception.
  QCoro::Task<SlashCommandResult> execute(SlashCommandContext context, QString text);

 private:
  SlashCommandRegistry& _registry;
};

// The one handler over the single registry, made at first use.
SlashCommandHandler& slashCommandHandler();

}  // namespace corvelle::app

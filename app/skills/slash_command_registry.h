#pragma once

#include "skills/slash_command.h"

#include <QList>

namespace corvelle::app {

// The single registry of slash commands, in registration order. UI thread only.
class SlashCommandRegistry {
 public:
  static SlashCommandRegistry& instance();

  // A command whose name is taken is dropped; aliases are not compared.
  void registerCommand(SlashCommand command);
  // The command named (name or alias, any case), or none.
  const SlashCommand* find(const QString& nameOrAlias) const;
  const QList<SlashCommand>& all() const { return _commands; }

  // Tests only: no commands, and the built-in ones may be registered again.
  void resetForTesting();

 private:
  QList<SlashCommand> _commands;
};

}  // namespace corvelle::app

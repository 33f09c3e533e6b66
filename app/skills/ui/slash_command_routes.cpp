#include "skills/ui/slash_command_routes.h"

#include "conversation/ui/chat_column.h"
#include "skills/slash_command_handler.h"
#include "skills/slash_command_registry.h"
#include "skills/slash_commands.h"

namespace corvelle::app {

namespace {

QCoro::Task<SlashCommandOutcome> runCommand(SlashCommandContext context, QString text) {
  auto run = slashCommandHandler().execute(std::move(context), std::move(text));
  const SlashCommandResult result = co_await std::move(run);
  co_return SlashCommandOutcome{result.message.value_or(QString()), result.showMessage, result.success};
}

}  // namespace

void installSlashCommandRoutes(ChatColumn& column, SlashCommandContext context) {
  initializeSlashCommands();
  auto& routes = column.router().routes();
  routes.isSlashCommand = [](const QString& text) { return slashCommandHandler().isSlashCommand(text); };
  // The route calls a free coroutine: the frame keeps its own copy of the context.
  routes.runSlashCommand = [context](QString text) { return runCommand(context, std::move(text)); };
  routes.slashSuggestions = [](const QString& text) {
    QStringList names;
    for (const auto& command : slashCommandHandler().getSuggestions(text)) names.append(command.name);
    return names;
  };
  routes.slashCommandDescription = [](const QString& name) {
    const auto* command = SlashCommandRegistry::instance().find(name);
    return command && command->description ? command->description() : QString();
  };
}

}  // namespace corvelle::app

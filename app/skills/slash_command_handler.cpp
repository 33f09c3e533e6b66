/*
 * Parses typed slash commands, looks them up in the registry and runs them. `execute` splits the
 * text with `parseInput`, finds the command and awaits its handler; an unknown name gets a message
 * with close matches, and a standard exception becomes a failed result with a shown message.
 * `isSlashCommand` and `getSuggestions` only read the registry, so they can be asked without
 * running anything.
 */
#include "skills/slash_command_handler.h"

#include "l10n/gen/app_localizations.h"
#include "skills/slash_command_registry.h"
#include "skills/slash_commands.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace corvelle::app {

namespace {

// Lower case, trimmed, without one leading "/".
QString normalised(const QString& text) {
  QString out = text.toLower().trimmed();
  if (out.startsWith(QLatin1Char('/'))) out.remove(0, 1);
  return out;
}

int commonPrefix(const QString& a, const QString& b) {
  int n = 0;
  while (n < a.size() && n < b.size() && a.at(n) == b.at(n)) ++n;
  return n;
}

// How close a known command is to a name no command has: prefixes either way, the shared
// start, and the aliases' prefixes.
int similarity(const QString& typed, const SlashCommand& command) {
  // For "them" against "theme" the prefix gives 10 and the four shared letters 8, together 18.
  // "serch" against "search" gets only 4, from the shared "se".
  int score = command.name.startsWith(typed) ? 10 : typed.startsWith(command.name) ? 5 : 0;
  score += 2 * commonPrefix(typed, command.name);
  for (const auto& alias : command.aliases) {
    if (alias.startsWith(typed))
      score += 8;
    else if (typed.startsWith(alias))
      score += 4;
  }
  return score;
}

}  // namespace

SlashCommandHandler::Parsed SlashCommandHandler::parseInput(const QString& text) {
  QString body = text.trimmed();
  if (body.startsWith(QLatin1Char('/'))) body.remove(0, 1);
  // The body is not trimmed again after the slash, so "/ theme" gives an empty name and the
  // argument "theme". "/Search Foo Bar" gives "search" and "Foo Bar".
  qsizetype end = 0;
  while (end < body.size() && !body.at(end).isSpace()) ++end;
  Parsed parsed{body.left(end).toLower(), std::nullopt};
  if (end < body.size()) {
    const QString rest = body.mid(end + 1).trimmed();
    if (!rest.isEmpty()) parsed.argument = rest;
  }
  return parsed;
}

const SlashCommand* SlashCommandHandler::findCommand(const QString& text) const {
  return _registry.find(normalised(text));
}

bool SlashCommandHandler::isSlashCommand(const QString& text) const {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(QLatin1Char('/'))) return false;
  qsizetype end = 0;
  while (end < trimmed.size() && !trimmed.at(end).isSpace()) ++end;
  const QString word = trimmed.left(end).mid(1);
  // A lone "/" is not a command, though `getSuggestions` answers it with the whole list.
  return !word.isEmpty() && findCommand(word) != nullptr;
}

QList<SlashCommand> SlashCommandHandler::getSuggestions(const QString& text) const {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(QLatin1Char('/'))) return {};
  // The whole text is compared, not just its first word: "/theme dark" normally matches nothing,
  // so suggestions end once an argument is typed.
  const QString typed = normalised(trimmed);
  QList<SlashCommand> found;
  for (const auto& command : _registry.all()) {
    const bool matches =
        command.name.startsWith(typed) || std::any_of(command.aliases.begin(), command.aliases.end(),
                                                      [&](const QString& alias) { return alias.startsWith(typed); });
    if (matches) found.append(command);
  }
  return found;
}

QList<SlashCommand> SlashCommandHandler::similarCommands(const QString& typedName) const {
  const QString typed = typedName.toLower();
  QList<std::pair<int, const SlashCommand*>> scored;
  for (const auto& command : _registry.all())
    if (const int score = similarity(typed, command); score > 0) scored.append({score, &command});
  // A stable sort keeps registration order among equal scores. The pointers refer into the
  // registry's list, so the commands are copied out before returning.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QList<SlashCommand> out;
  for (qsizetype i = 0; i < scored.size() && i < 3; ++i) out.append(*scored[i].second);
  return out;
}

QCoro::Task<SlashCommandResult> SlashCommandHandler::execute(SlashCommandContext context, QString text) {
  const Parsed parsed = parseInput(text);
  const SlashCommand* command = findCommand(parsed.name);
  // An unknown name returns here, before the usage logging at the end, so only known commands are
  // counted.
  if (!command) {
    QStringList near;
    for (const auto& known : similarCommands(parsed.name)) near.append(QStringLiteral("/") + known.name);
    const auto& l = AppLocalizations::current();
    QString message = l.slashUnknownCommand(slashShownArgument(parsed.name));
    if (!near.isEmpty()) message += QLatin1Char('\n') + l.slashDidYouMean(near.join(QStringLiteral(", ")));
    co_return SlashCommandResult{false, message, true};
  }
  // The registry may change while the command runs: keep what is needed.
  const QString name = command->name;
  // The copy lives in this coroutine's frame until the end, so the function object outlives the
  // task it starts, even if the registry's list is reallocated meanwhile.
  const auto handler = command->handler;
  SlashCommandResult result;
  try {
    // Thrown inside the try block so that a command without a handler is reported and logged like
    // one that failed.
    if (!handler) throw std::runtime_error(AppLocalizations::current().polishSlashNoHandler().toStdString());
    auto run = handler(std::move(context), parsed.argument.value_or(QString()));
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Slash command" << name << "failed:" << e.what();
    const QString error = QString::fromUtf8(e.what());
    result = SlashCommandResult{false, AppLocalizations::current().slashErrorExecuting(name, error), true};
  }
  FirebaseAnalyticsManager::instance().logSlashCommandUsed(name, result.success);
  co_return result;
}

SlashCommandHandler& slashCommandHandler() {
  // The registry's static is completed first and so destroyed after the handler that refers to it.
  static SlashCommandHandler handler(SlashCommandRegistry::instance());
  return handler;
}

}  // namespace corvelle::app

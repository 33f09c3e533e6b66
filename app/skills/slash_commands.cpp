/*
 * Registers the built-in slash commands once and builds three of them: theme, regenerate and
 * search. Each builder returns a command whose description is looked up when asked for and whose
 * handler works on the shared session and the hooks in its context. Handlers answer expected
 * refusals with a shown message and throw when preferences are missing or cannot be saved;
 * `SlashCommandHandler::execute` turns that into a message.
 */
#include "skills/slash_commands.h"

#include "chat_session/session_state.h"
#include "chat_turns/regenerate.h"
#include "chat_turns/sender.h"
#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"
#include "skills/slash_command_registry.h"

#include <stdexcept>

namespace corvelle::app {

namespace {

bool& registered() {
  static bool done = false;
  return done;
}

SlashCommandResult shown(bool success, const QString& message) { return SlashCommandResult{success, message, true}; }

}  // namespace

void initializeSlashCommands() {
  // The flag, not the registry's content, decides whether this runs again; only the reset for
  // tests clears it.
  if (registered()) return;
  registered() = true;
  auto& registry = SlashCommandRegistry::instance();
  // The order matters: it is the order of the registry's list, and on equal names the earlier one
  // stays. Each list is taken by value because the elements of a braced list are const and could
  // not be moved from.
  for (auto list : {coreSlashCommands(), extendedSlashCommands(), memorySlashCommands()})
    for (auto& command : list) registry.registerCommand(std::move(command));
}

void resetSlashCommandsForTesting() { registered() = false; }

SlashCommand themeCommand() {
  SlashCommand command;
  command.name = QStringLiteral("theme");
  command.description = []() { return AppLocalizations::current().slashThemeDescription(); };
  command.handler = [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
    const auto& l = AppLocalizations::current();
    platform::Preferences* prefs = context.prefs ? context.prefs : session().sharedPrefs;
    if (!prefs) throw std::runtime_error(l.polishSlashPrefsNotOpen().toStdString());
    const QString key = QStringLiteral("brightness");
    const QString wanted = args.toLower();
    QString brightness;
    // Without an argument the command toggles what is seen now: a stored "system" on a dark system
    // becomes "light". With no `systemPrefersDark` hook, "system" counts as light and becomes
    // "dark".
    if (wanted.isEmpty()) {
      const QString stored = prefs->getString(key, QStringLiteral("system"));
      const bool dark = stored == QLatin1String("system") ? (context.systemPrefersDark && context.systemPrefersDark())
                                                          : stored == QLatin1String("dark");
      brightness = dark ? QStringLiteral("light") : QStringLiteral("dark");
    } else if (wanted == QLatin1String("dark") || wanted == QLatin1String("light")) {
      brightness = wanted;
    } else if (wanted == QLatin1String("system") || wanted == QLatin1String("auto")) {
      // "auto" is only another spelling; the stored value is "system".
      brightness = QStringLiteral("system");
    } else {
      co_return shown(false, l.slashUnknownTheme(slashShownArgument(args)));
    }
    // Saved before the hook runs, because the hook applies the stored preference; if saving fails,
    // the throw leaves the theme as it was.
    if (!prefs->setString(key, brightness)) throw std::runtime_error(l.polishSlashThemeNotSaved().toStdString());
    if (context.themeChanged) context.themeChanged();
    const auto& after = AppLocalizations::current();
    co_return shown(true, brightness == QLatin1String("dark")    ? after.slashThemeDarkApplied()
                          : brightness == QLatin1String("light") ? after.slashThemeLightApplied()
                                                                 : after.slashThemeSystemApplied());
  };
  return command;
}

SlashCommand regenerateCommand() {
  SlashCommand command;
  command.name = QStringLiteral("regenerate");
  command.description = []() { return AppLocalizations::current().slashRegenerateDescription(); };
  command.handler = [](SlashCommandContext, QString) -> QCoro::Task<SlashCommandResult> {
    const auto& l = AppLocalizations::current();
    if (messages().isEmpty()) co_return shown(false, l.slashNoMessagesToRegenerate());
    // The checks come before the removal below, which changes the conversation; a refusal here
    // leaves it untouched.
    if (!regenerate::canStartTurn()) co_return shown(false, l.slashWaitForResponse());
    // A turn that would be refused must not cost the exchange it was meant to replace.
    if (const auto refusal = sender::refusalNow()) co_return shown(false, refusal->text);
    const auto text = regenerate::removeTurnForRegenerate();
    if (!text) co_return shown(false, l.slashNoUserMessage());
    // The message is a signal for the caller, not text for the person, hence `showMessage` is
    // false. For the text "Hi" it is "__REGENERATE__:Hi"; the marker and its colon must stay as
    // the receiver expects them.
    co_return SlashCommandResult{true, QStringLiteral("__REGENERATE__:") + *text, false};
  };
  return command;
}

SlashCommand searchCommand() {
  SlashCommand command;
  command.name = QStringLiteral("search");
  command.description = []() { return AppLocalizations::current().slashSearchDescription(); };
  command.handler = [](SlashCommandContext context, QString args) -> QCoro::Task<SlashCommandResult> {
    const auto& l = AppLocalizations::current();
    if (args.isEmpty()) {
      const auto typed = context.askText
                             ? context.askText(l.slashSearchTitle(), l.slashSearchHint(), l.slashSearchAction())
                             : std::nullopt;
      // Cancelling, a blank answer or a missing `askText` hook ends quietly as a success, with
      // nothing shown.
      if (!typed || typed->trimmed().isEmpty()) co_return SlashCommandResult{true, std::nullopt, false};
      args = typed->trimmed();
    }
    // The list is newest first, so the newest match is found.
    for (const auto& message : messages()) {
      // A plain substring test ignoring case, so "art" also finds "Start". The loop stops at the
      // first hit, and repeating the same search lands on the same message until a newer one
      // matches.
      if (!message.text.contains(args, Qt::CaseInsensitive)) continue;
      auto& s = session();
      // The id and the query are set before the refresh, so that a redraw can already see both.
      s.findHighlightMessageId = message.id;
      s.findHighlightQuery = args.toLower();
      if (s.mainScreenRefresh) s.mainScreenRefresh(nullptr);
      co_return SlashCommandResult{true, std::nullopt, false};
    }
    co_return shown(false, l.slashSearchNotFound(slashShownArgument(args)));
  };
  return command;
}

}  // namespace corvelle::app

#include "skills/slash_command_handler.h"

#include "l10n/gen/app_localizations.h"
#include "skills/slash_command_registry.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace corvelle::app {

namespace {

// The name after the "/" and the trimmed rest; none when the text does not start with "/".
struct Parsed {
  QString name;
  QString args;
};

std::optional<Parsed> parse(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(QLatin1Char('/'))) return std::nullopt;
  const QString body = trimmed.mid(1);
  qsizetype end = 0;
  while (end < body.size() && !body.at(end).isSpace()) ++end;
  return Parsed{body.left(end), body.mid(end).trimmed()};
}

int editDistance(const QString& a, const QString& b) {
  std::vector<int> row(static_cast<size_t>(b.size()) + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = static_cast<int>(j);
  for (qsizetype i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const int above = row[static_cast<size_t>(j)];
      const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
      row[static_cast<size_t>(j)] = std::min({above + 1, row[static_cast<size_t>(j - 1)] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row.back();
}

// A mistyped name: one starts the other, or they differ in at most two letters.
bool similar(const QString& typed, const QString& known) {
  if (typed.isEmpty()) return false;
  if (known.startsWith(typed) || typed.startsWith(known)) return true;
  return editDistance(typed, known) <= 2;
}

}  // namespace

bool SlashCommandHandler::isSlashCommand(const QString& text) const {
  const auto parsed = parse(text);
  return parsed && _registry.find(parsed->name) != nullptr;
}

QList<SlashCommand> SlashCommandHandler::getSuggestions(const QString& text) const {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(QLatin1Char('/'))) return {};
  const QString typed = trimmed.mid(1).trimmed().toLower();
  QList<SlashCommand> found;
  for (const auto& command : _registry.all()) {
    const bool matches =
        command.name.startsWith(typed) || std::any_of(command.aliases.begin(), command.aliases.end(),
                                                      [&](const QString& alias) { return alias.startsWith(typed); });
    if (matches) found.append(command);
  }
  return found;
}

QCoro::Task<SlashCommandResult> SlashCommandHandler::execute(SlashCommandContext context, QString text) {
  const Parsed parsed = parse(text).value_or(Parsed{text.trimmed(), QString()});
  const SlashCommand* command = _registry.find(parsed.name);
  if (!command) {
    const QString typed = parsed.name.toLower();
    QStringList near;
    for (const auto& known : _registry.all()) {
      const bool close = similar(typed, known.name) || std::any_of(known.aliases.begin(), known.aliases.end(),
                                                                   [&](const QString& a) { return similar(typed, a); });
      if (close) near.append(known.name);
    }
    const auto& l = AppLocalizations::current();
    QString message = l.slashUnknownCommand(parsed.name);
    if (!near.isEmpty()) message += QLatin1Char('\n') + l.slashDidYouMean(near.join(QStringLiteral(", ")));
    co_return SlashCommandResult{false, message, true};
  }
  // The registry may change while the command runs: keep what is needed.
  const QString name = command->name;
  const auto handler = command->handler;
  SlashCommandResult result;
  try {
    if (!handler) throw std::runtime_error(AppLocalizations::current().polishSlashNoHandler().toStdString());
    auto run = handler(std::move(context), parsed.args);
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    qWarning().noquote() << "Slash command" << name << "failed:" << e.what();
    const QString error = QString::fromUtf8(e.what());
    result = SlashCommandResult{false, AppLocalizations::current().slashErrorExecuting(parsed.name, error), true};
  }
  FirebaseAnalyticsManager::instance().logSlashCommandUsed(name, result.success);
  co_return result;
}

SlashCommandHandler& slashCommandHandler() {
  static SlashCommandHandler handler(SlashCommandRegistry::instance());
  return handler;
}

}  // namespace corvelle::app

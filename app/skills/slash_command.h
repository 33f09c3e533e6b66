#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// What a slash command answered. A message is shown only when `showMessage` is set.
struct SlashCommandResult {
  bool success = true;
  std::optional<QString> message;
  bool showMessage = false;
};

// What the caller gives a command: the services that live above this area.
struct SlashCommandContext {
  // The preferences store; none: the session's.
  platform::Preferences* prefs = nullptr;
  // Whether the system's own brightness is dark (read when the stored theme is "system").
  std::function<bool()> systemPrefersDark;
  // Applies a changed `brightness` preference.
  std::function<void()> themeChanged;
};

struct SlashCommand {
  QString name;  // lower case, without the "/"
  QStringList aliases;
  // The line the suggestion list shows, in the current language.
  std::function<QString()> description;
  // Runs with the text after the name, trimmed. Throwing reports the error to the person.
  std::function<QCoro::Task<SlashCommandResult>(SlashCommandContext context, QString args)> handler;
};

}  // namespace corvelle::app

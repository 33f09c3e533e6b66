#pragma once

#include "skills/skill.h"

#include <QCoroTask>
#include <QList>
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

struct SlashCommand;

// What the export dialog answered.
enum class SlashExportChoice { Text, Markdown, Share };

// The figures of the statistics dialog.
struct SlashChatStats {
  std::optional<QString> model;
  std::optional<QString> server;
  int total = 0;
  int yours = 0;
  int others = 0;
  qint64 characters = 0;  // text messages only
  std::optional<double> tokensPerSecond;
  std::optional<qint64> timeToFirstTokenMs;
};

// What the caller gives a command: the services that live above this area.
struct SlashCommandContext {
  // The preferences store; none: the session's.
  platform::Preferences* prefs = nullptr;
  // Whether the system's own brightness is dark (read when the stored theme is "system").
  std::function<bool()> systemPrefersDark;
  // Applies a changed `brightness` preference.
  std::function<void()> themeChanged;

  // The screens a command opens; an unset hook answers "no" or nothing.
  // A yes/no question with the action's button; true for the action.
  std::function<bool(const QString& title, const QString& text, const QString& action)> confirm;
  // One line of text; none when the person cancelled.
  std::function<std::optional<QString>(const QString& title, const QString& hint, const QString& action)> askText;
  std::function<std::optional<SlashExportChoice>()> chooseExport;
  std::function<void(const QList<SlashCommand>& commands)> showHelp;
  std::function<void(const SlashChatStats& stats)> showStats;
  // Puts the text on the clipboard; throws when it cannot.
  std::function<void(const QString& text)> copyText;
  std::function<void()> openSettings;
  std::function<void()> openModelPicker;
  // The agent launch sheet with the request filled in; ends when the sheet closes.
  std::function<QCoro::Task<>(QString request)> openAgentSheet;
  // The image studio as a page of its own, with the prompt filled in; does not wait for it.
  std::function<void(QString prompt)> openImageStudio;
  // The skill launch sheet for that skill; ends when the sheet closes.
  std::function<QCoro::Task<>(Skill skill)> openSkillSheet;
  // The tutorials dialog and what was chosen in it; gives the line to report, or none.
  std::function<QCoro::Task<std::optional<QString>>()> openTutorials;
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

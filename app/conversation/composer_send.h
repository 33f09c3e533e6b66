#pragma once

#include "conversation/attachment_context.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

// "📎 " + title, one line per attachment.
QString attachmentLines(const QList<ChatAttachment>& attachments);
// Characters ÷ 4, rounded up.
qint64 tokenEstimate(const QString& text);
// The passages block cut to twice the context size in characters for the local engine.
QString fitPassagesForLocal(const QString& block, qint64 contextSize);
// The answer-from-the-documents prompt around a passages block.
QString documentsPrompt(const QString& block, bool localEngine);
// The text after the regenerate marker, or none when the message does not carry it.
std::optional<QString> regenerateText(const QString& message);

// Whether a key press in the composer hands the text over: Enter or keypad Enter without
// Shift, not repeated, and only in the desktop shell; Ctrl+Enter in every layout. Such a press is consumed even when
// nothing is sent; every other press is left to the field (Shift+Enter: a new line).
bool composerKeySends(bool shellActive, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

// What a slash command answered.
struct SlashCommandOutcome {
  QString message;
  bool showMessage = false;
  bool success = true;
};

// What a knowledge-base search gave: passages, nothing, or an error.
struct KnowledgeSearchOutcome {
  std::optional<QString> error;  // set when the search or its preparation failed
  QString passagesBlock;         // empty when nothing relevant was found
};

enum class SnackTone { Plain, Error, Warning };

// The routes a composer text can take before it becomes a chat turn. Each route is a seam
// so start-up can wire the services that own it (turn pipeline, slash commands, knowledge
// bases) and tests can drive the routing; an unset hook means the service is not there.
struct ComposerRoutes {
  // The turn pipeline's send: the message text and the system-prompt addition.
  std::function<QCoro::Task<>(QString text, std::optional<QString> addToSystem)> send;
  std::function<bool(const QString& text)> isSlashCommand;
  std::function<QCoro::Task<SlashCommandOutcome>(QString text)> runSlashCommand;
  std::function<QStringList(const QString& text)> slashSuggestions;
  // The line the suggestion list shows under a command's name.
  std::function<QString(const QString& name)> slashCommandDescription;
  // The command's first alias, empty when it has none.
  std::function<QString(const QString& name)> slashCommandAlias;
  std::function<std::optional<QString>(const QString& chatId)> knowledgeBaseForChat;
  std::function<QCoro::Task<KnowledgeSearchOutcome>(QString baseId, QString query)> searchKnowledgeBase;
  std::function<QCoro::Task<>(QString baseId, QString chatId)> assignKnowledgeBase;
  // Whether this turn goes to the local engine (the active mode, auto resolved).
  std::function<QCoro::Task<bool>()> localEngineActive;
  // The configured context size of the local engine in tokens.
  std::function<qint64()> localContextSize;
  std::function<void()> clearResumeState;
  std::function<void(const QString& text, int durationMs, SnackTone tone)> snackBar;
  std::function<void()> rebuild;
  std::function<void()> lightHaptic;
  // Takes a text as a skill launch instead of a chat message (the launch is started, not
  // awaited): true when it did. Unset: every text is sent.
  std::function<bool(const QString& text)> interceptOnSend;
  // Puts a typed text back in the composer (a slash command that failed keeps what was typed).
  std::function<void(const QString& text)> restoreText;
};

// The composer's handlers of the chat column, over the chat session state.
class ComposerRouter {
 public:
  explicit ComposerRouter(ComposerRoutes routes) : _routes(std::move(routes)) {}
  ComposerRoutes& routes() { return _routes; }

  // The composer's send callback, with the trimmed, non-empty text.
  QCoro::Task<> handleSend(QString typed);
  // Whether the interception route took the text as a skill launch.
  bool takeAsSkill(const QString& text);
  // A slash command picked from the suggestions, by name.
  QCoro::Task<> selectSuggestion(QString commandName);
  // The template draft bar's "Send".
  QCoro::Task<> sendTemplate();
  void stop();
  void textChanged(const QString& text);
  // The suggestions currently shown.
  const QStringList& suggestions() const { return _suggestions; }

 private:
  QCoro::Task<> sendWith(QString text, std::optional<QString> addToSystem);
  QCoro::Task<> handleCommandOutcome(SlashCommandOutcome outcome, int snackMs);
  QCoro::Task<> assignPendingBase();
  void clearSuggestions();
  void snack(const QString& text, int ms, SnackTone tone = SnackTone::Plain);
  void rebuild();

  ComposerRoutes _routes;
  QStringList _suggestions;
};

}  // namespace corvelle::app

#include "conversation/composer_send.h"

#include "chat_session/session_state.h"
#include "l10n/gen/app_localizations.h"

#include <cmath>

namespace corvelle::app {

namespace {

const QString kRegenerateMarker = QStringLiteral("__REGENERATE__:");

// Leaves a cut off at a whole character.
QString leftWhole(const QString& text, qsizetype n) {
  if (n <= 0) return {};
  if (n < text.size() && text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

}  // namespace

QString attachmentLines(const QList<ChatAttachment>& attachments) {
  QStringList lines;
  // One line each: a page title may hold line breaks, and a second line would read as typed.
  for (const auto& a : attachments) lines << QStringLiteral("📎 ") + a.title.simplified();
  return lines.join(QLatin1Char('\n'));
}

qint64 tokenEstimate(const QString& text) { return (static_cast<qint64>(text.size()) + 3) / 4; }

QString fitPassagesForLocal(const QString& block, qint64 contextSize) {
  const qint64 budget = std::llround(static_cast<double>(contextSize) * 4 * 0.5);
  if (block.size() <= budget) return block;
  const auto brk = block.indexOf(QStringLiteral("\n\n"), 500);
  if (brk >= 0 && brk < budget)
    return block.left(brk) + QStringLiteral("\n\n[Additional context truncated for local model]");
  return leftWhole(block, budget - 50) + QStringLiteral("\n\n[Context truncated]");
}

QString documentsPrompt(const QString& block, bool localEngine) {
  if (localEngine)
    return QStringLiteral("Answer using ONLY this information from the user's documents:\n\n") + block +
           QStringLiteral("\n\nIf incomplete, say what's missing. Be concise.");
  const QStringList opening{
      QStringLiteral("# IMPORTANT INSTRUCTIONS - READ CAREFULLY"),
      QString(),
      QStringLiteral("You MUST answer using ONLY the information provided below from the user's documents."),
      QString(),
      QStringLiteral("## User's Documents:"),
      QString(),
  };
  const QStringList closing{
      QStringLiteral("## Response Guidelines (STRICT):"),
      QStringLiteral("1. Answer ONLY using the information above - do NOT use your general knowledge"),
      QStringLiteral("2. If the documents fully answer the question, provide a complete answer"),
      QStringLiteral("3. If the information is incomplete, say: \"Based on the provided documents, [what you found], "
                     "but they don't contain information about [what's missing]\""),
      QStringLiteral("4. Cite sources when possible: \"According to [Document Name], ...\""),
      QStringLiteral("5. If multiple documents have conflicting information, mention both perspectives"),
      QStringLiteral(
          "6. If NO relevant information is found, say: \"I don't find this information in your documents\""),
      QStringLiteral("7. Be concise but complete - don't add unnecessary information"),
      QString(),
      QStringLiteral("Now answer the user's question based strictly on the documents above."),
  };
  return opening.join(QLatin1Char('\n')) + QLatin1Char('\n') + block + QStringLiteral("\n\n") +
         closing.join(QLatin1Char('\n'));
}

std::optional<QString> regenerateText(const QString& message) {
  if (!message.startsWith(kRegenerateMarker)) return std::nullopt;
  return message.mid(kRegenerateMarker.size());
}

bool composerKeySends(bool shellActive, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
  if (autoRepeat) return false;
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  // Ctrl+Enter sends in every layout (the shortcut help lists it).
  if (modifiers.testFlag(Qt::ControlModifier) && !modifiers.testFlag(Qt::ShiftModifier)) return true;
  if (!shellActive) return false;
  return !modifiers.testFlag(Qt::ShiftModifier);
}

void ComposerRouter::snack(const QString& text, int ms, SnackTone tone) {
  if (_routes.snackBar) _routes.snackBar(text, ms, tone);
}

void ComposerRouter::rebuild() {
  if (_routes.rebuild) _routes.rebuild();
}

void ComposerRouter::clearSuggestions() {
  auto& s = session();
  s.slashSuggestionsVisible = false;
  s.slashCommandText.clear();
  _suggestions.clear();
}

QCoro::Task<> ComposerRouter::sendWith(QString text, std::optional<QString> addToSystem) {
  if (!_routes.send) co_return;
  auto task = _routes.send(std::move(text), std::move(addToSystem));
  co_await std::move(task);
}

bool ComposerRouter::takeAsSkill(const QString& text) {
  return _routes.interceptOnSend && _routes.interceptOnSend(text);
}

QCoro::Task<> ComposerRouter::handleSend(QString typed) {
  auto& s = session();
  if (!s.replyIdle) co_return;
  if (takeAsSkill(typed)) co_return;

  if (_routes.isSlashCommand && _routes.runSlashCommand && _routes.isSlashCommand(typed)) {
    clearSuggestions();
    rebuild();
    auto run = _routes.runSlashCommand(typed);
    const SlashCommandOutcome outcome = co_await std::move(run);
    if (!outcome.success && _routes.restoreText) _routes.restoreText(typed);
    co_await handleCommandOutcome(outcome, 4000);
    co_return;
  }

  std::optional<QString> attached;
  QString text = typed;
  if (s.attachmentContext && !s.attachmentContext->isEmpty()) {
    attached = s.attachmentContext->getCombinedContext();
    s.extraContextTokens = tokenEstimate(*attached);
    text = attachmentLines(s.attachmentContext->attachments()) + QStringLiteral("\n\n") + typed;
    s.attachmentContext->clearAll();
  }

  std::optional<QString> base;
  if (s.ragModeEnabled) {
    if (s.currentChatUuid) {
      if (_routes.knowledgeBaseForChat) base = _routes.knowledgeBaseForChat(*s.currentChatUuid);
    } else {
      base = s.ragKnowledgeBaseId;
    }
  }

  if (!base || !_routes.searchKnowledgeBase) {
    co_await sendWith(text, attached);
    co_await assignPendingBase();
    co_return;
  }

  snack(AppLocalizations::current().columnSearchingKnowledgeBase(), 1000);
  auto search = _routes.searchKnowledgeBase(*base, typed);
  const KnowledgeSearchOutcome found = co_await std::move(search);
  if (found.error) {
    snack(AppLocalizations::current().columnRagSearchFailed(*found.error), 3000, SnackTone::Error);
    co_await sendWith(text, attached);
    co_await assignPendingBase();
    co_return;
  }
  if (found.passagesBlock.isEmpty()) {
    snack(AppLocalizations::current().columnNoRelevantInformation(), 2000, SnackTone::Warning);
    co_await sendWith(text, attached);
    co_await assignPendingBase();
    co_return;
  }

  bool local = false;
  if (_routes.localEngineActive) {
    auto mode = _routes.localEngineActive();
    local = co_await std::move(mode);
  }
  QString block = found.passagesBlock;
  if (local) block = fitPassagesForLocal(block, _routes.localContextSize ? _routes.localContextSize() : 2048);
  const QString prompt = documentsPrompt(block, local);
  const QString addition = attached ? *attached + QStringLiteral("\n\n") + prompt : prompt;
  session().extraContextTokens = tokenEstimate(addition);
  co_await sendWith(text, addition);
  co_await assignPendingBase();
}

// A base chosen before the chat existed belongs to the chat the send created. The send
// has created it by the time it returns, so this never depends on how long that took.
QCoro::Task<> ComposerRouter::assignPendingBase() {
  auto& s = session();
  if (!s.ragKnowledgeBaseId || !s.currentChatUuid) co_return;
  const QString base = *s.ragKnowledgeBaseId;
  const QString chat = *s.currentChatUuid;
  if (_routes.assignKnowledgeBase) {
    auto assign = _routes.assignKnowledgeBase(base, chat);
    co_await std::move(assign);
  }
  if (session().ragKnowledgeBaseId == base) session().ragKnowledgeBaseId.reset();
  rebuild();
}

QCoro::Task<> ComposerRouter::handleCommandOutcome(SlashCommandOutcome outcome, int snackMs) {
  if (auto again = regenerateText(outcome.message)) {
    co_await sendWith(*again, std::nullopt);
    rebuild();
    co_return;
  }
  if (outcome.showMessage && !outcome.message.isEmpty()) snack(outcome.message, snackMs);
  rebuild();
}

QCoro::Task<> ComposerRouter::selectSuggestion(QString commandName) {
  if (!_routes.runSlashCommand) co_return;
  auto run = _routes.runSlashCommand(QStringLiteral("/") + commandName);
  const SlashCommandOutcome outcome = co_await std::move(run);
  clearSuggestions();
  rebuild();
  co_await handleCommandOutcome(outcome, 2000);
}

QCoro::Task<> ComposerRouter::sendTemplate() {
  if (_routes.lightHaptic) _routes.lightHaptic();
  auto& s = session();
  if (!s.replyIdle || !s.templateDraft) co_return;
  const QString draft = *s.templateDraft;
  std::optional<QString> attached;
  QString text = draft;
  if (s.attachmentContext && !s.attachmentContext->isEmpty()) {
    attached = s.attachmentContext->getCombinedContext();
    s.extraContextTokens = tokenEstimate(*attached);
    text = attachmentLines(s.attachmentContext->attachments()) + QStringLiteral("\n\n") + draft;
    s.attachmentContext->clearAll();
  }
  // The draft leaves the bar at once, so a second tap cannot send it twice.
  s.templateDraft.reset();
  rebuild();
  co_await sendWith(text, attached);
}

void ComposerRouter::stop() {
  if (_routes.lightHaptic) _routes.lightHaptic();
  session().replyIdle = true;
  rebuild();
  if (_routes.clearResumeState) _routes.clearResumeState();
}

void ComposerRouter::textChanged(const QString& text) {
  auto& s = session();
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(QLatin1Char('/'))) {
    s.slashCommandText = trimmed;
    _suggestions = _routes.slashSuggestions ? _routes.slashSuggestions(trimmed) : QStringList{};
    s.slashSuggestionsVisible = !_suggestions.isEmpty();
  } else {
    clearSuggestions();
  }
  rebuild();
}

}  // namespace corvelle::app

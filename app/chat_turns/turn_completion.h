#pragma once

#include "chat_turns/chat_turn.h"
#include "chat_turns/reply_writer.h"
#include "cloud_providers/cloud_provider.h"

#include <QCoroTask>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

namespace corvelle::app {

// How a completed reply ended, for the completion steps every back end shares.
struct TurnCompletion {
  QString backendName;  // the analytics form: "online", "offline", "cloud"
  QString replyId;
  bool lengthStopped = false;  // the "Continue" chip goes on this reply
};

// The completion steps of every back end, in one place: the "Continue" chip
// (session().continuableMessageId) set or cleared for this reply, the continued reply
// forgotten, the new-reply mark, the chat saved, the title of a new chat started, the turn
// idle, the resume state cleared ("chat_resumed" logged only when this turn was a resume),
// the review prompt and the follow-up suggestions paired with this turn's message.
QCoro::Task<> completeTurn(const TurnRequest& request, QString reply, TurnCompletion how);

// The opening steps of every back end: the person's message of a new turn put at the head of
// the open chat and the chat saved; the text a continued reply starts from (empty when the
// message is gone). False when the message could not be stored: it stays in the chat marked
// as not saved (with the reason) and the turn goes no further (endUnsavedTurn).
bool addUserMessage(const QString& text);
QString endUnsavedTurn(const TurnRequest& request);
// Stores the open chat again for a bubble's Retry: true when it was written (the marks go).
bool retryUnsavedMessages();
// Why a store write failed, for the person: a full disk, a read-only or forbidden folder.
QString storeFailureReason(const QString& error);
QString textOfMessage(const QString& id);

// The steps of a resumed reply, shared by the back ends that resume. A streamed piece shown:
// true when the person stopped the turn (an interruption recorded for `backendName`).
bool showResumedPiece(ReplyWriter& writer, const TurnView& view, const QString& backendName, const QString& userText,
                      const QVariantList& history = {});
// The end: a failure's snack with the turn idle again, nothing after a stop, else the chat
// saved, the new-reply mark, the turn idle and "chat_resumed" logged. The reply, or empty.
QString finishResume(const TurnView& view, const ReplyWriter& writer, const std::optional<TurnSnackBar>& failure,
                     bool stopped, const QString& backendName);

// The user text the suggestions of this turn are paired with: this turn's message, or for a
// continued reply the newest user text older than the reply.
QString suggestionPairText(const TurnRequest& request, const QString& replyId);

// Work the turn starts after a reply but that lives in areas above or beside it; wired by
// start-up. Empty members do nothing.
struct TurnHooks {
  // Follow-up suggestions for (reply, user text).
  std::function<QCoro::Task<>(QString reply, QString userText)> generateSuggestions;
  // The post-turn memory work for (reply, chat id, turn text).
  std::function<void(QString reply, QString chatId, QString turnText)> postTurnMemoryWork;
  // The system prompt of the open chat (character, persona, custom text, memory) for a turn
  // text and the local model's own default prompt (none on other back ends); empty: the
  // custom system text or the fallback (sender::buildSystemPrompt).
  std::function<QCoro::Task<SystemPromptBase>(QString turnText, std::optional<QString> modelDefault)> systemPromptBase;
  // The memory scope of a chat (its bound character, else the active persona); without it,
  // the active persona's id.
  std::function<std::optional<QString>(QString chatId)> memoryScope;
  // Told after each completed turn (the home widget's last interaction); its failures stay its own.
  std::function<QCoro::Task<>()> lastInteraction;
  // The hosted onboarding chat completed a reply: the onboarding counts it against its caps.
  std::function<void()> recordHostedReply;
  // The hosted onboarding chat failed before any hosted reply ever completed: the onboarding's
  // recovery sheet for (the failure's analytics reason, its error type). Not awaited by the
  // turn, which has ended by then.
  std::function<QCoro::Task<>(QString errorReason, CloudProviderErrorType type)> openOnboardingRecovery;

  static TurnHooks& instance();
};

}  // namespace corvelle::app

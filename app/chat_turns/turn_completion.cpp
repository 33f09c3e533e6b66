/*
 * Holds the opening and closing steps that the back ends share, all working on the one open chat
 * in the session. A new message is put into the chat and saved first; if the store fails, the turn
 * is ended without a reply and the message stays marked until a later save succeeds. A finished
 * reply goes through the completion coroutine, which saves and marks the turn idle before it
 * awaits slower extras. A resumed reply takes a shorter path: one call for each streamed piece,
 * then one closing call.
 */
#include "chat_turns/turn_completion.h"

#include "app_services/review_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/chat_titles.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>
#include <QUuid>

namespace corvelle::app {

TurnHooks& TurnHooks::instance() {
  static TurnHooks hooks;
  return hooks;
}

QString storeFailureReason(const QString& error) {
  // Matching ignores case and the first group that fits wins, so an error naming both a full disk
  // and denied access is reported as no space. Unrecognised text is shown unchanged.
  const QString e = error.toLower();
  const AppLocalizations& l = AppLocalizations::current();
  if (e.contains(QLatin1String("full")) || e.contains(QLatin1String("no space")) || e.contains(QLatin1String("quota")))
    return l.sidebarErrorNoSpace();
  if (e.contains(QLatin1String("read-only")) || e.contains(QLatin1String("readonly"))) return l.sidebarErrorReadOnly();
  if (e.contains(QLatin1String("permission")) || e.contains(QLatin1String("access"))) return l.sidebarErrorPermission();
  return error.isEmpty() ? l.chatMessageNotSaved() : error;
}

bool addUserMessage(const QString& text) {
  ChatMessage message;
  message.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  message.authorId = user().id;
  message.createdAt = QDateTime::currentDateTime();
  message.text = text;
  // The list runs from newest to oldest, which the search for a continued reply's user text relies
  // on.
  messages().prepend(message);
  auto& s = session();
  bool storeFailed = false;
  if (s.currentChatUuid) {
    // A successful save clears every mark, not just this message's, because the earlier unsaved
    // messages are in the same chat. The out flag separates a store failure from the other reasons
    // a save can return false.
    if (saveChat(*s.currentChatUuid, {}, &storeFailed)) {
      s.unsavedMessages.clear();
      return true;
    }
    // A new chat whose record the store could not write has nothing to save into.
    if (sender::chatRecordFailed() && ChatListStore::instance().lastIndexOf(*s.currentChatUuid) < 0) storeFailed = true;
  }
  // Not saved for a reason of its own (no chat yet, an attachment that cannot be read): the
  // turn goes on as it always did.
  if (!storeFailed) return true;
  // Kept in the open chat, marked: the bubble says so, the text is not lost, and no reply is
  // asked for a message that would be gone after a restart.
  const QString reason = storeFailureReason(ChatListStore::instance().lastError());
  qWarning().noquote() << "Chat: the message could not be stored -" << ChatListStore::instance().lastError();
  s.unsavedMessages.insert(message.id, reason);
  return false;
}

QString endUnsavedTurn(const TurnRequest& request) {
  // An empty text with the done flag set tells the stream's listener that no more pieces will
  // come.
  request.stream(QString(), true);
  session().replyIdle = true;
  request.view.refresh();
  return QString();
}

bool retryUnsavedMessages() {
  auto& s = session();
  // Nothing marked counts as success.
  if (s.unsavedMessages.isEmpty()) return true;
  // A chat whose record could not be made at the send gets it now.
  if (!s.currentChatUuid || ChatListStore::instance().lastIndexOf(*s.currentChatUuid) < 0) {
    if (!s.currentChatUuid) return false;
    if (!sender::storeChatRecord(*s.currentChatUuid)) {
      const QString reason = storeFailureReason(ChatListStore::instance().lastError());
      // All marked messages get the latest reason, since one failed write affects them all.
      for (auto it = s.unsavedMessages.begin(); it != s.unsavedMessages.end(); ++it) it.value() = reason;
      return false;
    }
  }
  if (saveChat(*s.currentChatUuid)) {
    s.unsavedMessages.clear();
    return true;
  }
  const QString reason = storeFailureReason(ChatListStore::instance().lastError());
  for (auto it = s.unsavedMessages.begin(); it != s.unsavedMessages.end(); ++it) it.value() = reason;
  return false;
}

// Returns an empty text both for an unknown id and for a message that is not of the text kind.
QString textOfMessage(const QString& id) {
  for (const auto& message : messages()) {
    if (message.id == id && message.kind == ChatMessage::Kind::Text) return message.text;
  }
  return QString();
}

bool showResumedPiece(ReplyWriter& writer, const TurnView& view, const QString& backendName, const QString& userText,
                      const QVariantList& history) {
  auto& state = session();
  // Written before the idle check, so the piece that arrives together with a stop is still kept.
  writer.writeStreamed();
  // The session turning idle during streaming is the stop signal. Only an interruption, as opposed
  // to a plain stop, is recorded for a later resume.
  if (state.replyIdle) {
    if (state.replyInterrupted) writer.endInterrupted(backendName, userText, history);
    view.refresh();
    return true;
  }
  view.refresh();
  return false;
}

QString finishResume(const TurnView& view, const ReplyWriter& writer, const std::optional<TurnSnackBar>& failure,
                     bool stopped, const QString& backendName) {
  auto& state = session();
  // Checked before the stop, so a failure is shown even when both are set. Neither of these two
  // exits saves the chat here.
  if (failure) {
    view.snack(*failure);
    state.replyIdle = true;
    view.refresh();
    return QString();
  }
  if (stopped) return QString();
  if (state.currentChatUuid) saveChat(*state.currentChatUuid);
  if (!state.chatAtBottom) state.newReplyBelow = true;
  state.replyIdle = true;
  view.refresh();
  FirebaseAnalyticsManager::instance().logChatResumed(backendName);
  return writer.text();
}

QString suggestionPairText(const TurnRequest& request, const QString& replyId) {
  if (!request.isContinueText()) return request.trimmedText();
  // Walks from newest to oldest and accepts a user text only after passing the reply. With
  // messages C (user), B (reply), A (user), continuing B yields A; C is newer and is skipped. An
  // unknown reply id yields an empty text.
  bool pastReply = false;
  for (const auto& message : messages()) {
    if (message.id == replyId) {
      pastReply = true;
      continue;
    }
    if (pastReply && message.kind == ChatMessage::Kind::Text && message.authorId == user().id) return message.text;
  }
  return QString();
}

namespace {

bool generateTitles() {
  // Titles are on by default, also while the preferences are not open.
  return !platform::Preferences::isOpen() ||
         platform::Preferences::instance().getBool(QStringLiteral("generateTitles"), true);
}

// Runs detached from the turn, so it owns its copy of the refresh callback. If the history cannot
// be read, the chat simply gets no new title.
QCoro::Task<> titleTask(std::function<void()> refresh) {
  QList<QVariantMap> history;
  try {
    history = sender::getHistoryString();
  } catch (const std::exception&) {
    co_return;
  }
  auto titling = sender::setTitleAi(std::move(history));
  co_await std::move(titling);
  if (refresh) refresh();
}

}  // namespace

// The request is held by reference and used again after the awaits, so the caller must keep it
// alive until this task finishes.
QCoro::Task<> completeTurn(const TurnRequest& request, QString reply, TurnCompletion how) {
  auto& state = session();
  if (how.lengthStopped) {
    // A reply that ended normally removes the mark only if it is its own; a mark on another reply
    // stays.
    state.continuableMessageId = how.replyId;
  } else if (state.continuableMessageId == how.replyId) {
    state.continuableMessageId.reset();
  }
  state.continueMessageId.reset();
  if (!state.chatAtBottom) state.newReplyBelow = true;

  if (state.currentChatUuid) saveChat(*state.currentChatUuid);
  if (request.isNewChat && generateTitles()) platform::detach(titleTask(request.view.setState), "chat title");
  // Set before the awaits below, so the session is already idle while the review prompt and the
  // suggestions are still running.
  state.replyIdle = true;
  request.view.refresh();
  StreamResumeManager::instance().clearResumeState();

  // A failed review prompt is swallowed so that the widget update and the suggestions still
  // follow.
  try {
    auto& review = ReviewManager::instance();
    review.incrementSuccessfulChats();
    if (review.shouldPromptForReview()) {
      auto asking = review.requestReview();
      co_await std::move(asking);
    }
  } catch (const std::exception&) {
  }

  // Not awaited: the widget's update must not hold the send gate after the reply shows.
  if (const auto& tell = TurnHooks::instance().lastInteraction) platform::detach(tell(), "home widget");

  const QString pairText = suggestionPairText(request, how.replyId);
  const auto& suggest = TurnHooks::instance().generateSuggestions;
  if (suggest && !pairText.isEmpty() && !reply.isEmpty()) {
    try {
      // Started and awaited inside the try, so an exception from either step leaves the finished
      // reply untouched.
      auto suggesting = suggest(reply, pairText);
      co_await std::move(suggesting);
      request.view.refresh();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace corvelle::app

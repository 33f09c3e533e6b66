/*
 * Sends an earlier exchange again and keeps the replaced reply as a version of the new one.
 * regenerateTurn() tries the removal on a copy, then starts a detached coroutine around
 * sender::send(); the open chat loses the exchange in the admission callback, while the send gate
 * is held. Once the turn returns, the list's length and newest message decide whether versions are
 * joined, old messages put back or the list left alone.
 */
#include "chat_turns/regenerate.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/sender.h"
#include "platform/detach.h"

#include <algorithm>

namespace corvelle::app::regenerate {

namespace {
bool isUserText(const ChatMessage& message, const QString& userId) {
  return message.kind == ChatMessage::Kind::Text && message.authorId == userId;
}
}  // namespace

std::optional<QString> removeTurnForRegenerate(QList<ChatMessage>& newestFirst, const QString& userId,
                                               const std::optional<QString>& aiMessageId) {
  if (!aiMessageId) {
    for (qsizetype i = 0; i < newestFirst.size(); ++i) {
      if (!isUserText(newestFirst[i], userId)) continue;
      const QString text = newestFirst[i].text;
      // The list is newest first, so whatever stands above the user text goes with it: a text at
      // index 1 removes 2 messages.
      newestFirst.remove(0, i + 1);
      return text;
    }
    return std::nullopt;
  }
  qsizetype at = -1;
  for (qsizetype i = 0; i < newestFirst.size(); ++i) {
    if (newestFirst[i].id == *aiMessageId) {
      at = i;
      break;
    }
  }
  // The user text has to be the direct older neighbour. A reply that is the last entry, or whose
  // neighbour is of another kind or author, yields none and removes nothing.
  if (at < 0 || at + 1 >= newestFirst.size() || !isUserText(newestFirst[at + 1], userId)) return std::nullopt;
  const QString text = newestFirst[at + 1].text;
  newestFirst.remove(at, 2);
  return text;
}

std::optional<QString> removeTurnForRegenerate(const std::optional<QString>& aiMessageId) {
  return removeTurnForRegenerate(messages(), user().id, aiMessageId);
}

bool canStartTurn() { return session().replyIdle && !sender::sendGate().held(); }

namespace {

// A reply with neither text nor pictures.
bool isEmptyReply(const ChatMessage& message) {
  return message.text.trimmed().isEmpty() &&
         message.metadata.value(QStringLiteral("generatedImages")).toStringList().isEmpty();
}

QCoro::Task<> runRegenerate(QString text, ChatMessage old, QList<ChatMessage> before, TurnView view,
                            std::function<void()> changed) {
  const auto chat = session().currentChatUuid;
  // The length once the reply and its user text are gone: 6 messages leave 4, so 4 or fewer after
  // the turn means it added nothing.
  const qsizetype remaining = before.size() - 2;
  bool admitted = false;
  SendOptions options;
  options.onAdmitted = [id = old.id, view, changed, &admitted]() {
    admitted = true;
    removeTurnForRegenerate(id);
    view.refresh();
    if (changed) changed();
  };
  auto turn = sender::send(text, view, std::move(options));
  co_await std::move(turn);
  // Without admission nothing was removed, and after a switch to another chat messages() no longer
  // holds this exchange; in both cases the list must stay untouched.
  if (!admitted || session().currentChatUuid != chat) co_return;
  auto& list = messages();
  // `before` held both removed messages, so `remaining` is at least 0 and list.front() in the next
  // branch reads a non-empty list.
  if (list.size() <= remaining) {
    list = before;  // the turn wrote nothing: the exchange comes back as it was
  } else if (ChatMessage& newest = list.front(); newest.authorId == assistant().id && newest.id != old.id) {
    if (!isEmptyReply(newest)) {
      keepEarlierVersions(newest, old);
      if (chat) saveChat(*chat);
      view.refresh();
      co_return;
    }
    newest = old;
  } else if (newest.authorId == user().id && newest.text == text) {
    list.prepend(old);  // the turn ended before a reply was written
  } else {
    co_return;
  }
  if (chat) saveChat(*chat);
  view.refresh();
}

}  // namespace

bool regenerateTurn(const QString& aiMessageId, TurnView view, std::function<void()> changed) {
  if (!canStartTurn()) return false;
  // The text is found on a copy; the open chat changes only inside the admitted turn.
  const QList<ChatMessage> before = messages();
  QList<ChatMessage> copy = before;
  const auto text = removeTurnForRegenerate(copy, user().id, aiMessageId);
  if (!text) return false;
  // Searched in `before`, since `copy` has lost the reply. The removal succeeded with the same id,
  // so a match exists and can be dereferenced below.
  const auto old =
      std::find_if(before.begin(), before.end(), [&](const ChatMessage& m) { return m.id == aiMessageId; });
  platform::detach(runRegenerate(*text, *old, before, std::move(view), std::move(changed)), "regenerate turn");
  return true;
}

namespace {
const QString kVersions = QStringLiteral("replyVersions");
const QString kVersionIndex = QStringLiteral("replyVersionIndex");

// Leaves out the two version keys, so that a stored version does not nest the list it belongs to.
QVariantMap versionOf(const ChatMessage& reply) {
  QVariantMap meta = reply.metadata;
  meta.remove(kVersions);
  meta.remove(kVersionIndex);
  return {{QStringLiteral("text"), reply.text}, {QStringLiteral("metadata"), meta}};
}

// Every version in order, the shown one in its place.
QVariantList allVersions(const ChatMessage& reply) {
  // With others [A, C] and index 1, the shown B goes back to position 1: [A, B, C]. An index equal
  // to the list's size appends.
  QVariantList list = reply.metadata.value(kVersions).toList();
  const int at = std::clamp(replyVersionIndex(reply), 0, static_cast<int>(list.size()));
  list.insert(at, versionOf(reply));
  return list;
}

// Reverses allVersions(): [A, B, C] with `shown` 1 stores others [A, C] and index 1. `shown` must
// be a valid position in `all`. A single version is stored without either key.
void setVersions(ChatMessage& reply, QVariantList all, int shown) {
  const QVariantMap picked = all.takeAt(shown).toMap();
  reply.text = picked.value(QStringLiteral("text")).toString();
  reply.metadata = picked.value(QStringLiteral("metadata")).toMap();
  if (all.isEmpty()) return;
  reply.metadata.insert(kVersions, all);
  reply.metadata.insert(kVersionIndex, shown);
}
}  // namespace

int replyVersionCount(const ChatMessage& reply) {
  return static_cast<int>(reply.metadata.value(kVersions).toList().size()) + 1;
}

int replyVersionIndex(const ChatMessage& reply) {
  const int stored = reply.metadata.value(kVersionIndex).toInt();
  return std::clamp(stored, 0, replyVersionCount(reply) - 1);
}

void keepEarlierVersions(ChatMessage& reply, const ChatMessage& old) {
  QVariantList all = allVersions(old);
  // The new reply goes last, so trimming from the front cannot drop it: 20 old versions plus this
  // one lose only the oldest.
  all.append(versionOf(reply));
  while (all.size() > kMaxReplyVersions) all.removeFirst();
  setVersions(reply, all, static_cast<int>(all.size()) - 1);
}

bool showReplyVersion(ChatMessage& reply, int index) {
  QVariantList all = allVersions(reply);
  if (index < 0 || index >= all.size()) return false;
  setVersions(reply, std::move(all), index);
  return true;
}

}  // namespace corvelle::app::regenerate

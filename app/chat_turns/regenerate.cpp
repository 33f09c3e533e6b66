#include "chat_turns/regenerate.h"

#include "chat_session/session_state.h"
#include "chat_turns/sender.h"
#include "platform/detach.h"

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
  if (at < 0 || at + 1 >= newestFirst.size() || !isUserText(newestFirst[at + 1], userId)) return std::nullopt;
  const QString text = newestFirst[at + 1].text;
  newestFirst.remove(at, 2);
  return text;
}

std::optional<QString> removeTurnForRegenerate(const std::optional<QString>& aiMessageId) {
  return removeTurnForRegenerate(messages(), user().id, aiMessageId);
}

bool canStartTurn() { return session().replyIdle && !sender::sendGate().held(); }

bool regenerateTurn(const std::optional<QString>& aiMessageId, TurnView view, std::function<void()> afterRemoval) {
  if (!canStartTurn()) return false;
  // The text is found on a copy; the open chat changes only inside the admitted turn.
  QList<ChatMessage> copy = messages();
  const auto text = removeTurnForRegenerate(copy, user().id, aiMessageId);
  if (!text) return false;
  SendOptions options;
  options.onAdmitted = [aiMessageId, view, afterRemoval]() {
    removeTurnForRegenerate(aiMessageId);
    view.refresh();
    if (afterRemoval) afterRemoval();
  };
  platform::detach(sender::send(*text, view, std::move(options)), "regenerate turn");
  return true;
}

}  // namespace corvelle::app::regenerate

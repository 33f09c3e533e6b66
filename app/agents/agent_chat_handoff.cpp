#include "agents/agent_chat_handoff.h"

#include "agents/model/agent_model_ref.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_time.h"
#include "chat_store/conversation_branch_manager.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

constexpr int kTitleChars = 40;

QString chatTitle(const QString& userText) {
  if (userText.size() <= kTitleChars) return userText;
  QString head = userText.left(kTitleChars - 3);
  if (head.back().isHighSurrogate()) head.chop(1);
  return head + QStringLiteral("...");
}

ordered_json message(const char* role, const QString& content, bool withId) {
  ordered_json m = {{"role", role}, {"content", toStd(content)}};
  // Stored messages carry their id after the other keys; reactions and feedback hang on it.
  if (withId) m["id"] = toStd(newUuid());
  return m;
}

QString newChat(ChatListStore& store, const QString& assistantText, const QString& userText,
                const std::optional<QString>& model) {
  auto& prefs = platform::Preferences::instance();
  QString modelName;
  if (model)
    modelName = AgentModelRef::parse(*model).model;
  else
    modelName = prefs.getString(QStringLiteral("model")).value_or(QString());
  const QString system =
      prefs.getString(QStringLiteral("system")).value_or(QStringLiteral("You are a helpful assistant"));
  const ordered_json messages = ordered_json::array(
      {message("system", system, false), message("user", userText, true), message("assistant", assistantText, true)});
  const QString uuid = newUuid();
  const QString now = isoLocalNow();
  ordered_json entry = ordered_json::object();
  entry["title"] = toStd(chatTitle(userText));
  entry["uuid"] = toStd(uuid);
  entry["model"] = toStd(modelName);
  entry["messages"] = messages.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  entry["pinned"] = false;
  entry["archived"] = false;
  entry["createdAt"] = toStd(now);
  entry["updatedAt"] = toStd(now);
  if (!store.insertAtHead(encodeCompact(entry)))
    throw ChatHandoffError("the chat list did not take the new chat: " + store.lastError().toStdString());
  return uuid;
}

}  // namespace

AgentChatHandoff& AgentChatHandoff::instance() {
  static AgentChatHandoff handoff;
  return handoff;
}

void AgentChatHandoff::setPendingOpenChatUuid(std::optional<QString> uuid) {
  if (uuid == _pendingOpenChatUuid) return;
  _pendingOpenChatUuid = std::move(uuid);
  Q_EMIT pendingOpenChatUuidChanged();
}

QString AgentChatHandoff::sendToChat(const QString& assistantText, const std::optional<QString>& chatId,
                                     const QString& userText, const std::optional<QString>& model) {
  auto& store = ChatListStore::instance();
  if (!store.isOpen()) throw ChatHandoffError("the chat list is not open: " + store.lastError().toStdString());
  // Entries that do not decode carry no uuid in the store and are passed over.
  const int index = chatId && !chatId->isEmpty() ? store.firstIndexOf(*chatId) : -1;
  std::optional<ordered_json> entry;
  if (index >= 0) entry = decodeJsonObject(store.entryBytesAt(index));
  // A chat whose messages cannot be read is never written over: the exchange goes to a new one.
  if (!entry || messagesUnreadable(*entry)) return newChat(store, assistantText, userText, model);
  // The open chat with a reply on its way is saved from the screen's messages when the reply
  // ends, which would drop a message added to its entry now: the exchange goes to a new chat.
  if (session().currentChatUuid == chatId && !session().replyIdle)
    return newChat(store, assistantText, userText, model);

  ordered_json messages = storedMessages(*entry);
  // A branch that was never saved keeps its messages in its branch record.
  if (!entry->contains("messages") && flagMember(*entry, "isBranch"))
    messages = ConversationBranchManager::recordMessages(*chatId);
  messages.push_back(message("assistant", assistantText, true));
  (*entry)["messages"] = messages.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (!store.replaceAt(index, encodeCompact(*entry)))
    throw ChatHandoffError("the chat list did not take the reply: " + store.lastError().toStdString());
  return *chatId;
}

}  // namespace corvelle::app

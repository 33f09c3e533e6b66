#include "startup/character_wiring.h"

#include "agents/agent_chat_handoff.h"
#include "characters/character_manager.h"
#include "characters/character_prompt.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/turn_completion.h"

#include <QDateTime>
#include <QSet>

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// The time of the chat's last activity from its stored entry.
std::optional<QDateTime> lastActivity(const QString& chatId) {
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(chatId);
  if (index < 0) return std::nullopt;
  const auto entry = decodeJsonObject(store.entryAt(index));
  if (!entry) return std::nullopt;
  auto text = textMember(*entry, "updatedAt");
  if (!text) text = textMember(*entry, "createdAt");
  if (!text) return std::nullopt;
  const auto time = QDateTime::fromString(*text, Qt::ISODateWithMs);
  return time.isValid() ? std::optional<QDateTime>(time) : std::nullopt;
}

// Asked once per chat in a run.
std::optional<QString> reentryHintOnce(const QString& chatId) {
  static QSet<QString> asked;
  if (asked.contains(chatId)) return std::nullopt;
  asked.insert(chatId);
  const auto last = lastActivity(chatId);
  if (!last) return std::nullopt;
  const std::chrono::milliseconds gap(last->msecsTo(QDateTime::currentDateTime()));
  if (gap < std::chrono::hours(24)) return std::nullopt;
  return CharacterPrompt::reentryHintFor(gap);
}

}  // namespace

void wireCharacters() {
  CharacterChatLauncher::setChatListWriter(
      [](const QString& entry) { return ChatListStore::instance().insertAtHead(entry); });
  CharacterChatLauncher::setChatOpener(
      [](const QString& chatId) { AgentChatHandoff::instance().setPendingOpenChatUuid(chatId); });
  // Facts recalled and proposed in a character chat belong to that character.
  TurnHooks::instance().memoryScope = [](QString chatId) { return memoryScopeId(chatId); };
}

std::optional<QString> characterSystemPrompt() {
  const auto& chatId = session().currentChatUuid;
  if (!chatId || chatId->isEmpty() || !CharacterManager::boundCharacter(*chatId)) return std::nullopt;
  return CharacterPrompt::forChat(*chatId, reentryHintOnce(*chatId), CharacterRelationshipStore::load(*chatId),
                                  ContextManager::getContextLimit());
}

}  // namespace corvelle::app

#include "startup/character_wiring.h"

#include "agents/agent_chat_handoff.h"
#include "characters/character_manager.h"
#include "characters/character_prompt.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/turn_completion.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"

#include <QDateTime>
#include <QSet>

#include <stdexcept>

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

QCoro::Task<QString> summariseWithLocalModel(QString prompt) {
  constexpr qint64 kMaxTokens = 200;
  constexpr double kTemperature = 0.3;
  auto& local = LocalInference::instance();
  const InferenceMode mode = InferenceManager::instance().config().mode;
  if ((mode != InferenceMode::Offline && mode != InferenceMode::Auto) || !local.isModelLoaded())
    throw std::runtime_error("no local model can summarise");
  // One turn of the generation queue, so the note never interleaves with a reply.
  auto acquiring = local.generationQueue()->acquire(nullptr);
  const auto turn = co_await std::move(acquiring);
  if (!local.isModelLoaded()) throw std::runtime_error("the local model was unloaded");
  CompleteStreamOptions options;
  options.maxTokens = kMaxTokens;
  options.temperature = kTemperature;
  QString text;
  auto records = local.completeStream(std::move(prompt), kMaxTokens, kTemperature, options);
  auto it = co_await records.begin();
  while (it != records.end()) {
    text += (*it).content;
    co_await ++it;
  }
  co_return text;
}

std::optional<QString> stripReasoningForNote(const QString& text) {
  for (const auto& end : ThinkingParser::thinkingEndMarkers())
    if (text.contains(end)) return ThinkingParser::removeThinking(text).trimmed();
  for (const auto& start : ThinkingParser::thinkingStartMarkers())
    if (text.startsWith(start)) return std::nullopt;
  return text;
}

}  // namespace corvelle::app

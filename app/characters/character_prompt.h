#pragma once

#include "characters/character_card.h"
#include "characters/character_relationship.h"
#include "characters/user_persona.h"

#include <QString>

#include <chrono>
#include <optional>

namespace corvelle::app {

// The system prompt of a chat bound to a character.
class CharacterPrompt {
 public:
  // The fixed rules every character prompt ends with (777 UTF-16 units).
  static const QString& interactionRules();

  // None when the chat has no bound card. `contextTokens` is the turn's context size.
  static std::optional<QString> forChat(const QString& chatId, const std::optional<QString>& reentryHint,
                                        const std::optional<RelationshipSummary>& summary, qint64 contextTokens);
  static QString build(const CharacterCard& card, qint64 contextTokens, const std::optional<QString>& reentryHint,
                       const std::optional<RelationshipSummary>& summary, const std::optional<UserPersona>& persona,
                       const QDateTime& now = QDateTime::currentDateTime());
  static QString reentryHintFor(std::chrono::milliseconds gap);
};

// The memory scope of a chat: its bound character's id, else the active assistant persona's.
std::optional<QString> memoryScopeId(const std::optional<QString>& chatId);

}  // namespace corvelle::app

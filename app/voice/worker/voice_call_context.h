#pragma once

#include "characters/character_card.h"
#include "voice/worker/character_voice.h"
#include "voice/worker/tts_voice_quality.h"

#include <QColor>
#include <QDateTime>

#include <optional>

namespace corvelle::app {

// Who speaks in a call: the chat's character (none for a call with the model), its voice and
// the call's accent colour.
struct VoiceCallContext {
  std::optional<CharacterCard> character;
  ResolvedVoice voice;
  QColor accent;

  bool isCharacterCall() const { return character.has_value(); }

  static VoiceCallContext forCharacter(const QList<TtsVoiceOption>& voices, const std::optional<CharacterCard>& card,
                                       const QColor& fallbackAccent, const QString& locale);
  // The character bound to the chat, when there is one.
  static VoiceCallContext fromChat(const QList<TtsVoiceOption>& voices, const std::optional<QString>& chatId,
                                   const QColor& fallbackAccent, const QString& locale);
};

namespace voice_opening {

// A character repeats its latest line only when the chat was active within the last 24 hours
// (a clock set back counts as recent).
bool shouldSpeakOpening(const std::optional<QDateTime>& lastActivity, const QDateTime& now);

}  // namespace voice_opening

}  // namespace corvelle::app

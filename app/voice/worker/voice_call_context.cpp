/*
 * Gathers who speaks in a call, with which voice and in which colour, and decides by the clock
 * whether an opening line is spoken. fromChat finds the card bound to a chat and passes it to
 * forCharacter, which does the voice and colour work. With no chat id or no bound card, the result
 * has no character and keeps the fallback accent.
 */
#include "voice/worker/voice_call_context.h"

#include "characters/character_manager.h"

namespace corvelle::app {

VoiceCallContext VoiceCallContext::forCharacter(const QList<TtsVoiceOption>& voices,
                                                const std::optional<CharacterCard>& card, const QColor& fallbackAccent,
                                                const QString& locale) {
  if (!card)
    return {std::nullopt, character_voice::resolveVoice(voices, locale, std::nullopt, std::nullopt), fallbackAccent};
  // A seeded voice is not saved here; it is derived anew for each call and stays the same while
  // the id, locale and voice list do.
  const CharacterVoice saved = card->voice ? *card->voice : character_voice::seedVoiceFor(card->id, voices, locale);
  return {card, character_voice::resolveVoice(voices, locale, saved, card->id),
          character_voice::accentFor(card->id, card->accent)};
}

VoiceCallContext VoiceCallContext::fromChat(const QList<TtsVoiceOption>& voices, const std::optional<QString>& chatId,
                                            const QColor& fallbackAccent, const QString& locale) {
  std::optional<CharacterCard> card;
  if (chatId && !chatId->isEmpty()) card = CharacterManager::boundCharacter(*chatId);
  return forCharacter(voices, card, fallbackAccent, locale);
}

namespace voice_opening {

bool shouldSpeakOpening(const std::optional<QDateTime>& lastActivity, const QDateTime& now) {
  if (!lastActivity) return true;
  const qint64 elapsedMs = lastActivity->msecsTo(now);
  if (elapsedMs < 0) return true;
  // The limit is inclusive: 86,400,000 ms still counts as recent, one more does not.
  return elapsedMs <= qint64(24) * 60 * 60 * 1000;
}

}  // namespace voice_opening

}  // namespace corvelle::app

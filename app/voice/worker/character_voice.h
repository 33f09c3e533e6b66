#pragma once

#include "characters/character_card.h"
#include "voice/worker/tts_voice_quality.h"

#include <QColor>

namespace corvelle::app {

// The outcome of a voice choice; no name keeps the synthesiser's current voice.
struct ResolvedVoice {
  std::optional<QString> name;
  QString locale;
  double pitch = 1.0;
  double rate = 0.5;
  bool operator==(const ResolvedVoice&) const = default;
};

namespace character_voice {

// 32-bit FNV-1a over the UTF-16 code units.
quint32 _stableHash(const QString& text);
// The voices of that gender word (case and spaces ignored); all of them when none has it.
QList<TtsVoiceOption> _preferGender(const QList<TtsVoiceOption>& voices, const std::optional<QString>& gender);
// Which of n candidates: the saved voiceIndex, else the id's hash, else the best one.
int _spreadIndex(const std::optional<CharacterVoice>& voice, const std::optional<QString>& characterId, int n);
CharacterVoice seedVoiceFor(const QString& characterId, const QList<TtsVoiceOption>& voices, const QString& locale);
ResolvedVoice resolveVoice(const QList<TtsVoiceOption>& voices, const QString& locale,
                           const std::optional<CharacterVoice>& voice, const std::optional<QString>& characterId);
QColor accentFor(const QString& characterId, const std::optional<QString>& accent);

}  // namespace character_voice

}  // namespace corvelle::app

// Placeholder until the character voices land.
#include "voice/worker/character_voice.h"

namespace corvelle::app::character_voice {

quint32 _stableHash(const QString&) { return 0; }
CharacterVoice seedVoiceFor(const QString&, const QList<TtsVoiceOption>&, const QString&) { return {}; }
ResolvedVoice resolveVoice(const QList<TtsVoiceOption>&, const QString& locale, const std::optional<CharacterVoice>&,
                           const std::optional<QString>&) {
  return {std::nullopt, locale, 1.0, 0.5};
}
QColor accentFor(const QString&, const std::optional<QString>&) { return QColor(0xFFB9713F); }

}  // namespace corvelle::app::character_voice

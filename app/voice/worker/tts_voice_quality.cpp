// Placeholder until the system voices land.
#include "voice/worker/tts_voice_quality.h"

namespace corvelle::app {

QString voiceTierLabel(VoiceTier) { return QStringLiteral("Standard"); }
std::optional<TtsVoiceOption> TtsVoiceOption::fromMap(const QVariant&) { return std::nullopt; }
QMap<QString, QString> TtsVoiceOption::toSetVoiceArgs() const {
  return {{QStringLiteral("name"), name}, {QStringLiteral("locale"), locale}};
}
QVariantList platformVoiceMaps(const MediaSpeech&) { return {}; }
QList<TtsVoiceOption> parseVoices(const QVariantList&) { return {}; }
void sortVoicesBest(QList<TtsVoiceOption>&, const QString&) {}
QList<TtsVoiceOption> rankVoices(const QVariantList&, const QString&) { return {}; }
std::optional<TtsVoiceOption> pickBestVoice(const QVariantList&, const QString&) { return std::nullopt; }

}  // namespace corvelle::app

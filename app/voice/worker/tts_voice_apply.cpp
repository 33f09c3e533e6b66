// Placeholder until the system voices land.
#include "voice/worker/tts_voice_apply.h"

namespace corvelle::app {

TtsVoiceSettings resolveTtsVoiceSettings(std::optional<QString>, std::optional<QString>, std::optional<QString>,
                                         std::optional<double>, std::optional<double>, std::optional<double>) {
  return {};
}
std::optional<TtsVoiceOption> ensureBestVoiceSelected(platform::Preferences&, const QVariantList&, const QString&) {
  return std::nullopt;
}
void applyPreferredVoice(MediaSpeech&, platform::Preferences&) {}

}  // namespace corvelle::app

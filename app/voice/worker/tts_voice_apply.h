#pragma once

#include "voice/worker/tts_voice_quality.h"

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

struct TtsVoiceSettings {
  double speechRate = 0.5;
  double pitch = 1.0;
  double volume = 0.8;
  std::optional<QMap<QString, QString>> voiceArgs;  // none: the system's default voice
};

TtsVoiceSettings resolveTtsVoiceSettings(std::optional<QString> identifier, std::optional<QString> locale,
                                         std::optional<QString> name, std::optional<double> pitch,
                                         std::optional<double> rate, std::optional<double> volume);

// Chooses and saves the best voice once per installation; the voice saved, or none.
std::optional<TtsVoiceOption> ensureBestVoiceSelected(platform::Preferences& prefs, const QVariantList& raw,
                                                      const QString& locale);

// Puts the saved voice and speech settings on the synthesiser before it speaks.
void applyPreferredVoice(MediaSpeech& speech, platform::Preferences& prefs);

}  // namespace corvelle::app

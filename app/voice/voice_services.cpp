/*
 * Keeps one shared set of voice services and opens the synthesiser on request, trying again after
 * null.
 */
#include "voice/voice_services.h"

namespace corvelle::app {

VoiceServices& voiceServices() {
  static VoiceServices services;
  return services;
}

MediaSpeech* voiceSynth() {
  auto& services = voiceServices();
  if (!services.voice && services.openVoice) services.voice = services.openVoice();
  return services.voice;
}

}  // namespace corvelle::app

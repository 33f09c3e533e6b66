#include "voice/voice_services.h"

namespace corvelle::app {

VoiceServices& voiceServices() {
  static VoiceServices services;
  return services;
}

}  // namespace corvelle::app

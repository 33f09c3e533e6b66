/*
 * Connects the conversation's microphone and call button, and the call page's settings button, to
 * the voice code by filling in hook functions that run on demand.
 */
#include "startup/voice_call_wiring.h"

#include "conversation/composer_dictation.h"
#include "conversation/voice_entry.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "voice/ui/screen_voice.h"
#include "voice/voice_services.h"
#include "voice/worker/voice_enhancement.h"

namespace corvelle::app {

void wireVoiceCall() {
  VoiceEnhancementManager::initialize();
  // Without a speech model the microphone would do nothing: the composer shows none.
  conversationVoiceHooks().recognizer = []() -> SpeechRecognizer* {
    SpeechRecognizer* speech = voiceServices().speech;
    // Tested at each ask, so a recogniser that becomes able to start later is picked up then.
    return speech && speech->initialize() ? speech : nullptr;
  };
  conversationVoiceHooks().openCall = [](QWidget* context, std::function<void()> refresh) {
    ScreenVoice::open(context, std::move(refresh));
  };
  voiceCallPageHooks().openVoiceSettings = [](QWidget* context) {
    const QList<SettingsSection> sections = desktopSettingsSections();
    // Sections are found by their icon, so reordering them does no harm; if none has "mic", the
    // dialog opens on the first one.
    int voice = 0;
    for (int i = 0; i < sections.size(); ++i)
      if (sections[i].icon == QLatin1String("mic")) voice = i;
    showDesktopSettingsDialog(context, {}, voice);
  };
}

}  // namespace corvelle::app

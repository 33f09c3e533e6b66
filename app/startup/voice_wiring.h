#pragma once

namespace corvelle::app {

// The app's one synthesiser and one recogniser: made here, kept for the app's life and listed
// in voiceServices(). Voice mode is switched off ("voiceModeEnabled") when the recogniser cannot
// run here; the best installed voice is chosen once per installation. The character editor
// picks voices with the voice picker.
void wireVoice();

}  // namespace corvelle::app

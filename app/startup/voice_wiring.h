#pragma once

namespace corvelle::app {

// The app's one recogniser, made here, and its one synthesiser, made on first use (voiceSynth()),
// kept for the app's life. Voice mode is switched off ("voiceModeEnabled") when the recogniser
// cannot run here; the best installed voice is chosen once per installation, when a synthesiser
// is first used. Read-aloud speaks with the saved voice. The character editor picks voices with
// the voice picker.
void wireVoice();

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

class MediaSpeech;
class SpeechRecognizer;

// The app's one speech synthesiser and one speech recogniser, set at start-up. Either may be
// null (no audio module, no speech model). UI thread.
struct VoiceServices {
  MediaSpeech* voice = nullptr;
  SpeechRecognizer* speech = nullptr;
};
VoiceServices& voiceServices();

}  // namespace corvelle::app

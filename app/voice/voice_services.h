#pragma once

#include <functional>

namespace corvelle::app {

class MediaSpeech;
class SpeechRecognizer;

// The app's one speech synthesiser and one speech recogniser. Either may be null (no audio
// module, no speech model). UI thread.
struct VoiceServices {
  MediaSpeech* voice = nullptr;
  SpeechRecognizer* speech = nullptr;
  // Makes the synthesiser when it is first needed: it opens the audio module, which the first
  // frame does not need. Start-up sets it.
  std::function<MediaSpeech*()> openVoice;
};
VoiceServices& voiceServices();

// The synthesiser, made on first use; null without one.
MediaSpeech* voiceSynth();

}  // namespace corvelle::app

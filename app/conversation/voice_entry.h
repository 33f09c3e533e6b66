#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace corvelle::app {

class MediaSpeech;
class SpeechRecognizer;

// Voice mode sits above the conversation: start-up hands in the recogniser the composer
// dictates with and how the call page opens. Either may stay empty (no microphone, no call).
struct ConversationVoiceHooks {
  std::function<SpeechRecognizer*()> recognizer;
  // Opens the call page over `context`; `refresh` rebuilds the chat once the call ends.
  std::function<void(QWidget* context, std::function<void()> refresh)> openCall;
  // Puts the chosen voice and speech settings on the synthesiser before a message is read aloud.
  std::function<void(MediaSpeech& speech)> beforeReadAloud;
};

inline ConversationVoiceHooks& conversationVoiceHooks() {
  static ConversationVoiceHooks hooks;
  return hooks;
}

}  // namespace corvelle::app

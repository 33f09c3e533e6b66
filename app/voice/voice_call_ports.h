#pragma once

#include "voice/voice_call_loop.h"

#include <memory>
#include <optional>

namespace corvelle::app {

class MediaSpeech;
class SpeechRecognizer;

// The composer's recogniser as the call drives it: results end the utterance when final.
class RecognizerForCall : public VoiceCallRecognizer {
 public:
  explicit RecognizerForCall(SpeechRecognizer* recognizer) : _recognizer(recognizer) {}
  ~RecognizerForCall() override;
  bool initialize(std::function<void(const QString&)> onError) override;
  bool isListening() const override { return _listening; }
  void stop() override;
  void listen(const QString& localeId, int pauseForMs, std::function<void(const QString&, bool)> onResult,
              std::function<void(double)> onLevel) override;

 private:
  SpeechRecognizer* _recognizer;
  bool _listening = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The app's synthesiser as the call drives it, on the app's rate and pitch scales. An accepted
// utterance completes once, when the synthesiser reports its end; stop() ends it without a
// completion.
class SynthForCall : public QObject, public VoiceCallSynth {
  Q_OBJECT
 public:
  explicit SynthForCall(MediaSpeech* speech, QObject* parent = nullptr);
  QVariantList voices() override;
  QStringList languages() override;
  void setLanguage(const QString& tag) override;
  void setRate(double rate) override;
  void setPitch(double pitch) override;
  void setVolume(double volume) override;
  void setVoice(const QString& name, const QString& locale) override;
  void applyPreferredVoice(platform::Preferences& prefs) override;
  int speak(const QString& text) override;
  void stop() override;

 private:
  MediaSpeech* _speech;
  bool _pending = false;
};

// The loop's parts as the app runs them: the services of start-up, the wall clock, the chat
// turn pipeline and the online server.
struct AppVoiceCall {
  std::unique_ptr<VoiceCallRecognizer> recognizer;
  std::unique_ptr<VoiceCallSynth> synth;
  std::unique_ptr<VoiceCallClock> clock;
  VoiceCallPorts ports;
};
std::unique_ptr<AppVoiceCall> appVoiceCall(const QColor& fallbackAccent);

}  // namespace corvelle::app

#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace corvelle::app {

class MediaSpeech;

enum class SpeechKind { trackIntro };
// "SpeechKind." and the name.
QString toString(SpeechKind kind);

// A synthesiser that reported an error for an utterance.
class RadioSpeechError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A speech output of the radio.
class TtsEngine {
 public:
  virtual ~TtsEngine() = default;
  virtual QCoro::Task<bool> isAvailable() = 0;
  // Completes when the text has been spoken; throws RadioSpeechError when it failed.
  virtual QCoro::Task<> speak(QString text) = 0;
  virtual QCoro::Task<> stop() = 0;
};

// The platform synthesiser through a speech object of its own (not the app's shared one), set
// once to "en-US" at the normal rate and pitch and full volume. Utterances queue and never
// overlap; each ends at the latest after the utterance limit. UI thread.
class SystemTtsEngine : public QObject, public TtsEngine {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kUtteranceLimit{30000};

  explicit SystemTtsEngine(std::chrono::milliseconds utteranceLimit = kUtteranceLimit, QObject* parent = nullptr);
  ~SystemTtsEngine() override;

  QCoro::Task<bool> isAvailable() override;
  QCoro::Task<> speak(QString text) override;
  QCoro::Task<> stop() override;

  // The synthesiser, made on the first utterance; tests watch it.
  MediaSpeech* speech() const { return _speech; }

 private:
  struct Waiter;
  struct Turn;
  void configure();
  QCoro::Task<> speakOne(QString text);

  MediaSpeech* _speech = nullptr;
  bool _configured = false;
  bool _closing = false;  // utterances still queued at destruction end unspoken
  std::shared_ptr<Waiter> _current;
  std::shared_ptr<Turn> _tail;  // the last utterance queued; done when it has ended
  std::chrono::milliseconds _limit;
};

// The radio's speech: every kind goes to the system engine. Never fails.
class RadioTts {
 public:
  explicit RadioTts(TtsEngine* systemEngine) : _system(systemEngine) {}
  // Nothing for a blank text; completes when spoken or given up.
  QCoro::Task<> speak(QString text, SpeechKind kind = SpeechKind::trackIntro);
  QCoro::Task<> stop();

 private:
  TtsEngine* _system;
  QHash<int, QString> _routes;  // kind → engine id; empty, so the system engine speaks all
};

}  // namespace corvelle::app

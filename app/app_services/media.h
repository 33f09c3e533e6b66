#pragma once

#include "app_services/media_module.h"

#include <QObject>
#include <QString>

#include <memory>

namespace corvelle::app {

// The speech synthesiser of the audio module, opened when the first one is made. Without the
// module it speaks nothing, its state is Error and error() says why. UI thread.
//
// An utterance accepted by speak() ends with utteranceEnded exactly once: spoken = true when the
// synthesiser went back to Ready (spoken through, or stopped), false when it went to Error on
// its last try (a failed one is said again, twice at most). A caller waiting for the end of what
// it said connects to it before it speaks.
class MediaSpeech : public QObject {
  Q_OBJECT
 public:
  using State = media_module::SpeechState;

  explicit MediaSpeech(QObject* parent = nullptr);
  ~MediaSpeech() override;

  bool available() const { return _backend != nullptr; }
  // Why the module could not be opened.
  QString error() const { return _error; }

  // 1 when the text was accepted for speaking, 0 when it was refused (no module, nothing to
  // speak).
  int speak(const QString& text);
  void say(const QString& text) { speak(text); }
  void stop();
  State state() const;
  QList<QLocale> availableLocales() const;
  void setLocale(const QLocale& locale);
  QList<media_module::Voice> availableVoices() const;
  // The voice of that name and locale ("en_US" and "en-US" alike); nothing changes without one.
  void setVoice(const QString& name, const QString& localeName);
  // Back to the synthesiser's own default voice.
  void clearVoice();
  // Qt's own scales: −1..1, 0 is the engine's normal.
  void setRate(double rate);
  void setPitch(double pitch);
  // The app's stored scales: rate 0..1 with 0.5 normal, pitch 0.5..2 with 1 normal; both are
  // mapped onto Qt's −1..1.
  void setSpeechRate(double rate) { setRate(qtRate(rate)); }
  void setSpeechPitch(double pitch) { setPitch(qtPitch(pitch)); }
  // 0..1, clamped.
  void setVolume(double volume);

  static double qtRate(double rate);
  static double qtPitch(double pitch);

 Q_SIGNALS:
  void stateChanged(corvelle::app::media_module::SpeechState state);
  void utteranceEnded(bool spoken);

 private:
  void onState(State state);

  static constexpr int kRetries = 2;  // tries after a failed one
  static constexpr int kRetryDelayMs = 100;

  std::unique_ptr<media_module::Speech> _backend;
  QString _error;
  QString _text;           // the utterance, for another try
  bool _pending = false;   // an accepted utterance has not ended yet
  bool _heard = false;     // it has been Speaking
  bool _retrying = false;  // a failed try is being said again
  int _retriesLeft = 0;
  int _generation = 0;  // a newer text or a stop cancels a pending try
};

// One recording played through the audio module. Without the module it plays nothing and
// error() says why. UI thread.
class MediaPlayer : public QObject {
  Q_OBJECT
 public:
  explicit MediaPlayer(QObject* parent = nullptr);
  ~MediaPlayer() override;

  bool available() const { return _backend != nullptr; }
  QString error() const { return _error; }

  void setSource(const QString& file);
  // Opened as a uri, not as a file path.
  void setSourceUri(const QString& uri);
  void play();
  void pause();
  void stop();
  bool playing() const;
  qint64 position() const;
  qint64 duration() const;
  void setPosition(qint64 ms);
  // 0..1, clamped.
  void setVolume(double volume);
  double volume() const;
  media_module::MediaStatus mediaStatus() const;

 Q_SIGNALS:
  void playingChanged();
  void durationChanged(qint64 ms);
  void positionChanged(qint64 ms);
  void mediaStatusChanged(corvelle::app::media_module::MediaStatus status);
  // The source cannot be played; `text` is the player's own reason.
  void errorOccurred(const QString& text);

 private:
  std::unique_ptr<media_module::Player> _backend;
  QString _error;
};

}  // namespace corvelle::app

#pragma once

#include "app_services/media_module.h"

#include <QObject>
#include <QString>

#include <memory>

namespace corvelle::app {

// The speech synthesiser of the audio module, opened when the first one is made. Without the
// module it speaks nothing, its state is Error and error() says why. UI thread.
class MediaSpeech : public QObject {
  Q_OBJECT
 public:
  using State = media_module::SpeechState;

  explicit MediaSpeech(QObject* parent = nullptr);
  ~MediaSpeech() override;

  bool available() const { return _backend != nullptr; }
  // Why the module could not be opened.
  QString error() const { return _error; }

  void say(const QString& text);
  void stop();
  State state() const;
  QList<QLocale> availableLocales() const;
  void setLocale(const QLocale& locale);
  QList<media_module::Voice> availableVoices() const;
  void setVoice(const QString& name, const QString& localeName);
  void setRate(double rate);
  void setPitch(double pitch);
  // 0..1; the module's table may not carry it yet, then it is ignored.
  void setVolume(double volume);

 Q_SIGNALS:
  void stateChanged(corvelle::app::media_module::SpeechState state);

 private:
  std::unique_ptr<media_module::Speech> _backend;
  QString _error;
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
  void play();
  void pause();
  void stop();
  bool playing() const;
  qint64 position() const;
  qint64 duration() const;
  void setPosition(qint64 ms);

 Q_SIGNALS:
  void playingChanged();
  void durationChanged(qint64 ms);
  void positionChanged(qint64 ms);

 private:
  std::unique_ptr<media_module::Player> _backend;
  QString _error;
};

}  // namespace corvelle::app

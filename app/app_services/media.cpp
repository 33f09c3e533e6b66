#include "app_services/media.h"

#include <QTimer>
#include <QtGlobal>

#include <cmath>

namespace corvelle::app {

MediaSpeech::MediaSpeech(QObject* parent) : QObject(parent) {
  if (const auto* api = media_module::source(&_error))
    _backend.reset(api->createSpeech([this](State state) { onState(state); }));
}

void MediaSpeech::onState(State state) {
  // Qt 6.4's flite engine often fails a write to a sound stream that has just started ("Audio
  // streaming error"), at the first words of a text: say it again before giving up on it.
  if (_pending && state == State::Error && _retriesLeft > 0) {
    --_retriesLeft;
    _retrying = true;
    _heard = false;
    const int generation = _generation;
    QTimer::singleShot(kRetryDelayMs, this, [this, generation] {
      if (generation != _generation || !_pending || !_backend || _backend->say(_text)) return;
      _retrying = false;
      _pending = false;
      Q_EMIT stateChanged(State::Error);
      Q_EMIT utteranceEnded(false);
    });
    return;
  }
  if (_retrying) {
    if (state != State::Speaking && state != State::Error) return;  // the failed try winding down
    _retrying = false;
  }
  Q_EMIT stateChanged(state);
  if (!_pending) return;
  if (state == State::Speaking) _heard = true;
  // A text said over another one may pass through Ready before it starts.
  if (state == State::Speaking || state == State::Paused || (state == State::Ready && !_heard)) return;
  _pending = false;
  Q_EMIT utteranceEnded(state == State::Ready);
}

MediaSpeech::~MediaSpeech() = default;

int MediaSpeech::speak(const QString& text) {
  if (!_backend) return 0;
  ++_generation;
  _retrying = false;
  _retriesLeft = kRetries;
  _text = text;
  _pending = true;  // before: the engine may report the end inside say()
  _heard = false;
  if (_backend->say(text)) return 1;
  _pending = false;
  return 0;
}

void MediaSpeech::stop() {
  ++_generation;
  _retrying = false;
  if (_backend) _backend->stop();
  if (!_pending) return;
  _pending = false;  // a text not started yet sends no Ready of its own
  Q_EMIT utteranceEnded(true);
}

MediaSpeech::State MediaSpeech::state() const { return _backend ? _backend->state() : State::Error; }

QList<QLocale> MediaSpeech::availableLocales() const {
  return _backend ? _backend->availableLocales() : QList<QLocale>{};
}

void MediaSpeech::setLocale(const QLocale& locale) {
  if (_backend) _backend->setLocale(locale);
}

QList<media_module::Voice> MediaSpeech::availableVoices() const {
  return _backend ? _backend->availableVoices() : QList<media_module::Voice>{};
}

void MediaSpeech::setVoice(const QString& name, const QString& localeName) {
  if (_backend) _backend->setVoice(name, localeName);
}

void MediaSpeech::clearVoice() {
  if (_backend) _backend->clearVoice();
}

double MediaSpeech::qtRate(double rate) {
  if (!std::isfinite(rate)) return 0.0;
  return qBound(-1.0, (rate - 0.5) * 2.0, 1.0);
}

double MediaSpeech::qtPitch(double pitch) {
  if (!std::isfinite(pitch)) return 0.0;
  return pitch >= 1.0 ? qMin(pitch - 1.0, 1.0) : qMax((pitch - 1.0) / 0.5, -1.0);
}

void MediaSpeech::setRate(double rate) {
  if (_backend) _backend->setRate(rate);
}

void MediaSpeech::setPitch(double pitch) {
  if (_backend) _backend->setPitch(pitch);
}

void MediaSpeech::setVolume(double volume) {
  if (_backend) _backend->setVolume(std::isfinite(volume) ? qBound(0.0, volume, 1.0) : 0.8);
}

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent) {
  if (const auto* api = media_module::source(&_error)) {
    media_module::PlayerEvents events;
    events.playingChanged = [this]() { Q_EMIT playingChanged(); };
    events.durationChanged = [this](qint64 ms) { Q_EMIT durationChanged(ms); };
    events.positionChanged = [this](qint64 ms) { Q_EMIT positionChanged(ms); };
    events.mediaStatusChanged = [this](media_module::MediaStatus status) { Q_EMIT mediaStatusChanged(status); };
    events.errorOccurred = [this](const QString& text) { Q_EMIT errorOccurred(text); };
    _backend.reset(api->createPlayer(std::move(events)));
  }
}

MediaPlayer::~MediaPlayer() = default;

void MediaPlayer::setSource(const QString& file) {
  if (_backend) _backend->setSource(file);
}

void MediaPlayer::setSourceUri(const QString& uri) {
  if (_backend) _backend->setSourceUri(uri);
}

void MediaPlayer::play() {
  if (_backend) _backend->play();
}

void MediaPlayer::pause() {
  if (_backend) _backend->pause();
}

void MediaPlayer::stop() {
  if (_backend) _backend->stop();
}

bool MediaPlayer::playing() const { return _backend && _backend->playing(); }

qint64 MediaPlayer::position() const { return _backend ? _backend->position() : 0; }

qint64 MediaPlayer::duration() const { return _backend ? _backend->duration() : 0; }

void MediaPlayer::setPosition(qint64 ms) {
  if (_backend) _backend->setPosition(ms);
}

void MediaPlayer::setVolume(double volume) {
  if (_backend) _backend->setVolume(volume);
}

double MediaPlayer::volume() const { return _backend ? _backend->volume() : 0.0; }

media_module::MediaStatus MediaPlayer::mediaStatus() const {
  return _backend ? _backend->mediaStatus() : media_module::MediaStatus::NoMedia;
}

}  // namespace corvelle::app

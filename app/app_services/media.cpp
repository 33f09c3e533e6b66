#include "app_services/media.h"

namespace corvelle::app {

MediaSpeech::MediaSpeech(QObject* parent) : QObject(parent) {
  if (const auto* api = media_module::source(&_error))
    _backend.reset(api->createSpeech([this](State state) { Q_EMIT stateChanged(state); }));
}

MediaSpeech::~MediaSpeech() = default;

void MediaSpeech::say(const QString& text) {
  if (_backend) _backend->say(text);
}

void MediaSpeech::stop() {
  if (_backend) _backend->stop();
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

void MediaSpeech::setRate(double rate) {
  if (_backend) _backend->setRate(rate);
}

void MediaSpeech::setPitch(double pitch) {
  if (_backend) _backend->setPitch(pitch);
}

void MediaSpeech::setVolume(double) {}

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent) {
  if (const auto* api = media_module::source(&_error)) {
    media_module::PlayerEvents events;
    events.playingChanged = [this]() { Q_EMIT playingChanged(); };
    events.durationChanged = [this](qint64 ms) { Q_EMIT durationChanged(ms); };
    events.positionChanged = [this](qint64 ms) { Q_EMIT positionChanged(ms); };
    _backend.reset(api->createPlayer(std::move(events)));
  }
}

MediaPlayer::~MediaPlayer() = default;

void MediaPlayer::setSource(const QString& file) {
  if (_backend) _backend->setSource(file);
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

}  // namespace corvelle::app

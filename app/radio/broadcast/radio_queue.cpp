/*
 * Keeps the tracks waiting, the one on air and the log of what was played. Draining takes the
 * front track to the player and, once the change is complete, makes it current and logs it;
 * announcing speaks over the music and then fills in the log entry.
 */
#include "radio/broadcast/radio_queue.h"

#include <QDebug>

#include <exception>

namespace corvelle::app {

DjLogEntry DjLogEntry::withLink(const QString& introText) const {
  DjLogEntry copy = *this;
  copy.intro = introText;
  return copy;
}

RadioQueue::RadioQueue(RadioPlayer* player, Clock clock) : _player(player), _clock(std::move(clock)) {}

void RadioQueue::push(QueuedTrack track) { _upcoming.push_back(std::move(track)); }

QCoro::Task<bool> RadioQueue::drain(std::chrono::microseconds crossfade) {
  if (_upcoming.empty()) co_return false;
  QueuedTrack next = std::move(_upcoming.front());
  // Removed before the wait, so a track that fails to open is not tried again.
  _upcoming.pop_front();
  auto alive = _alive;
  try {
    // Named tasks: this compiler mishandles temporaries inside a co_await expression.
    auto moving = !_current ? _player->playNow(next.uri)
                            : _player->crossfadeTo(
                                  next.uri, RadioPlayer::planCrossfade(
                                                std::chrono::microseconds(_current->track.durationUs), crossfade));
    co_await std::move(moving);
  } catch (const std::exception& e) {
    if (!*alive) co_return false;
    _lastError = QString::fromUtf8(e.what());
    qWarning().noquote() << "radio: could not play" << next.uri << ":" << _lastError;
    co_return false;
  }
  if (!*alive) co_return false;
  _log.prepend({_clock(), next.track.id, next.source, std::nullopt, ++_serial});
  while (_log.size() > kLogLimit) _log.removeLast();
  _current = std::move(next);
  co_return true;
}

QCoro::Task<> RadioQueue::announce(RadioPlayer::Speaking speaking, QString intro) {
  auto alive = _alive;
  // The serial is noted before the wait. An intro begun under entry 7 still finds it after a
  // change has put 8 in front; if the limit has pushed it out, nothing is attached.
  const std::optional<quint64> entry = _log.isEmpty() ? std::nullopt : std::optional<quint64>(_log.first().serial);
  try {
    auto ducked = _player->speak(std::move(speaking), DuckDepth::light);
    co_await std::move(ducked);
  } catch (...) {
    // An intro that fails leaves the music as it was.
  }
  if (!*alive || !entry) co_return;
  for (DjLogEntry& line : _log)
    if (line.serial == *entry) {
      line = line.withLink(intro);
      break;
    }
}

}  // namespace corvelle::app

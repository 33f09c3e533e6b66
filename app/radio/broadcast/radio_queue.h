#pragma once

#include "radio/audio/radio_player.h"
#include "radio/music/radio_track.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

// A track waiting to be played: the uri the source gave and how it was picked ("pool" or
// "shuffle").
struct QueuedTrack {
  RadioTrack track;
  QString uri;
  QString source;
};

// One line of the DJ log.
struct DjLogEntry {
  QDateTime startedAt;
  QString trackId;
  QString source;
  std::optional<QString> intro;  // none until the intro has been spoken
  quint64 serial = 0;            // tells two entries of the same track apart

  DjLogEntry withLink(const QString& introText) const;
};

// The tracks queued ahead, the one playing and the DJ log (newest first, 200 at most). UI
// thread.
class RadioQueue {
 public:
  static constexpr int kLogLimit = 200;
  using Clock = std::function<QDateTime()>;

  RadioQueue(RadioPlayer* player, Clock clock);
  ~RadioQueue() { *_alive = false; }
  RadioQueue(const RadioQueue&) = delete;
  RadioQueue& operator=(const RadioQueue&) = delete;

  void push(QueuedTrack track);
  QList<QueuedTrack> upcoming() const { return {_upcoming.begin(), _upcoming.end()}; }
  QList<DjLogEntry> djLog() const { return _log; }
  const std::optional<QueuedTrack>& current() const { return _current; }
  bool empty() const { return _upcoming.empty(); }

  // Moves to the first queued track: at once when nothing plays, else with the crossfade the
  // ending track allows. False when nothing was queued or the track could not be opened (it
  // is dropped; the track on air plays on).
  QCoro::Task<bool> drain(std::chrono::microseconds crossfade);
  // Speaks over the music and then attaches the intro to the log entry that was newest when
  // it began, wherever that entry has moved meanwhile.
  QCoro::Task<> announce(RadioPlayer::Speaking speaking, QString intro);

  // The reason the last drain could not open its track.
  QString lastError() const { return _lastError; }

 private:
  RadioPlayer* _player;
  Clock _clock;
  std::deque<QueuedTrack> _upcoming;
  std::optional<QueuedTrack> _current;
  QList<DjLogEntry> _log;
  quint64 _serial = 0;
  QString _lastError;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // steps awaiting past the queue end quietly
};

}  // namespace corvelle::app

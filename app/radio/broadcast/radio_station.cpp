/*
 * Runs the radio: it fills the library by scanning the music folder, picks tracks ahead, changes
 * to them near the end of the one on air and has intros spoken over the music. start makes the
 * first pick and then listens to the player, whose position reports lead to queueNext and later to
 * advance. _advancing admits one change at a time and makes stop wait for it, _stopped makes late
 * results be dropped, and the shared alive flag ends steps whose station was destroyed while they
 * waited.
 */
#include "radio/broadcast/radio_station.h"

#include "platform/callback_awaiter.h"
#include "platform/detach.h"
#include "radio/dj/radio_tts.h"
#include "radio/music/radio_library_db.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>

#include <exception>

namespace corvelle::app {

QString toString(StationStartResult result) {
  switch (result) {
    case StationStartResult::started:
      return QStringLiteral("StationStartResult.started");
    case StationStartResult::emptyLibrary:
      return QStringLiteral("StationStartResult.emptyLibrary");
    case StationStartResult::sourceUnavailable:
      return QStringLiteral("StationStartResult.sourceUnavailable");
  }
  return {};
}

// The queue gets a copy of _clock, so _clock has to be declared before _queue: members are built
// in declaration order.
RadioStation::RadioStation(Parts parts, QObject* parent)
    : QObject(parent),
      _source(std::move(parts.source)),
      _library(parts.library),
      _player(parts.player),
      _ownsPlayer(parts.ownsPlayer),
      _chain(std::move(parts.chain)),
      _fallback(std::move(parts.random)),
      _speech(parts.speech),
      _context(std::move(parts.context)),
      _djSettings(std::move(parts.djSettings)),
      _clock(std::move(parts.clock)),
      _queue(parts.player, _clock) {
  if (_ownsPlayer) _player->setParent(this);
  if (!_context) _context = std::make_unique<RadioContextProvider>(_clock);
}

RadioStation::~RadioStation() {
  *_alive = false;
  disconnect(_positionConnection);
  disconnect(_endConnection);
}

void RadioStation::setNowPlaying(std::optional<RadioTrack> track) {
  _nowPlaying = std::move(track);
  Q_EMIT nowPlayingChanged();
  Q_EMIT logChanged();
}

// Every way out of a change has to come through here while the station lives, or later changes are
// refused and stop waits for ever. Waiters resume from the event loop, so stop does not run on
// inside the change's frame.
void RadioStation::finishAdvance() {
  _advancing = false;
  auto waiters = std::move(_advanceWaiters);
  _advanceWaiters.clear();
  for (auto& waiter : waiters) QTimer::singleShot(0, this, [waiter] { waiter(true); });
}

QCoro::Task<> RadioStation::waitForAdvance() {
  if (!_advancing) co_return;
  auto ended =
      platform::awaitCallback<bool>([this](std::function<void(bool)> done) { _advanceWaiters.push_back(done); });
  co_await ended;
}

QCoro::Task<> RadioStation::scanInto(LocalFolderSource& source, RadioScanProgress onProgress, ConfirmEmptying confirm) {
  auto alive = _alive;
  // Tasks are awaited by name: this compiler mishandles temporaries inside a co_await expression.
  auto scanning = source.scan(std::move(onProgress));
  const QList<RadioTrack> tracks = co_await std::move(scanning);
  if (!*alive) co_return;
  // An empty result would replace the tracks held with nothing, so confirm is asked first, but
  // only when there are tracks to lose. Without a confirm function, as in start, the replacement
  // goes ahead unasked.
  if (tracks.isEmpty() && confirm) {
    const int held = co_await _library->trackCount();
    if (!*alive) co_return;
    if (held > 0) {
      auto asking = confirm();
      const bool yes = co_await std::move(asking);
      if (!*alive || !yes) co_return;
    }
  }
  auto replacing = _library->replaceSource(source.id(), tracks);
  co_await std::move(replacing);
  if (!*alive) co_return;
  // Noted only after the tracks are stored: if storing a new folder's tracks throws, start still
  // sees a different folder and scans again.
  _library->setHeldFolder(source.folder());
}

QCoro::Task<StationStartResult> RadioStation::start() {
  auto alive = _alive;
  _stopped = false;
  if (!_source->isHealthy()) co_return StationStartResult::sourceUnavailable;
  int count = co_await _library->trackCount();
  if (!*alive) co_return StationStartResult::sourceUnavailable;
  // A folder chosen while the radio was off is scanned now, not only an empty library.
  if (count == 0 || _library->heldFolder() != _source->folder()) {
    try {
      auto scanning = scanInto(*_source, {});
      co_await std::move(scanning);
    } catch (const std::exception& e) {
      qWarning().noquote() << "radio: the scan failed:" << e.what();
      co_return StationStartResult::sourceUnavailable;
    }
    if (!*alive) co_return StationStartResult::sourceUnavailable;
    count = co_await _library->trackCount();
    if (!*alive) co_return StationStartResult::sourceUnavailable;
    if (count == 0) co_return StationStartResult::emptyLibrary;
  }
  _player->init();
  // Each failed attempt costs one track. Finding nothing to queue ends the start as an empty
  // library, while running out of attempts counts as an unavailable source.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const bool queued = co_await queueNext(true);
    if (!*alive) co_return StationStartResult::sourceUnavailable;
    if (!queued) co_return StationStartResult::emptyLibrary;
    const bool playing = co_await _queue.drain(kCrossfade);
    if (!*alive) co_return StationStartResult::sourceUnavailable;
    if (!playing) continue;  // already recorded as played, so the next pick avoids it
    setNowPlaying(_queue.current()->track);
    co_await airPendingIntro(true);
    if (!*alive) co_return StationStartResult::sourceUnavailable;
    listen();
    co_return StationStartResult::started;
  }
  co_return StationStartResult::sourceUnavailable;
}

// Shuffles without the chain, for when it threw. Neither the count that spaces the intros nor the
// pending intro is touched.
QCoro::Task<bool> RadioStation::fallbackPick(const QList<RadioTrack>& tracks, const QList<RadioTrack>& recent) {
  auto alive = _alive;
  const std::optional<RadioTrack> track = _fallback.pick(tracks, moodForTime(_clock()), recent);
  if (!track) co_return false;
  _queue.push({*track, _source->resolvePlayableUri(*track), QStringLiteral("shuffle")});
  Q_EMIT queueChanged();
  auto recording = _library->recordPlay(track->id);
  co_await std::move(recording);
  co_return *alive;
}

QCoro::Task<bool> RadioStation::queueNext(bool preferFast) {
  auto alive = _alive;
  // A count and not a flag, since a skip can start a quick pick while the one begun by a position
  // report still runs. The guard below takes it back on every exit, exceptions included, and
  // leaves it alone once the station that holds it is gone.
  ++_picking;
  struct Done {
    std::shared_ptr<bool> alive;
    int* picking;
    ~Done() {
      if (*alive) --*picking;
    }
  } done{alive, &_picking};

  const QList<RadioTrack> tracks = co_await _library->allTracks();
  if (!*alive || tracks.isEmpty()) co_return false;
  const QList<RadioTrack> recent = co_await _library->recentPlays();
  if (!*alive) co_return false;
  bool failed = false;
  try {
    const DjRuntimeConfig settings = _djSettings ? _djSettings() : DjRuntimeConfig{};
    const DjGate gate(settings.frequency);
    const RadioContext context = co_await _context->current();
    if (!*alive) co_return false;
    const std::chrono::microseconds playing = _queue.current()
                                                  ? std::chrono::microseconds(_queue.current()->track.durationUs)
                                                  : std::chrono::microseconds(kNothingPlaying);
    const BudgetMode budget = DjBudget::mode(_lastPickTime, _chain->consecutiveFailures(), playing);
    // An intro needs an enabled DJ, no hurry, a normal budget and a gate that fires for this
    // count; only then is the mode normal. An enabled, unhurried pick without an intro runs soft,
    // and a disabled DJ or a quick pick runs hard whatever the budget says.
    const bool intro = settings.enabled && !preferFast && budget == BudgetMode::normal && gate.shouldFire(_queuedCount);
    const BudgetMode mode = !settings.enabled || preferFast ? BudgetMode::hard
                            : intro                         ? BudgetMode::normal
                                                            : BudgetMode::soft;
    QElapsedTimer took;
    took.start();
    auto picking = _chain->next(mode, tracks, context.mood, context.time, recent, context.weather);
    const std::optional<PickResult> result = co_await std::move(picking);
    if (!*alive) co_return false;
    _lastPickTime = std::chrono::milliseconds(took.elapsed());
    // A stop during the pick discards its result before it is queued or recorded as played.
    if (!result || _stopped) co_return false;
    _queue.push({result->track, _source->resolvePlayableUri(result->track), result->source});
    Q_EMIT queueChanged();
    auto recording = _library->recordPlay(result->track.id);
    co_await std::move(recording);
    if (!*alive) co_return false;
    ++_queuedCount;
    // Replaced or cleared with each pick of the chain, so that an intro written for an earlier
    // track is not spoken over this one.
    if (intro && !result->intro.trimmed().isEmpty())
      _pendingIntro = result->intro;
    else
      _pendingIntro.reset();
    co_return true;
  } catch (const std::exception& e) {
    qWarning().noquote() << "radio: the pick failed:" << e.what();
    failed = true;
  } catch (...) {
    failed = true;
  }
  // Only a thrown error leads to the random pick; a chain that found nothing has already returned.
  // The retry stands outside the handlers because C++ does not allow co_await inside a catch
  // block.
  if (!failed || !*alive || _stopped) co_return false;
  try {
    auto fallback = fallbackPick(tracks, recent);
    co_return co_await std::move(fallback);
  } catch (const std::exception& e) {
    qWarning().noquote() << "radio: the random pick failed:" << e.what();
  }
  co_return false;
}

void RadioStation::listen() {
  disconnect(_positionConnection);
  disconnect(_endConnection);
  _positionConnection = connect(_player, &RadioPlayer::positionChanged, this,
                                [this](qint64 ms) { platform::detach(onPosition(ms), "radio position"); });
  _endConnection =
      connect(_player, &RadioPlayer::activeEnded, this, [this] { platform::detach(onEnded(), "radio track end"); });
}

QCoro::Task<> RadioStation::onPosition(qint64 ms) {
  if (!_queue.current() || _advancing || _stopped) co_return;
  auto alive = _alive;
  const QString playingId = _queue.current()->track.id;
  // The duration is in microseconds and the report in milliseconds: a 180 s track at 150,000 ms
  // leaves 30,000,000, which is 30 s. When the track runs longer than its stated duration, the
  // value goes negative.
  const auto remaining = std::chrono::microseconds(_queue.current()->track.durationUs - ms * 1000);
  if (!_nextQueued && _picking == 0 && remaining <= kQueueAhead) {
    // Set before the wait, so the reports that arrive during the pick do not start another; a pick
    // that brought nothing clears it and the next report tries again.
    _nextQueued = true;
    const bool queued = co_await queueNext(false);
    if (!*alive) co_return;
    if (!queued) _nextQueued = false;
    // The track may have changed while the pick ran: this report was about the old one.
    if (!_queue.current() || _queue.current()->track.id != playingId) co_return;
  }
  if (remaining <= kChangeAt && !_advancing && !_stopped) co_await advance(false);
}

QCoro::Task<> RadioStation::onEnded() {
  // The track ran out before the change point (its tags promised more, or every change failed).
  if (_advancing || _stopped || !_queue.current()) co_return;
  co_await advance(true);
}

QCoro::Task<> RadioStation::advance(bool hardCut) {
  auto alive = _alive;
  _advancing = true;
  try {
    // Nothing queued by the change (the model is still thinking, or picks found nothing): a
    // quick random pick plays rather than silence.
    if (_queue.empty()) co_await queueNext(true);
    if (!*alive) co_return;
    const bool moved = co_await _queue.drain(hardCut ? std::chrono::microseconds(0) : kCrossfade);
    if (!*alive) co_return;
    _nextQueued = false;
    if (moved && !_stopped) {
      setNowPlaying(_queue.current()->track);
      co_await airPendingIntro(false);
      if (!*alive) co_return;
    }
  } catch (...) {
    if (*alive) finishAdvance();
    throw;
  }
  finishAdvance();
}

QCoro::Task<> RadioStation::airPendingIntro(bool wait) {
  if (!_pendingIntro) co_return;
  const QString intro = *std::exchange(_pendingIntro, std::nullopt);
  auto alive = _alive;
  RadioPlayer::Speaking speaking = [this, alive, intro]() { return speakIntro(alive, intro); };
  // This coroutine takes everything as parameters, which are copied into its frame. Captures would
  // live in the lambda object, which is gone once airPendingIntro returns while a detached intro
  // is still running.
  auto announce = [](RadioStation* self, std::shared_ptr<bool> alive, QCoro::Task<> task) -> QCoro::Task<> {
    co_await std::move(task);
    if (*alive) Q_EMIT self->logChanged();
  };
  auto spoken = _queue.announce(std::move(speaking), intro);
  auto announcing = announce(this, alive, std::move(spoken));
  if (wait)
    co_await std::move(announcing);
  else
    platform::detach(std::move(announcing), "radio intro");
}

QCoro::Task<> RadioStation::speakIntro(std::shared_ptr<bool> alive, QString intro) {
  // The turn to speak may come long after the intro was handed over, as ducks wait for each other;
  // a stop in between leaves it unspoken.
  if (!*alive || _stopped) co_return;
  _speaking = true;
  Q_EMIT speakingChanged(true);
  RadioTts* speech = _speech;
  auto saying = speech->speak(intro);
  co_await std::move(saying);
  if (!*alive) co_return;
  _speaking = false;
  Q_EMIT speakingChanged(false);
}

QCoro::Task<bool> RadioStation::skip() {
  if (_stopped || _advancing) co_return false;
  auto alive = _alive;
  _advancing = true;
  try {
    if (_queue.empty()) {
      const bool queued = co_await queueNext(true);
      if (!*alive) co_return false;
      if (!queued) {
        finishAdvance();
        co_return false;
      }
    }
    _pendingIntro.reset();
    const bool moved = co_await _queue.drain(std::chrono::microseconds(0));
    if (!*alive) co_return false;
    if (moved && !_stopped) setNowPlaying(_queue.current()->track);
    _nextQueued = false;
    finishAdvance();
    co_return moved;
  } catch (...) {
    if (*alive) finishAdvance();
    throw;
  }
}

QCoro::Task<> RadioStation::stop() {
  auto alive = _alive;
  // Set before the waits below, so a pick or change in progress sees it when it resumes. The
  // change is then waited for before the decks are stopped, otherwise it could start its track on
  // decks already silenced.
  _stopped = true;
  _pendingIntro.reset();
  disconnect(_positionConnection);
  disconnect(_endConnection);
  try {
    co_await _speech->stop();
  } catch (...) {
    // Silence is the aim either way.
  }
  if (!*alive) co_return;
  _nextQueued = false;
  co_await waitForAdvance();
  if (!*alive) co_return;
  _advancing = false;
  _player->stop();
  setNowPlaying(std::nullopt);
}

QCoro::Task<> RadioStation::dispose() {
  if (_disposed) co_return;
  _disposed = true;
  auto alive = _alive;
  co_await stop();
  if (!*alive) co_return;
  if (_ownsPlayer) _player->dispose();
}

QCoro::Task<> RadioStation::rescan(RadioScanProgress onProgress, ConfirmEmptying confirmEmptying) {
  auto scanning = scanInto(*_source, std::move(onProgress), std::move(confirmEmptying));
  co_await std::move(scanning);
}

QCoro::Task<> RadioStation::switchSource(std::unique_ptr<LocalFolderSource> source, RadioScanProgress onProgress) {
  auto alive = _alive;
  QList<RadioTrack> tracks;
  try {
    auto scanning = source->scan(std::move(onProgress));
    tracks = co_await std::move(scanning);
  } catch (const std::exception& e) {
    qWarning().noquote() << "radio: the new folder could not be scanned:" << e.what();
    co_return;
  }
  // A folder without music leaves the old source and its tracks in use, as a failed scan does.
  if (!*alive || tracks.isEmpty()) co_return;
  auto replacing = _library->replaceSource(source->id(), tracks);
  co_await std::move(replacing);
  if (!*alive) co_return;
  _library->setHeldFolder(source->folder());
  // Last, so an error while storing the tracks leaves the old source in place.
  _source = std::move(source);
}

}  // namespace corvelle::app

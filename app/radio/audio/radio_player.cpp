/*
 * Plays music by alternating two decks: a new uri is loaded into the idle deck while the active
 * one keeps playing, and a successful load leads to the swap, either at once or at the end of a
 * timed fade. A deck's volume is the gain of its role times a shared music gain, which speech
 * lowers. One busy flag covers playNow and crossfadeTo, while speeches queue for their turn. The
 * coroutines hold a shared alive flag and check it after a wait, since the player can be destroyed
 * meanwhile.
 */
#include "radio/audio/radio_player.h"

#include "app_services/media.h"
#include "platform/callback_awaiter.h"

#include <QCoroTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace corvelle::app {

namespace {

QCoro::Task<> radioRunThen(QCoro::Task<> task, std::function<void()> finished) {
  try {
    co_await std::move(task);
  } catch (...) {
    // The speech's own failure only ends the duck.
  }
  finished();
}

// True when `task` ended within `limit`; past it the task runs on unwatched.
QCoro::Task<bool> radioFinishWithin(QCoro::Task<> task, std::chrono::milliseconds limit) {
  // Shared because the timer and the task can both outlive this frame: whichever fires first takes
  // the function out and the other finds it empty. A speech ending after 5 s resumes the waiter,
  // and the timer at 30 s then does nothing.
  auto pending = std::make_shared<std::function<void(bool)>>();
  // Awaited by name throughout: this compiler mishandles temporaries in a co_await expression.
  auto waiting = platform::awaitCallback<bool>([&task, limit, pending](std::function<void(bool)> done) {
    *pending = std::move(done);
    auto fire = [pending](bool ok) {
      if (auto f = std::exchange(*pending, nullptr)) f(ok);
    };
    QTimer::singleShot(limit, [fire] { fire(false); });
    radioRunThen(std::move(task), [fire] { fire(true); });
  });
  const bool finished = co_await waiting;
  co_return finished;
}

qint64 steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RadioPlayer::RadioPlayer(QObject* parent) : QObject(parent) {}

RadioPlayer::~RadioPlayer() {
  *_alive = false;
  dispose();
}

void RadioPlayer::ensureDecks() {
  if (_disposed || _deckA) return;
  _deckA = std::make_unique<MediaPlayer>();
  _deckB = std::make_unique<MediaPlayer>();
  for (MediaPlayer* deck : {_deckA.get(), _deckB.get()})
    connect(deck, &MediaPlayer::positionChanged, this, [this, deck](qint64 ms) {
      if (deck == _positionDeck) Q_EMIT positionChanged(ms);
    });
  for (MediaPlayer* deck : {_deckA.get(), _deckB.get()})
    connect(deck, &MediaPlayer::mediaStatusChanged, this, [this, deck](media_module::MediaStatus status) {
      // An end during a load or fade is ignored because the change in progress already replaces
      // the track. The signal is sent from the event loop, and the conditions are checked again
      // there since a change may have begun in between.
      if (status != media_module::MediaStatus::EndOfMedia || deck != _positionDeck || _busy) return;
      QTimer::singleShot(0, this, [this, deck] {
        if (deck == _positionDeck && !_busy) Q_EMIT activeEnded();
      });
    });
}

MediaPlayer* RadioPlayer::activeDeck() const { return _aIsActive ? _deckA.get() : _deckB.get(); }

MediaPlayer* RadioPlayer::idleDeck() const { return _aIsActive ? _deckB.get() : _deckA.get(); }

void RadioPlayer::applyGains() {
  if (MediaPlayer* active = activeDeck()) active->setVolume(_musicGain * _activeGain);
  if (MediaPlayer* idle = idleDeck()) idle->setVolume(_musicGain * _idleGain);
}

void RadioPlayer::rebindPosition() { _positionDeck = activeDeck(); }

// Flips the roles only. Callers also reset both gains and call rebindPosition before any wait,
// otherwise volumes and published positions would stay with the deck that left the air.
void RadioPlayer::swapDecks() { _aIsActive = !_aIsActive; }

void RadioPlayer::init() {
  ensureDecks();
  applyGains();
  rebindPosition();
}

std::optional<QUrl> RadioPlayer::radioUriForAudioSource(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  // A path such as C:/Music/a.mp3 parses with the one-letter scheme c, and a plain path has none;
  // both are left to be opened as files.
  if (!url.isValid() || url.scheme().size() <= 1) return std::nullopt;
  return url;
}

CrossfadePlan RadioPlayer::planCrossfade(std::chrono::microseconds current, std::chrono::microseconds configured) {
  using namespace std::chrono_literals;
  // Half the current track caps the fade. With 4 s configured, a 180 s track fades for 4 s, a 3 s
  // track for 1.5 s, and a 1.5 s track is cut hard.
  if (configured <= 0us || current < 2s) return {};
  return {std::min(configured, current / 2)};
}

std::pair<double, double> RadioPlayer::fadeGains(double t) {
  // std::clamp would let a NaN through, so it counts as a finished fade.
  if (std::isnan(t)) t = 1.0;
  t = std::clamp(t, 0.0, 1.0);
  // Quarter-circle curves keep the summed power constant: halfway both gains are about 0.707,
  // whose squares add up to 1, so the loudness does not dip.
  const double angle = t * std::numbers::pi / 2;
  return {std::cos(angle), std::sin(angle)};
}

double RadioPlayer::duckLevel(DuckDepth) { return 0.4; }

QCoro::Task<> RadioPlayer::load(MediaPlayer* deck, QString uri) {
  if (!deck->available()) throw std::runtime_error(deck->error().toStdString());
  // The decks report a missing file only when their load times out.
  if (!radioUriForAudioSource(uri) && !QFileInfo(uri).isFile())
    throw std::runtime_error("the file does not exist: " + uri.toStdString());
  auto loaded = platform::awaitCallback<QString>([deck, &uri](std::function<void(QString)> done) {
    auto* watch = new QObject(deck);
    // The load goes on from the event loop, never inside the deck's own signal: what follows
    // may stop or release that deck.
    auto finish = [watch = QPointer<QObject>(watch), done](const QString& reason) {
      if (!watch) return;
      // Cuts the destroyed connection below, so deleting the watch after a result does not also
      // report a released player.
      watch->disconnect();
      watch->deleteLater();
      QTimer::singleShot(0, [done, reason] { done(reason); });
    };
    QObject::connect(deck, &MediaPlayer::errorOccurred, watch, [finish](const QString& text) {
      finish(text.isEmpty() ? QStringLiteral("the file cannot be played") : text);
    });
    QObject::connect(deck, &MediaPlayer::mediaStatusChanged, watch, [finish](media_module::MediaStatus status) {
      using S = media_module::MediaStatus;
      if (status == S::Loaded || status == S::Buffering || status == S::Buffered) finish(QString());
      if (status == S::Invalid) finish(QStringLiteral("the file cannot be played"));
    });
    // Released with its deck: the waiting step goes on from the event loop, not from inside the
    // deck's destructor.
    QObject::connect(watch, &QObject::destroyed,
                     [done] { QTimer::singleShot(0, [done] { done(QStringLiteral("the player was released")); }); });
    QTimer::singleShot(kLoadLimit, watch, [finish] { finish(QStringLiteral("the file did not open in time")); });
    // A deck given the source it already holds reports nothing: it is emptied first.
    deck->setSource(QString());
    if (const auto url = radioUriForAudioSource(uri))
      deck->setSourceUri(url->toString());
    else
      deck->setSource(uri);
  });
  const QString failure = co_await loaded;
  if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
}

QCoro::Task<> RadioPlayer::playNow(QString uri) {
  if (_busy || _disposed) co_return;
  _busy = true;
  auto alive = _alive;
  ensureDecks();
  try {
    auto loading = load(idleDeck(), uri);
    co_await std::move(loading);
  } catch (...) {
    if (*alive) _busy = false;
    throw;
  }
  if (!*alive) co_return;
  if (_disposed) {
    _busy = false;
    co_return;
  }
  swapDecks();
  _activeGain = 1.0;
  _idleGain = 0.0;
  applyGains();
  rebindPosition();
  activeDeck()->play();
  idleDeck()->stop();
  _busy = false;
}

QCoro::Task<> RadioPlayer::crossfadeTo(QString uri, CrossfadePlan plan) {
  if (_busy || _disposed) co_return;
  _busy = true;
  auto alive = _alive;
  ensureDecks();
  try {
    auto loading = load(idleDeck(), uri);
    co_await std::move(loading);
  } catch (...) {
    if (*alive) _busy = false;
    throw;
  }
  if (!*alive) co_return;
  if (_disposed) {
    _busy = false;
    co_return;
  }
  if (plan.isHardCut()) {
    activeDeck()->stop();
    swapDecks();
    _activeGain = 1.0;
    _idleGain = 0.0;
    applyGains();
    rebindPosition();
    activeDeck()->play();
    _busy = false;
    co_return;
  }
  MediaPlayer* outgoing = activeDeck();
  MediaPlayer* incoming = idleDeck();
  _idleGain = 0.0;
  applyGains();
  incoming->play();
  const qint64 lengthMs = std::chrono::duration_cast<std::chrono::milliseconds>(plan.length).count();
  const auto now = [this] { return _clock ? _clock() : steadyMs(); };
  const qint64 started = now();
  for (;;) {
    // Progress comes from the clock and not from counted steps, so a late timer skips ahead
    // instead of stretching the fade. In a 4 s fade, 1 s gives t = 0.25 and gains of about 0.92
    // and 0.38. A plan shorter than 1 ms rounds to 0 and finishes on the first pass.
    const double t = lengthMs > 0 ? double(now() - started) / double(lengthMs) : 1.0;
    const auto [out, in] = fadeGains(t);
    _activeGain = out;
    _idleGain = in;
    applyGains();
    if (std::isnan(t) || t >= 1.0 || _disposed) break;
    co_await QCoro::sleepFor(kFadeStep);
    if (!*alive) co_return;
  }
  // After dispose the decks are gone and outgoing dangles, so nothing of the swap may run.
  // Otherwise roles and gains change together without a wait, leaving each deck at the volume the
  // fade ended on.
  if (!_disposed) {
    swapDecks();
    _activeGain = 1.0;
    _idleGain = 0.0;
    applyGains();
    rebindPosition();
    outgoing->stop();
  }
  (void)incoming;
  _busy = false;
}

QCoro::Task<> RadioPlayer::speak(Speaking speaking, DuckDepth depth) {
  auto alive = _alive;
  if (_ducking) {
    auto turn = platform::awaitCallback<bool>([this](std::function<void(bool)> next) { _duckWaiters.push_back(next); });
    co_await turn;
    if (!*alive) co_return;
  }
  _ducking = true;
  _musicGain = duckLevel(depth);
  applyGains();
  try {
    QCoro::Task<> speech = speaking();
    // Past the limit the speech is left running and only the duck ends, so a speech that hangs
    // cannot keep the music down.
    auto spoken = radioFinishWithin(std::move(speech), _speechLimit);
    co_await std::move(spoken);
  } catch (...) {
    // Thrown by the call itself: there is nothing to wait for.
  }
  if (!*alive) co_return;
  _musicGain = 1.0;
  applyGains();
  releaseDucks();
}

void RadioPlayer::releaseDucks() {
  // With waiters left, _ducking stays true while the turn is handed over, so a speak call arriving
  // before the timer fires joins the queue and does not overtake.
  if (_duckWaiters.empty()) {
    _ducking = false;
    return;
  }
  // The next duck goes from the event loop, not from inside this one's frame.
  auto turn = std::move(_duckWaiters.front());
  _duckWaiters.pop_front();
  QTimer::singleShot(0, this, [turn] { turn(true); });
}

void RadioPlayer::stop() {
  if (_deckA) _deckA->stop();
  if (_deckB) _deckB->stop();
}

void RadioPlayer::dispose() {
  if (_disposed) return;
  _disposed = true;
  _positionDeck = nullptr;
  // Loads still waiting on a deck end with it.
  std::unique_ptr<MediaPlayer> a = std::move(_deckA), b = std::move(_deckB);
  // The members are already null here, so gain changes or accessors called while the decks shut
  // down find no deck.
  if (a) a->stop();
  if (b) b->stop();
  a.reset();
  b.reset();
  auto waiters = std::move(_duckWaiters);
  _duckWaiters.clear();
  for (auto& turn : waiters) QTimer::singleShot(0, this, [turn] { turn(true); });
}

}  // namespace corvelle::app

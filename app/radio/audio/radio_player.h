#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvelle::app {

class MediaPlayer;

// How the next track comes in: zero is a hard cut.
struct CrossfadePlan {
  std::chrono::microseconds length{0};
  bool isHardCut() const { return length.count() == 0; }
};

// How far the music drops while the host speaks.
enum class DuckDepth { light };

// The radio's music on two alternating decks of the audio module: one on air, the other loaded
// for the next track; a crossfade runs both. It publishes the on-air deck's position and lowers
// the music while speech plays. UI thread.
//
// playNow and crossfadeTo throw the deck's reason when the uri cannot be opened; the track on
// air then plays on. One that arrives while another runs is dropped and completes at once.
class RadioPlayer : public QObject {
  Q_OBJECT
 public:
  using Speaking = std::function<QCoro::Task<>()>;
  // Milliseconds since an arbitrary start; the fade reads its progress from it.
  using Clock = std::function<qint64()>;

  static constexpr std::chrono::milliseconds kFadeStep{50};
  static constexpr std::chrono::milliseconds kSpeechLimit{30000};
  // A deck that reports neither loaded nor failed by then has failed.
  static constexpr std::chrono::milliseconds kLoadLimit{10000};

  explicit RadioPlayer(QObject* parent = nullptr);
  ~RadioPlayer() override;

  // Applies the gains and follows the active deck's position.
  void init();
  QCoro::Task<> playNow(QString uri);
  QCoro::Task<> crossfadeTo(QString uri, CrossfadePlan plan);
  // Runs `speaking` with the music lowered to the depth's level; ducks wait for each other.
  // Completes when the music is back up, after 30 s at most.
  QCoro::Task<> speak(Speaking speaking, DuckDepth depth);
  void stop();
  // Releases both decks; the player plays nothing afterwards.
  void dispose();

  static CrossfadePlan planCrossfade(std::chrono::microseconds current, std::chrono::microseconds configured);
  // A uri to open as such, or none when the text is a file path (a drive letter is no scheme).
  static std::optional<QUrl> radioUriForAudioSource(const QString& text);
  // The fade levels (outgoing, incoming) at progress t of 0..1.
  static std::pair<double, double> fadeGains(double t);
  static double duckLevel(DuckDepth depth);

  bool busy() const { return _busy; }
  double musicGain() const { return _musicGain; }
  // The decks as the audio module has them; null before first use or after dispose.
  MediaPlayer* activeDeck() const;
  MediaPlayer* idleDeck() const;
  // Tests drive the fade's progress and shorten the wait for a speech that never ends.
  void setClock(Clock clock) { _clock = std::move(clock); }
  void setSpeechLimit(std::chrono::milliseconds limit) { _speechLimit = limit; }

 Q_SIGNALS:
  // The position of the deck on air, in milliseconds.
  void positionChanged(qint64 ms);
  // The deck on air played its track to the end.
  void activeEnded();

 private:
  void ensureDecks();
  void applyGains();
  void rebindPosition();
  void swapDecks();
  QCoro::Task<> load(MediaPlayer* deck, QString uri);
  void releaseDucks();

  std::unique_ptr<MediaPlayer> _deckA;
  std::unique_ptr<MediaPlayer> _deckB;
  bool _aIsActive = true;
  double _musicGain = 1.0;
  double _activeGain = 1.0;
  double _idleGain = 0.0;
  bool _busy = false;
  bool _disposed = false;
  MediaPlayer* _positionDeck = nullptr;  // whose positions are published
  Clock _clock;
  std::chrono::milliseconds _speechLimit = kSpeechLimit;
  bool _ducking = false;
  std::deque<std::function<void(bool)>> _duckWaiters;  // the next duck's turn
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace corvelle::app

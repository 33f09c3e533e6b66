#pragma once

#include "radio/dj/radio_host.h"
#include "radio/music/radio_track.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace corvelle::app {

// Keeps recently heard tracks, artists and albums away.
class RecencyPolicy {
 public:
  static constexpr int kTrackWindow = 50;
  static constexpr int kArtistWindow = 5;
  static constexpr int kAlbumWindow = 3;
  // `recent`: the recent plays, newest first.
  bool eligible(const RadioTrack& track, const QList<RadioTrack>& recent) const;
};

RadioMood moodForGenres(const QStringList& genres);
RadioMood moodForTime(const QDateTime& time);
std::optional<RadioMood> moodForWeather(const std::optional<QString>& weather);
RadioMood dominantMood(const QDateTime& time, const std::optional<QString>& weatherCondition = std::nullopt);
bool trackEligibleForMood(const RadioTrack& track, RadioMood mood);

// The setting of one pick.
struct RadioContext {
  QDateTime time;
  RadioMood mood = RadioMood::neutral;
  std::optional<QString> weather;
};

// The chain's answer: the source label is "pool" when the model picked, "shuffle" otherwise.
struct PickResult {
  RadioTrack track;
  QString source;
  QString intro;
};

// A number source for the pickers: `next(n)` gives a uniform integer in [0, n).
using RadioRandom = std::function<int(int n)>;
// A random source seeded from the system.
RadioRandom systemRandom();

// Picks at random among the eligible tracks.
class ShufflePicker {
 public:
  explicit ShufflePicker(RadioRandom random = systemRandom(), RecencyPolicy recency = {});
  std::optional<RadioTrack> pick(const QList<RadioTrack>& tracks, RadioMood mood,
                                 const QList<RadioTrack>& recent) const;

 private:
  RecencyPolicy _recency;
  RadioRandom _random;
};

// Hands up to 18 eligible candidates to the model host and takes its pick and intro.
class PoolPicker {
 public:
  static constexpr int kPoolSize = 18;
  static constexpr int kRecentShown = 8;
  // Short enough that a track queued 28 s before its end still gets a random pick before the
  // change 8 s before the end when the model does not answer.
  static constexpr std::chrono::milliseconds kReplyLimit{15000};

  explicit PoolPicker(DjModelCall modelCall = djModelCall, RadioRandom random = systemRandom(),
                      std::chrono::milliseconds replyLimit = kReplyLimit, RecencyPolicy recency = {});
  // Null on any failure: no tracks, an error, the time limit, a reply that does not parse.
  QCoro::Task<std::optional<DjPick>> pick(QList<RadioTrack> tracks, RadioMood mood, QDateTime time,
                                          QList<RadioTrack> recent, bool withIntro, std::optional<QString> weather);
  // The candidates the model would see (first non-empty tier, 18 at most).
  QList<RadioTrack> pool(const QList<RadioTrack>& tracks, RadioMood mood, const QList<RadioTrack>& recent) const;

 private:
  RecencyPolicy _recency;
  DjModelCall _modelCall;
  RadioRandom _random;
  std::chrono::milliseconds _replyLimit;
};

// Tries the model first, falls back to the random pick, and stops asking the model for a
// while after three failures in a row.
class PickerChain {
 public:
  using Clock = std::function<QDateTime()>;
  static constexpr int kFailureLimit = 3;
  static constexpr std::chrono::seconds kCoolDown{900};

  PickerChain(ShufflePicker shuffle, PoolPicker pool, Clock clock = &QDateTime::currentDateTime);
  QCoro::Task<std::optional<PickResult>> next(BudgetMode mode, QList<RadioTrack> tracks, RadioMood mood, QDateTime time,
                                              QList<RadioTrack> recent, std::optional<QString> weather);
  int consecutiveFailures() const { return _failures; }
  // Checks the breaker (clearing it once the cool-down has passed); true while open.
  bool breakerOpen();

 private:
  ShufflePicker _shuffle;
  PoolPicker _pool;
  Clock _clock;
  int _failures = 0;
  std::optional<QDateTime> _openedAt;
};

// The time, mood and weather of a pick. The weather hook yields none until a source is set.
class RadioContextProvider {
 public:
  using Clock = std::function<QDateTime()>;
  using WeatherHook = std::function<QCoro::Task<std::optional<QString>>()>;
  explicit RadioContextProvider(Clock clock = &QDateTime::currentDateTime, WeatherHook weather = {});
  QCoro::Task<RadioContext> current();

 private:
  Clock _clock;
  WeatherHook _weather;
};

}  // namespace corvelle::app

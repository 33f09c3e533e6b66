/*
 * Chooses the next radio track from a list, given a mood and the tracks played recently.
 * PickerChain asks PoolPicker for a model's choice first and falls back to ShufflePicker. Both
 * narrow the list through the same tier filter, which relaxes its conditions rather than turn a
 * non-empty list into an empty one. A track's mood comes from keywords in its genres, the moment's
 * mood from the weather or else the hour. The chain carries state between calls, a failure count
 * and an opening time, and these decide whether the model is asked at all.
 */
#include "radio/picker/track_picking.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>

namespace corvelle::app {

namespace {

// Makes names comparable despite case and spacing: "  The  Band " and "the band" become equal.
QString normalizedName(const QString& name) { return name.simplified().toLower(); }

struct MoodKeyword {
  RadioMood mood;
  QString keyword;
  QRegularExpression pattern;
};

// Built once: the keywords of every mood, longest first, so "black metal" is tried before
// "metal". Keywords of the same length keep the table's order.
const std::vector<MoodKeyword>& moodKeywords() {
  static const std::vector<MoodKeyword> list = [] {
    const std::pair<RadioMood, std::vector<const char*>> table[] = {
        {RadioMood::energetic,
         {"drum and bass", "dnb", "techno", "hardcore", "punk", "metal", "trap", "dance", "edm", "breakbeat",
          "bhangra"}},
        {RadioMood::upbeat, {"pop", "disco", "funk", "house", "ska", "afrobeat", "reggaeton"}},
        {RadioMood::chill,
         {"ambient", "chillout", "lo-fi", "lofi", "jazz", "bossa nova", "acoustic", "folk", "downtempo", "classical"}},
        {RadioMood::melancholy, {"blues", "soul", "shoegaze", "slowcore", "sadcore", "singer-songwriter"}},
        {RadioMood::dark, {"black metal", "doom", "industrial", "darkwave", "goth", "drone"}},
    };
    std::vector<MoodKeyword> out;
    for (const auto& [mood, keywords] : table) {
      for (const char* keyword : keywords) {
        // The pattern below needs a boundary or the text's end on both sides of the keyword:
        // "K-Pop" matches "pop", "synthpop" does not.
        const QString k = QString::fromLatin1(keyword);
        // \W as ASCII: anything but an ASCII letter, digit or underscore.
        out.push_back({mood, k,
                       QRegularExpression(QStringLiteral("(^|[^A-Za-z0-9_])") + QRegularExpression::escape(k) +
                                              QStringLiteral("($|[^A-Za-z0-9_])"),
                                          QRegularExpression::CaseInsensitiveOption)});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MoodKeyword& a, const MoodKeyword& b) { return a.keyword.size() > b.keyword.size(); });
    return out;
  }();
  return list;
}

// The first non-empty of: fits the mood and is eligible; eligible; fits the mood; all.
QList<RadioTrack> firstTier(const QList<RadioTrack>& tracks, RadioMood mood, const QList<RadioTrack>& recent,
                            const RecencyPolicy& recency) {
  // One pass fills all three lists in input order. The result is empty only when `tracks` is, and
  // the pickers' index arithmetic relies on that.
  QList<RadioTrack> both, eligible, fitting;
  for (const RadioTrack& t : tracks) {
    const bool isEligible = recency.eligible(t, recent);
    const bool fits = trackEligibleForMood(t, mood);
    if (isEligible && fits) both << t;
    if (isEligible) eligible << t;
    if (fits) fitting << t;
  }
  if (!both.isEmpty()) return both;
  if (!eligible.isEmpty()) return eligible;
  if (!fitting.isEmpty()) return fitting;
  return tracks;
}

}  // namespace

// Scans each window from index 0, so `recent` must be ordered newest first. A list shorter than a
// window is simply read to its end.
bool RecencyPolicy::eligible(const RadioTrack& track, const QList<RadioTrack>& recent) const {
  const qsizetype tracks = std::min<qsizetype>(recent.size(), kTrackWindow);
  for (qsizetype i = 0; i < tracks; ++i)
    if (recent[i].id == track.id) return false;
  const QString artist = normalizedName(track.artist);
  // The placeholder name stands for many unrelated tracks; comparing it would let one untagged
  // play block all the others. The album check below makes the same exception.
  if (artist != QLatin1String("unknown artist")) {
    const qsizetype artists = std::min<qsizetype>(recent.size(), kArtistWindow);
    for (qsizetype i = 0; i < artists; ++i)
      if (normalizedName(recent[i].artist) == artist) return false;
  }
  const QString album = normalizedName(track.album);
  if (album == QLatin1String("unknown album")) return true;
  const qsizetype albums = std::min<qsizetype>(recent.size(), kAlbumWindow);
  for (qsizetype i = 0; i < albums; ++i)
    if (normalizedName(recent[i].album) == album) return false;
  return true;
}

// The order of the genres outranks keyword length: {"Pop", "Black Metal"} gives upbeat, because
// the second genre is not looked at once the first has matched. A genre without a keyword is
// passed over, so {"Rock", "Jazz"} gives chill.
RadioMood moodForGenres(const QStringList& genres) {
  for (const QString& genre : genres)
    for (const MoodKeyword& entry : moodKeywords())
      if (entry.pattern.match(genre).hasMatch()) return entry.mood;
  return RadioMood::neutral;
}

RadioMood moodForTime(const QDateTime& time) {
  const int h = time.time().hour();
  if (h >= 5 && h <= 8) return RadioMood::chill;
  if (h >= 9 && h <= 11) return RadioMood::upbeat;
  if (h >= 12 && h <= 17) return RadioMood::energetic;
  if (h >= 18 && h <= 22) return RadioMood::chill;
  // Reached for 23:00 to 04:59, and for an invalid time, whose hour is -1.
  return RadioMood::melancholy;
}

std::optional<RadioMood> moodForWeather(const std::optional<QString>& weather) {
  if (!weather || weather->trimmed().isEmpty()) return std::nullopt;
  const QString w = weather->toLower();
  // The order of the tests decides mixed reports: "Snowstorm" contains both "storm" and "snow" and
  // comes out dark. Plain "rain" matches nothing here, which leaves the choice to the hour.
  if (w.contains(QLatin1String("thunder")) || w.contains(QLatin1String("storm"))) return RadioMood::dark;
  if (w.contains(QLatin1String("heavy rain")) || w.contains(QLatin1String("downpour"))) return RadioMood::melancholy;
  if (w.contains(QLatin1String("snow")) || w.contains(QLatin1String("sleet"))) return RadioMood::chill;
  return std::nullopt;
}

RadioMood dominantMood(const QDateTime& time, const std::optional<QString>& weatherCondition) {
  return moodForWeather(weatherCondition).value_or(moodForTime(time));
}

bool trackEligibleForMood(const RadioTrack& track, RadioMood mood) {
  // Neutral works as a wildcard on both sides: a neutral moment accepts any track, and a track
  // without a recognised genre fits any moment.
  if (mood == RadioMood::neutral) return true;
  const RadioMood own = moodForGenres(track.genres);
  return own == RadioMood::neutral || own == mood;
}

RadioRandom systemRandom() {
  // Shared so that copies of the returned function advance one engine instead of repeating the
  // same sequence. There is no lock, so copies must not be called from several threads at once.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  // The guard also keeps n = 0 from building a distribution with the inverted range 0 to -1.
  return [engine](int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(*engine); };
}

ShufflePicker::ShufflePicker(RadioRandom random, RecencyPolicy recency)
    : _recency(recency), _random(std::move(random)) {}

std::optional<RadioTrack> ShufflePicker::pick(const QList<RadioTrack>& tracks, RadioMood mood,
                                              const QList<RadioTrack>& recent) const {
  if (tracks.isEmpty()) return std::nullopt;
  const QList<RadioTrack> candidates = firstTier(tracks, mood, recent, _recency);
  // The random function is supplied by the caller, so its result is forced into the list's range.
  // The upper bound is at least 0 because the list was checked for emptiness above.
  const int index = std::clamp(_random(int(candidates.size())), 0, int(candidates.size()) - 1);
  return candidates[index];
}

PoolPicker::PoolPicker(DjModelCall modelCall, RadioRandom random, std::chrono::milliseconds replyLimit,
                       RecencyPolicy recency)
    : _recency(recency), _modelCall(std::move(modelCall)), _random(std::move(random)), _replyLimit(replyLimit) {}

QList<RadioTrack> PoolPicker::pool(const QList<RadioTrack>& tracks, RadioMood mood,
                                   const QList<RadioTrack>& recent) const {
  QList<RadioTrack> tier = firstTier(tracks, mood, recent, _recency);
  // A tier that already fits is returned unshuffled and without drawing a random number.
  if (tier.size() <= kPoolSize) return tier;
  // Fisher–Yates with the picker's own source, then the first 18.
  for (qsizetype i = tier.size() - 1; i > 0; --i) {
    // The draw covers 0 to i inclusive, so an item may stay where it is. With 20 tracks, i runs
    // from 19 down to 1.
    const qsizetype j = std::clamp<qsizetype>(_random(int(i + 1)), 0, i);
    tier.swapItemsAt(i, j);
  }
  return tier.mid(0, kPoolSize);
}

QCoro::Task<std::optional<DjPick>> PoolPicker::pick(QList<RadioTrack> tracks, RadioMood mood, QDateTime time,
                                                    QList<RadioTrack> recent, bool withIntro,
                                                    std::optional<QString> weather) {
  if (tracks.isEmpty()) co_return std::nullopt;
  // The same list goes into the prompt and into the reply parser, so the answer is read against
  // the tracks that were offered. Parameters are taken by value because the coroutine outlives the
  // call expression while it waits.
  const QList<RadioTrack> candidates = pool(tracks, mood, recent);
  const QString prompt = buildPickPrompt(candidates, mood, time, recent.mid(0, kRecentShown), withIntro, weather);
  try {
    auto asking = callWithTimeLimit(_modelCall, prompt, _replyLimit);
    const QString reply = co_await std::move(asking);
    co_return parsePickReply(reply, candidates);
  } catch (const std::exception& e) {
    // A failed or timed-out call is logged and ends as null rather than as an exception, which
    // lets the chain count it and shuffle instead.
    qWarning("radio DJ: no pick: %s", e.what());
  } catch (...) {
    qWarning("radio DJ: no pick");
  }
  co_return std::nullopt;
}

PickerChain::PickerChain(ShufflePicker shuffle, PoolPicker pool, Clock clock)
    : _shuffle(std::move(shuffle)), _pool(std::move(pool)), _clock(std::move(clock)) {}

// Not a pure query: the first call after the cool-down clears the opening time and the count, so
// it again takes kFailureLimit failures in a row to open the breaker.
bool PickerChain::breakerOpen() {
  if (!_openedAt) return false;
  if (_openedAt->msecsTo(_clock()) < std::chrono::duration_cast<std::chrono::milliseconds>(kCoolDown).count())
    return true;
  _openedAt.reset();
  _failures = 0;
  return false;
}

QCoro::Task<std::optional<PickResult>> PickerChain::next(BudgetMode mode, QList<RadioTrack> tracks, RadioMood mood,
                                                         QDateTime time, QList<RadioTrack> recent,
                                                         std::optional<QString> weather) {
  if (tracks.isEmpty()) co_return std::nullopt;
  // Asked before the mode is tested, so an expired cool-down is cleared even in hard mode.
  const bool open = breakerOpen();
  if (mode != BudgetMode::hard && !open) {
    // An intro is requested in normal mode only; any other mode that is not hard still gets a
    // model pick, without one.
    auto picking = _pool.pick(tracks, mood, time, recent, mode == BudgetMode::normal, weather);
    const std::optional<DjPick> picked = co_await std::move(picking);
    if (picked) {
      // Any success clears the count, so scattered failures do not add up to an open breaker.
      _failures = 0;
      const auto it =
          std::find_if(tracks.begin(), tracks.end(), [&](const RadioTrack& t) { return t.id == picked->trackId; });
      // The id is looked up in the full list, and an id that is not there yields the first track.
      co_return PickResult{it != tracks.end() ? *it : tracks.first(), QStringLiteral("pool"), picked->intro};
    }
    if (++_failures >= kFailureLimit) _openedAt = _clock();
  }
  // Reached in hard mode, with the breaker open, or after a failed pick in this same call, so the
  // listener gets a track without waiting for a retry.
  const auto track = _shuffle.pick(tracks, mood, recent);
  if (!track) co_return std::nullopt;
  co_return PickResult{*track, QStringLiteral("shuffle"), QString()};
}

RadioContextProvider::RadioContextProvider(Clock clock, WeatherHook weather)
    : _clock(std::move(clock)), _weather(std::move(weather)) {}

QCoro::Task<RadioContext> RadioContextProvider::current() {
  RadioContext context;
  // Read before the weather is awaited, so a slow answer does not shift the hour that the mood is
  // based on.
  context.time = _clock();
  // Without a hook the weather stays null and the mood follows the hour. An exception from the
  // hook is not caught here and reaches whoever awaits this task.
  if (_weather) {
    auto asking = _weather();
    context.weather = co_await std::move(asking);
  }
  context.mood = dominantMood(context.time, context.weather);
  co_return context;
}

}  // namespace corvelle::app

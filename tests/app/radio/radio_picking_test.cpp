// Track picking as tables: the recency rules, moods by genre, hour and weather, the four tiers,
// the pool of 18 and the chain's breaker on a clock the test moves.
#include "common/await_result.h"
#include "radio/picker/track_picking.h"

#include <QCoroTimer>
#include <QSet>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;

namespace {

// An empty artist or album gets a name made from the id. Two songs therefore clash in the recency
// rules only where a test gives them the same name on purpose.
RadioTrack song(const QString& id, const QString& artist = {}, const QString& album = {}, QStringList genres = {}) {
  RadioTrack t;
  t.id = id;
  t.sourceId = QStringLiteral("local");
  t.uri = QStringLiteral("/m/") + id + QStringLiteral(".flac");
  t.title = QStringLiteral("Title ") + id;
  t.artist = artist.isEmpty() ? QStringLiteral("Artist ") + id : artist;
  t.album = album.isEmpty() ? QStringLiteral("Album ") + id : album;
  t.genres = std::move(genres);
  return t;
}

// The date is arbitrary but fixed; the tests depend on the hour and minute.
QDateTime at(int h, int m) { return QDateTime(QDate(2026, 3, 1), QTime(h, m)); }

// A model call that answers from a script and counts its calls.
struct ScriptedModel {
  int calls = 0;
  QString reply;
  QStringList prompts;
  DjModelCall call() {
    // The call holds a pointer to the model, so the model must outlive each picker that uses it.
    // The reply is read when the call is made, which lets a test change it between picks.
    return [this](QString prompt) -> QCoro::Task<QString> {
      ++calls;
      prompts << prompt;
      // An empty reply stands for a failing back end. The call is counted and its prompt kept
      // before the throw, so failed calls show up in the numbers too.
      if (reply.isEmpty()) throw std::runtime_error("no back end");
      co_return QString(reply);  // a copy: co_return moves from what it is given
    };
  }
};

}  // namespace

TEST(RadioPicking, RecencyRules) {
  const RecencyPolicy recency;
  // One recent play is enough for all three rules. Each case below shares just one thing with it
  // (id, artist or album), and names are compared without regard to case or outer blanks.
  const QList<RadioTrack> recent{song(QStringLiteral("1"), QStringLiteral("Björk"), QStringLiteral("Post"))};
  const struct {
    const char* what;
    RadioTrack track;
    bool eligible;
  } cases[] = {
      {"the same track", song(QStringLiteral("1")), false},
      {"the artist in capitals with a trailing blank",
       song(QStringLiteral("2"), QStringLiteral("BJÖRK "), QStringLiteral("Homogenic")), false},
      {"the album with blanks around it", song(QStringLiteral("3"), QStringLiteral("Other"), QStringLiteral("  post ")),
       false},
      {"another artist and album", song(QStringLiteral("4"), QStringLiteral("Other"), QStringLiteral("Debut")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(recency.eligible(c.track, recent), c.eligible) << c.what;

  // The default artist and album are never held back.
  const QList<RadioTrack> unknown{
      song(QStringLiteral("u1"), QStringLiteral("Unknown Artist"), QStringLiteral("Unknown Album"))};
  // The defaults only mean that a tag was missing. If they counted as names, one untagged play
  // would hold back all the other untagged tracks.
  EXPECT_TRUE(recency.eligible(
      song(QStringLiteral("u2"), QStringLiteral("Unknown Artist"), QStringLiteral("Unknown Album")), unknown));

  // The windows: 50 plays for the track, 5 for the artist, 3 for the album.
  QList<RadioTrack> long_;
  // Index 0 is the newest play. Id 149 sits at index 49, the last inside the window of 50, and 150
  // at index 50, the first outside. Their own artists and albums lie past the shorter windows, so
  // only the track rule decides.
  for (int i = 0; i < 60; ++i) long_ << song(QString::number(100 + i));
  EXPECT_FALSE(recency.eligible(song(QStringLiteral("149")), long_));
  EXPECT_TRUE(recency.eligible(song(QStringLiteral("150")), long_));
  QList<RadioTrack> window;
  for (int i = 0; i < 5; ++i) window << song(QString::number(i));
  // Index 4 is the fifth play and still inside the artist window. Index 3 is the fourth and
  // already past the album window of three.
  window[4].artist = QStringLiteral("Far");
  window[3].album = QStringLiteral("Old");
  EXPECT_FALSE(recency.eligible(song(QStringLiteral("x"), QStringLiteral("far")), window));
  EXPECT_TRUE(recency.eligible(song(QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("old")), window));
}

TEST(RadioPicking, MoodsByGenreHourAndWeather) {
  // The table pins how genre words match: "Popular" is not pop, "Synth-Pop" is, and case does not
  // matter. "Black Metal" is dark although "Doom Metal" is energetic, so the fuller name wins over
  // the single word.
  const struct {
    QStringList genres;
    RadioMood mood;
  } genres[] = {
      {{QStringLiteral("Synth-Pop")}, RadioMood::upbeat},
      {{QStringLiteral("Doom Metal")}, RadioMood::energetic},
      {{QStringLiteral("Black Metal")}, RadioMood::dark},
      {{QStringLiteral("Popular")}, RadioMood::neutral},
      {{QStringLiteral("Jazz"), QStringLiteral("Metal")}, RadioMood::chill},
      {{QStringLiteral("Acid Jazz Fusion")}, RadioMood::chill},
      {{QStringLiteral("Drum and Bass")}, RadioMood::energetic},
      {{QStringLiteral("LO-FI")}, RadioMood::chill},
      {{}, RadioMood::neutral},
  };
  for (const auto& c : genres) EXPECT_EQ(moodForGenres(c.genres), c.mood) << c.genres.join(u',').toStdString();

  // Most entries sit on a border. A range includes its first minute: 4:59 is still melancholy and
  // 5:00 is chill, 17:59 is energetic and 18:00 chill. The night runs across midnight.
  const struct {
    int h, m;
    RadioMood mood;
  } hours[] = {{18, 0, RadioMood::chill},      {23, 30, RadioMood::melancholy}, {4, 59, RadioMood::melancholy},
               {5, 0, RadioMood::chill},       {9, 0, RadioMood::upbeat},       {12, 0, RadioMood::energetic},
               {17, 59, RadioMood::energetic}, {0, 0, RadioMood::melancholy}};
  for (const auto& c : hours) EXPECT_EQ(moodForTime(at(c.h, c.m)), c.mood) << c.h << ":" << c.m;

  EXPECT_EQ(moodForWeather(QStringLiteral("Light snow showers")), RadioMood::chill);
  EXPECT_EQ(moodForWeather(QStringLiteral("Thunderstorm")), RadioMood::dark);
  EXPECT_EQ(moodForWeather(QStringLiteral("Heavy rain")), RadioMood::melancholy);
  // Weather that says nothing about mood gives no value, not neutral, so the hour can decide
  // instead. Blank text counts as no weather.
  EXPECT_EQ(moodForWeather(QStringLiteral("Sunny")), std::nullopt);
  EXPECT_EQ(moodForWeather(QStringLiteral("  ")), std::nullopt);
  EXPECT_EQ(moodForWeather(std::nullopt), std::nullopt);
  // Noon alone would be energetic, as the next line shows; a storm overrides it.
  EXPECT_EQ(dominantMood(at(12, 0), QStringLiteral("Storm")), RadioMood::dark);
  EXPECT_EQ(dominantMood(at(12, 0)), RadioMood::energetic);

  // Neutral on either side fits everything: a neutral wish takes any track, and a track without
  // genres suits any mood. Only two different moods that both say something rule a track out.
  EXPECT_TRUE(trackEligibleForMood(song(QStringLiteral("a"), {}, {}, {QStringLiteral("Metal")}), RadioMood::neutral));
  EXPECT_TRUE(trackEligibleForMood(song(QStringLiteral("a")), RadioMood::dark));
  EXPECT_FALSE(trackEligibleForMood(song(QStringLiteral("a"), {}, {}, {QStringLiteral("Metal")}), RadioMood::chill));

  const auto context = resultOf(RadioContextProvider([] { return at(7, 5); }).current());
  EXPECT_EQ(context.mood, RadioMood::chill);
  EXPECT_EQ(context.weather, std::nullopt);
}

TEST(RadioPicking, TiersFallBackUntilATrackIsFound) {
  const QList<RadioTrack> three{song(QStringLiteral("1"), {}, {}, {QStringLiteral("Metal")}),
                                song(QStringLiteral("2"), {}, {}, {QStringLiteral("Jazz")}),
                                song(QStringLiteral("3"), {}, {}, {QStringLiteral("Punk")})};
  // The random source returns 0, so the first track of a tier is taken and the id tells which tier
  // was used.
  const ShufflePicker first([](int) { return 0; });
  EXPECT_EQ(first.pick({}, RadioMood::chill, {}), std::nullopt);
  // All three heard: the tracks that fit the mood, else all.
  EXPECT_EQ(first.pick(three, RadioMood::chill, three)->id, QStringLiteral("2"));
  // None of the three is dark and all have been heard, so the last tier, the whole list, supplies
  // its first track.
  EXPECT_EQ(first.pick(three, RadioMood::dark, three)->id, QStringLiteral("1"));
  // Eligible and fitting beats eligible alone.
  EXPECT_EQ(first.pick(three, RadioMood::energetic, {three[0]})->id, QStringLiteral("3"));
  // Track 1 has just been heard and neither of the others is dark, so being eligible is enough and
  // the first of them, 2, is taken.
  EXPECT_EQ(first.pick(three, RadioMood::dark, {three[0]})->id, QStringLiteral("2"));

  // A 30-track tier: 18 distinct tracks in the order of the picker's own shuffle.
  QList<RadioTrack> thirty;
  for (int i = 0; i < 30; ++i) thirty << song(QString::number(i));
  // A real random source is used here, so the checks below cover the size and the absence of
  // repeats but no particular order.
  const PoolPicker pool(djModelCall, systemRandom());
  const auto candidates = pool.pool(thirty, RadioMood::neutral, {});
  ASSERT_EQ(candidates.size(), PoolPicker::kPoolSize);
  QSet<QString> distinct;
  for (const auto& t : candidates) distinct << t.id;
  EXPECT_EQ(distinct.size(), 18);
  // At exactly 18 tracks there is nothing to choose, so the list is neither cut nor shuffled.
  EXPECT_EQ(pool.pool(thirty.mid(0, 18), RadioMood::neutral, {}), thirty.mid(0, 18));  // taken whole, in order
}

TEST(RadioPicking, PoolPickTakesTheModelsChoice) {
  QList<RadioTrack> tracks;
  for (int i = 0; i < 3; ++i) tracks << song(QString::number(i));
  ScriptedModel model;
  // The reply is untidy on purpose: chatter before the JSON, the number given as a string and
  // blanks around the intro. All of it has to be accepted.
  model.reply = QStringLiteral("Sure! {\"pick\": \"2\", \"intro\": \" Next up. \"}");
  PoolPicker pool(model.call(), [](int) { return 0; });
  QList<RadioTrack> recent;
  for (int i = 0; i < 12; ++i) recent << song(QStringLiteral("r%1").arg(i));
  const auto pick = resultOf(pool.pick(tracks, RadioMood::chill, at(7, 5), recent, true, std::nullopt));
  ASSERT_TRUE(pick);
  // The model counts from 1. Three tracks fit the pool whole and in order, so "2" means the second
  // one, whose id is "1".
  EXPECT_EQ(*pick, (DjPick{QStringLiteral("1"), QStringLiteral("Next up.")}));
  // Only 8 recent tracks reach the prompt.
  EXPECT_TRUE(model.prompts[0].contains(QStringLiteral("- Artist r7 — Title r7\n")));
  // Of the twelve recent tracks r0 to r7 are named. r8 is the first one left out, so the newest
  // plays are the ones kept.
  EXPECT_FALSE(model.prompts[0].contains(QStringLiteral("r8")));

  // A model that never answers runs into the time limit.
  PoolPicker silent(
      [](QString) -> QCoro::Task<QString> {
        co_await QCoro::sleepFor(std::chrono::seconds(30));
        co_return QStringLiteral("{\"pick\": 1}");
      },
      systemRandom(), std::chrono::milliseconds(50));
  // The limit is 50 ms against an answer due after 30 s. Running out of time gives no pick and
  // does not throw, which lets a caller fall back.
  EXPECT_EQ(resultOf(silent.pick(tracks, RadioMood::chill, at(7, 5), {}, false, std::nullopt)), std::nullopt);
}

TEST(RadioPicking, BreakerOpensAfterThreeFailuresForFifteenMinutes) {
  QList<RadioTrack> tracks;
  for (int i = 0; i < 4; ++i) tracks << song(QString::number(i));
  ScriptedModel model;  // no reply: every call fails
  QDateTime now = at(12, 0);
  // The chain reads the clock by reference, so the test moves time by changing the variable and
  // never sleeps.
  PickerChain chain(ShufflePicker([](int) { return 0; }), PoolPicker(model.call(), [](int) { return 0; }),
                    [&now] { return now; });
  const auto next = [&](BudgetMode mode) {
    return resultOf(chain.next(mode, tracks, RadioMood::neutral, now, {}, std::nullopt));
  };
  // Budget hard never asks the model and leaves the count alone.
  EXPECT_EQ(next(BudgetMode::hard)->source, QStringLiteral("shuffle"));
  EXPECT_EQ(model.calls, 0);
  // A failed call still yields a track, from the shuffle and without an intro, so the listener
  // notices nothing. Each failure adds one to the count, and the third opens the breaker.
  for (int i = 1; i <= 3; ++i) {
    const auto result = next(BudgetMode::normal);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->source, QStringLiteral("shuffle"));
    EXPECT_EQ(result->intro, QString());
    EXPECT_EQ(chain.consecutiveFailures(), i);
  }
  EXPECT_EQ(model.calls, 3);
  // One second short of the 900, the breaker is still open: the shuffle answers and the number of
  // calls stays at 3.
  now = now.addSecs(899);
  EXPECT_EQ(next(BudgetMode::normal)->source, QStringLiteral("shuffle"));
  EXPECT_EQ(model.calls, 3);
  EXPECT_EQ(next(BudgetMode::hard)->source, QStringLiteral("shuffle"));
  EXPECT_EQ(chain.consecutiveFailures(), 3);

  // After 900 s the model is asked again, the count back at 0; a pick resets it.
  now = now.addSecs(1);
  model.reply = QStringLiteral("{\"pick\": 3, \"intro\": \"Hi\"}");
  const auto picked = next(BudgetMode::normal);
  EXPECT_EQ(model.calls, 4);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->source, QStringLiteral("pool"));
  // Pick 3 of the four tracks 0 to 3, counted from 1, is the one with id "2".
  EXPECT_EQ(picked->track.id, QStringLiteral("2"));
  EXPECT_EQ(picked->intro, QStringLiteral("Hi"));
  EXPECT_EQ(chain.consecutiveFailures(), 0);
  // Budget soft asks for no intro.
  EXPECT_EQ(next(BudgetMode::soft)->source, QStringLiteral("pool"));
  EXPECT_TRUE(model.prompts.last().contains(QStringLiteral("Do not write an intro.")));
  // Without tracks there is nothing to offer, not even from the shuffle, and the model is not
  // asked. The five calls are three failures, the pick and the soft one.
  EXPECT_EQ(resultOf(chain.next(BudgetMode::normal, {}, RadioMood::neutral, now, {}, std::nullopt)), std::nullopt);
  EXPECT_EQ(model.calls, 5);
}

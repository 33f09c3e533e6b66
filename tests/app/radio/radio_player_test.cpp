// The radio's two decks, played for real into the private PulseAudio's null sink.
#include "radio/audio/radio_player.h"

#include "app_services/media.h"
#include "common/temp_home.h"
#include "notes/capture/wav_writer.h"
#include "pulse_rig.h"

#include <QCoroTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;

// A tone of `seconds` at 16 kHz mono.
QString writeTone(const test::TempHome& home, const QString& name, double seconds) {
  const QString path = home.file(name);
  WavWriter writer;
  if (!writer.open(path, {16000, 1})) return {};
  const auto samples = test::sineSamples(440, 0.2, seconds);
  if (!writer.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(samples[0]))))
    return {};
  return writer.finish().value_or(QString());
}

QCoro::Task<> until(std::function<bool()> done) {
  while (!done()) co_await QCoro::sleepFor(20ms);
}

// A speech that lasts until `*mayEnd`, noting the music level it began over.
QCoro::Task<> speakUntil(QList<double>* levels, MediaPlayer* deck, bool* mayEnd) {
  *levels << deck->volume();
  auto waiting = until([mayEnd] { return *mayEnd; });
  co_await std::move(waiting);
}

// Runs the task, keeping what it throws.
QCoro::Task<> runCatching(QCoro::Task<> task, QString* error, bool* finished) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    *error = QString::fromUtf8(e.what());
  }
  *finished = true;
}

class RadioPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!test::PulseRig::shared(&whyNot)) GTEST_SKIP() << "no private PulseAudio: " << whyNot;
    first = writeTone(home, QStringLiteral("first.wav"), 6);
    second = writeTone(home, QStringLiteral("second.wav"), 6);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    player.setClock([this] { return clockMs; });
    player.init();
    ASSERT_TRUE(player.activeDeck()->available()) << player.activeDeck()->error().toStdString();
  }

  void expectVolumes(double active, double idle) {
    EXPECT_NEAR(player.activeDeck()->volume(), active, 0.01);
    EXPECT_NEAR(player.idleDeck()->volume(), idle, 0.01);
  }

  test::TempHome home;
  QString first, second;
  qint64 clockMs = 0;
  RadioPlayer player;
};

TEST(RadioPlayerPlan, CrossfadeLengthsAndUriKinds) {
  const struct {
    std::chrono::microseconds current, configured;
    std::chrono::microseconds expected;
  } plans[] = {
      {10s, 8s, 5s}, {1900ms, 8s, 0us}, {240s, 0s, 0us}, {20s, 8s, 8s}, {3s, -1s, 0us}, {2s, 8s, 1s},
  };
  for (const auto& c : plans) {
    SCOPED_TRACE(c.current.count());
    const CrossfadePlan plan = RadioPlayer::planCrossfade(c.current, c.configured);
    EXPECT_EQ(plan.length, c.expected);
    EXPECT_EQ(plan.isHardCut(), c.expected == 0us);
  }
  const struct {
    const char* text;
    bool uri;
  } sources[] = {
      {"/Users/me/Music/a.mp3", false},
      {"file:///Users/me/Music/a.mp3", true},
      {"https://radio.example/a.mp3", true},
      {"C:\\Music\\a.mp3", false},
      {"C:/Music/a.mp3", false},
      {"Music/Live Set.flac", false},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RadioPlayer::radioUriForAudioSource(QString::fromUtf8(c.text)).has_value(), c.uri);
  }
}

// The equal-power fade on real decks: full and silent at t = 0, a duck at t = 0.5 lowers both,
// and at t = 1 the incoming deck is on air and the outgoing one has stopped.
TEST_F(RadioPlayerTest, FadeGainsAndADuckDuringTheFade) {
  ASSERT_TRUE(test::runTask(player.playNow(first)));
  MediaPlayer* outgoing = player.activeDeck();
  ASSERT_TRUE(test::waitUntil([&] { return outgoing->playing(); }));
  expectVolumes(1.0, 0.0);

  QString error;
  bool faded = false;
  auto fade = runCatching(player.crossfadeTo(second, {4s}), &error, &faded);
  ASSERT_TRUE(test::waitUntil([&] { return player.idleDeck()->playing(); }));
  EXPECT_TRUE(player.busy());
  expectVolumes(1.0, 0.0);

  clockMs = 2000;
  ASSERT_TRUE(test::waitUntil([&] { return std::abs(player.activeDeck()->volume() - 0.707) < 0.01; }));
  bool spoken = false, ducked = false;
  bool speechMayEnd = false;
  QList<double> levels;
  auto duck = runCatching(player.speak(
                              [&levels, deck = outgoing, &spoken, &speechMayEnd]() {
                                spoken = true;
                                return speakUntil(&levels, deck, &speechMayEnd);
                              },
                              DuckDepth::light),
                          &error, &ducked);
  ASSERT_TRUE(spoken);
  expectVolumes(0.4 * 0.707, 0.4 * 0.707);

  clockMs = 4000;
  ASSERT_TRUE(test::waitUntil([&] { return faded; }));
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_NE(player.activeDeck(), outgoing);
  EXPECT_TRUE(player.activeDeck()->playing());
  EXPECT_TRUE(test::waitUntil([&] { return !outgoing->playing(); }));
  expectVolumes(0.4, 0.0);
  speechMayEnd = true;
  ASSERT_TRUE(test::waitUntil([&] { return ducked; }));
  expectVolumes(1.0, 0.0);
}

// A second crossfade while one runs does nothing and completes at once.
TEST_F(RadioPlayerTest, ASecondCrossfadeIsDropped) {
  ASSERT_TRUE(test::runTask(player.playNow(first)));
  MediaPlayer* outgoing = player.activeDeck();
  QString error;
  bool faded = false;
  auto fade = runCatching(player.crossfadeTo(second, {4s}), &error, &faded);
  ASSERT_TRUE(test::waitUntil([&] { return player.idleDeck()->playing(); }));
  ASSERT_TRUE(test::runTask(player.crossfadeTo(first, {}), 1000));
  EXPECT_TRUE(player.busy());
  EXPECT_EQ(player.activeDeck(), outgoing);
  EXPECT_TRUE(outgoing->playing());
  clockMs = 4000;
  ASSERT_TRUE(test::waitUntil([&] { return faded; }));
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_NE(player.activeDeck(), outgoing);
}

// A file that cannot be played fails the move with the deck's reason; the track on air plays on
// at full level, and the player takes the next track.
TEST_F(RadioPlayerTest, ABadFileKeepsTheOldTrackPlaying) {
  const QString garbage = home.file(QStringLiteral("broken.flac"));
  QFile file(garbage);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(64 * 1024, '\x5a'));
  file.close();

  ASSERT_TRUE(test::runTask(player.playNow(first)));
  MediaPlayer* onAir = player.activeDeck();
  ASSERT_TRUE(test::waitUntil([&] { return onAir->playing(); }));
  for (const QString& bad : {garbage, home.file(QStringLiteral("missing.flac"))}) {
    SCOPED_TRACE(bad.toStdString());
    QString error;
    bool done = false;
    ASSERT_TRUE(test::runTask(runCatching(player.crossfadeTo(bad, {4s}), &error, &done), 15000));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(player.busy());
    EXPECT_EQ(player.activeDeck(), onAir);
    EXPECT_TRUE(onAir->playing());
    expectVolumes(1.0, 0.0);
  }
  ASSERT_TRUE(test::runTask(player.crossfadeTo(second, {})));
  EXPECT_NE(player.activeDeck(), onAir);
  EXPECT_TRUE(test::waitUntil([&] { return player.activeDeck()->playing() && !onAir->playing(); }));
}

// Ducks wait for each other, the music is back at full level between them, and a speech that
// never ends releases the music at the limit.
TEST_F(RadioPlayerTest, DucksAreQueuedAndLimited) {
  ASSERT_TRUE(test::runTask(player.playNow(first)));
  QList<double> levelsAtStart;
  MediaPlayer* deck = player.activeDeck();
  bool firstMayEnd = false;
  // Closures end with the duck; what the speech reads lives in the test.
  auto speaking = [&levelsAtStart, deck](bool* mayEnd) {
    return [&levelsAtStart, deck, mayEnd]() { return speakUntil(&levelsAtStart, deck, mayEnd); };
  };
  bool secondMayEnd = false;  // never: the limit ends it
  QString error;
  bool firstDone = false, secondDone = false;
  double levelBetween = -1;
  player.setSpeechLimit(10s);
  auto duckOnce = [&]() -> QCoro::Task<> {
    auto ducked = player.speak(speaking(&firstMayEnd), DuckDepth::light);
    co_await std::move(ducked);
    levelBetween = player.activeDeck()->volume();
    firstDone = true;
  };
  auto one = duckOnce();
  player.setSpeechLimit(300ms);
  auto two = runCatching(player.speak(speaking(&secondMayEnd), DuckDepth::light), &error, &secondDone);
  EXPECT_EQ(levelsAtStart.size(), 1);
  EXPECT_NEAR(player.activeDeck()->volume(), 0.4, 0.01);
  firstMayEnd = true;
  ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
  EXPECT_NEAR(levelBetween, 1.0, 0.01);
  ASSERT_TRUE(test::waitUntil([&] { return secondDone; }, 5000));
  ASSERT_EQ(levelsAtStart.size(), 2);
  EXPECT_NEAR(levelsAtStart[1], 0.4, 0.01);
  EXPECT_NEAR(player.activeDeck()->volume(), 1.0, 0.01);
  EXPECT_TRUE(error.isEmpty());
  // The speech left behind ends before its flag goes.
  secondMayEnd = true;
  test::waitUntil([] { return false; }, 100);
}

}  // namespace
}  // namespace corvelle::app

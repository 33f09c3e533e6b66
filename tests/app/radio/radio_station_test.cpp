// The station on three 12 s FLAC tracks, played for real into the private PulseAudio's null
// sink, with the library in a real database file.
#include "radio/broadcast/radio_station.h"

#include "app_services/media.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "music_files.h"
#include "pulse_rig.h"
#include "radio/dj/radio_tts.h"
#include "radio/music/radio_library_db.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>

namespace corvelle::app {
namespace {

using namespace std::chrono_literals;

// The host's model as a server on 127.0.0.1: the reply body is its answer.
QCoro::Task<QString> askPeer(QString url, QString prompt) {
  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
  QNetworkReply* reply = manager->post(request, prompt.toUtf8());
  co_await reply;
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  co_return QString::fromUtf8(reply->readAll());
}

QCoro::Task<> runStart(RadioStation& station, StationStartResult* result) { *result = co_await station.start(); }

// One synthesiser for the process, as the app keeps: Qt's speech engine crashes in its audio
// thread when one is deleted soon after a stopped utterance. It goes with the application, as
// the app's does: one still alive at exit hangs the audio system's own exit.
SystemTtsEngine* sharedEngine() {
  static auto* engine = new SystemTtsEngine(SystemTtsEngine::kUtteranceLimit, qApp);
  return engine;
}

class RadioStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!test::PulseRig::shared(&whyNot)) GTEST_SKIP() << "no private PulseAudio: " << whyNot;
    music = home.file(QStringLiteral("Music"));
    const char* names[] = {"Alpha", "Beta", "Gamma"};
    for (int i = 0; i < 3; ++i) {
      QString error;
      const QString name = QString::fromLatin1(names[i]);
      test::MusicTags tags{name, name + QStringLiteral(" Band"), name + QStringLiteral(" Album"), {}, 2020 + i};
      if (!test::writeFlac(music + QLatin1Char('/') + name + QStringLiteral(".flac"), 12, tags, &error))
        GTEST_SKIP() << error.toStdString();
    }
    library = std::make_unique<RadioLibraryDb>(home.file(QStringLiteral("radio_library.db")));
    ASSERT_TRUE(test::runTask(library->open()));
    speech = std::make_unique<RadioTts>(sharedEngine());
  }

  void TearDown() override {
    if (station) test::runTask(station->dispose(), 20000);
    station.reset();
  }

  std::unique_ptr<RadioStation> makeStation(const QString& folder, DjRuntimeConfig dj = {}, DjModelCall call = {}) {
    RadioStation::Parts parts;
    parts.source = std::make_unique<LocalFolderSource>(folder);
    parts.library = library.get();
    parts.player = new RadioPlayer;
    parts.ownsPlayer = true;
    RadioRandom random = [gen = std::make_shared<std::mt19937>(7)](int n) { return int((*gen)() % unsigned(n)); };
    parts.chain =
        std::make_unique<PickerChain>(ShufflePicker(random), call ? PoolPicker(call, random) : PoolPicker({}, random));
    parts.speech = speech.get();
    parts.djSettings = [dj] { return dj; };
    parts.random = random;
    return std::make_unique<RadioStation>(std::move(parts));
  }

  RadioPlayer* playerOf(RadioStation& s) { return s.findChild<RadioPlayer*>(); }

  test::TempHome home;
  QString music;
  std::unique_ptr<RadioLibraryDb> library;
  std::unique_ptr<RadioTts> speech;
  std::unique_ptr<RadioStation> station;
};

// The first track starts at once without a fade or intro; the next one is queued at once (fewer
// than 28 s remain) and the change begins once 8 s remain, fading over half the track's 12 s.
TEST_F(RadioStationTest, FirstTrackThenQueueAndChange) {
  station = makeStation(music);
  RadioPlayer* player = playerOf(*station);
  ASSERT_NE(player, nullptr);
  qint64 positionAtChange = -1;
  QObject::connect(player, &RadioPlayer::positionChanged, [&](qint64 ms) {
    if (positionAtChange < 0 && player->busy()) positionAtChange = ms;
  });
  StationStartResult result{};
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  ASSERT_EQ(result, StationStartResult::started);
  ASSERT_TRUE(station->nowPlaying());
  const QString first = station->nowPlaying()->id;
  ASSERT_EQ(station->queue().djLog().size(), 1);
  EXPECT_EQ(station->queue().djLog()[0].source, QStringLiteral("shuffle"));
  EXPECT_FALSE(station->queue().djLog()[0].intro);
  EXPECT_FALSE(player->idleDeck()->playing());
  EXPECT_NEAR(player->activeDeck()->volume(), 1.0, 0.01);

  ASSERT_TRUE(test::waitUntil([&] { return station->queue().upcoming().size() == 1; }, 3000));
  // Both decks play during the fade; the change began at the first report with 8 s left.
  ASSERT_TRUE(test::waitUntil([&] { return positionAtChange >= 0 && player->idleDeck()->playing(); }, 15000));
  EXPECT_GE(positionAtChange, 4000);
  EXPECT_LE(positionAtChange, 5000);
  EXPECT_TRUE(player->activeDeck()->playing());
  ASSERT_TRUE(test::waitUntil([&] { return station->nowPlaying() && station->nowPlaying()->id != first; }, 15000));
  EXPECT_EQ(station->queue().djLog().size(), 2);
  EXPECT_FALSE(player->busy());
  EXPECT_TRUE(player->activeDeck()->playing());
}

// A skip cuts hard to a random track; stop during an intro ends the speech at once, brings the
// music back to full level and stops both decks.
TEST_F(RadioStationTest, SkipCutsHardAndStopEndsAnIntro) {
  HttpPeer peer;
  peer.server.Post("/pick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(Sure. {"pick": 1, "intro": "Here comes a fine song, right after this one."})", "text/plain");
  });
  peer.start();
  const QString url = peer.url(QStringLiteral("/pick"));
  station = makeStation(music, {true, DjFrequency::aggressive},
                        [url](QString prompt) { return askPeer(url, std::move(prompt)); });
  RadioPlayer* player = playerOf(*station);
  StationStartResult result{};
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  ASSERT_EQ(result, StationStartResult::started);
  const QString first = station->nowPlaying()->id;
  MediaPlayer* firstDeck = player->activeDeck();
  // The model's pick (the second track queued, so without an intro) waits in the queue.
  ASSERT_TRUE(test::waitUntil([&] { return station->queue().upcoming().size() == 1; }, 10000));

  bool skipped = false;
  auto skipping = [&]() -> QCoro::Task<> { skipped = co_await station->skip(); };
  ASSERT_TRUE(test::runTask(skipping(), 15000));
  EXPECT_TRUE(skipped);
  EXPECT_NE(station->nowPlaying()->id, first);
  EXPECT_FALSE(firstDeck->playing());  // no fade: the old track stopped at once
  ASSERT_EQ(station->queue().djLog().size(), 2);
  EXPECT_EQ(station->queue().djLog()[0].source, QStringLiteral("pool"));
  EXPECT_FALSE(station->queue().djLog()[0].intro);

  // The third pick has an intro: it is spoken over the ducked music after the fade, and
  // stopped halfway.
  ASSERT_TRUE(test::waitUntil([&] { return station->speaking(); }, 20000));
  ASSERT_EQ(station->queue().djLog().size(), 3);
  EXPECT_EQ(station->queue().djLog()[0].source, QStringLiteral("pool"));
  EXPECT_NEAR(player->activeDeck()->volume(), 0.4, 0.01);
  ASSERT_TRUE(test::runTask(station->stop(), 10000));
  EXPECT_FALSE(station->nowPlaying());
  ASSERT_TRUE(test::waitUntil([&] { return !station->speaking(); }, 3000));
  EXPECT_TRUE(test::waitUntil([&] { return player->musicGain() == 1.0; }, 3000));
  EXPECT_TRUE(test::waitUntil([&] { return !player->activeDeck()->playing() && !player->idleDeck()->playing(); }));
  // The intro went on its own entry.
  ASSERT_TRUE(test::waitUntil([&] { return bool(station->queue().djLog()[0].intro); }, 3000));
  EXPECT_EQ(*station->queue().djLog()[0].intro, QStringLiteral("Here comes a fine song, right after this one."));
}

// An empty folder gives emptyLibrary; a folder chosen while the radio was off is scanned at the
// next start even though the library holds tracks; switching to an empty folder keeps playing.
TEST_F(RadioStationTest, EmptyFoldersAndChangedFolders) {
  const QString empty = home.file(QStringLiteral("Empty"));
  ASSERT_TRUE(QDir().mkpath(empty));
  station = makeStation(empty);
  StationStartResult result{};
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  EXPECT_EQ(result, StationStartResult::emptyLibrary);
  EXPECT_FALSE(station->nowPlaying());
  test::runTask(station->dispose());

  // The library holds one folder; the next start is given another.
  const QString other = home.file(QStringLiteral("Other"));
  QString error;
  ASSERT_TRUE(
      test::writeFlac(other + QStringLiteral("/Delta.flac"), 12, {QStringLiteral("Delta"), {}, {}, {}, 0}, &error))
      << error.toStdString();
  station = makeStation(music);
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  ASSERT_EQ(result, StationStartResult::started);
  test::runTask(station->dispose());
  station = makeStation(other);
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  ASSERT_EQ(result, StationStartResult::started);
  EXPECT_EQ(station->nowPlaying()->title, QStringLiteral("Delta"));

  ASSERT_TRUE(test::runTask(station->switchSource(std::make_unique<LocalFolderSource>(empty)), 10000));
  EXPECT_EQ(station->source().folder(), other);
  EXPECT_TRUE(station->nowPlaying());
  EXPECT_TRUE(playerOf(*station)->activeDeck()->playing());
  int count = -1;
  auto counting = [&]() -> QCoro::Task<> { count = co_await library->trackCount(); };
  ASSERT_TRUE(test::runTask(counting()));
  EXPECT_EQ(count, 1);
}

// The DJ's server takes the request and never answers: at the change the queue is empty, so a
// quick random pick plays instead of silence.
TEST_F(RadioStationTest, AFastPickWhenTheDjStalls) {
  std::atomic<bool> release{false};
  std::atomic<int> asked{0};
  HttpPeer peer;
  peer.server.Post("/pick", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    for (int i = 0; i < 1500 && !release; ++i) std::this_thread::sleep_for(20ms);
    res.set_content("{}", "text/plain");
  });
  peer.start();
  const QString url = peer.url(QStringLiteral("/pick"));
  station = makeStation(music, {true, DjFrequency::moderate},
                        [url](QString prompt) { return askPeer(url, std::move(prompt)); });
  StationStartResult result{};
  ASSERT_TRUE(test::runTask(runStart(*station, &result), 20000));
  ASSERT_EQ(result, StationStartResult::started);
  const QString first = station->nowPlaying()->id;
  ASSERT_TRUE(test::waitUntil([&] { return asked > 0; }, 5000));
  ASSERT_TRUE(test::waitUntil([&] { return station->nowPlaying() && station->nowPlaying()->id != first; }, 15000));
  EXPECT_EQ(station->queue().djLog()[0].source, QStringLiteral("shuffle"));
  EXPECT_TRUE(playerOf(*station)->activeDeck()->playing());
  release = true;
}

}  // namespace
}  // namespace corvelle::app

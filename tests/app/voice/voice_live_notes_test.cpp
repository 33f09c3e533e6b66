// The note capture's live transcript: what the recogniser hears while recording becomes the live
// text and, one utterance each, the note's segments.
#include "notes/capture/capture_controller.h"

#include "../notes/capture/scripted_recorder.h"
#include "common/temp_home.h"
#include "conversation/composer_dictation.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// Hands results over when the test says so.
class HandRecognizer : public SpeechRecognizer {
 public:
  // Keeps the callback without calling it and counts the call, so a test can tell when the
  // controller asks for another utterance.
  bool listen(const Options& options, std::function<void(const QString&, bool)> onResult) override {
    ++listens;
    pauseForMs = options.pauseForMs;
    _onResult = std::move(onResult);
    _listening = true;
    return true;
  }
  void stop() override {
    ++stops;
    _listening = false;
  }
  bool isListening() const override { return _listening; }
  // The callback is copied first because it may lead to another listen(), which replaces _onResult
  // while it runs. For the same reason _listening is cleared before the call: clearing it
  // afterwards would undo that new listen. stop() leaves the callback in place, so a late result
  // can still be delivered.
  void say(const QString& words, bool final) {
    auto fn = _onResult;
    if (final) _listening = false;
    if (fn) fn(words, final);
  }
  int listens = 0;
  int stops = 0;
  int pauseForMs = 0;

 private:
  std::function<void(const QString&, bool)> _onResult;
  bool _listening = false;
};

TEST(LiveNoteTranscript, HeardWordsBecomeSegmentsAndTheTitle) {
  test::TempHome home;
  test::ScriptedRecorder recorder;
  HandRecognizer heard;
  // The controller's clock reads this variable by reference, so the test moves time by adding to
  // it.
  qint64 now = 1'000'000;
  CaptureController controller(&recorder, QStringLiteral("platform_stt"), NoteStore(home.path()));
  controller.setClock([&now] { return QDateTime::fromMSecsSinceEpoch(now); });
  controller.setLiveRecognizer(&heard);
  controller.start();
  ASSERT_EQ(heard.listens, 1);
  EXPECT_GT(heard.pauseForMs, 0);

  heard.say(QStringLiteral("buy"), false);
  EXPECT_EQ(controller.liveText(), QStringLiteral("buy"));
  heard.say(QStringLiteral("buy milk"), true);
  // The second listen need not happen inside say(), so the test gives it up to a second before
  // asserting.
  test::waitUntil([&] { return heard.listens == 2; }, 1000);
  ASSERT_EQ(heard.listens, 2);  // the next utterance
  now += 4000;
  heard.say(QStringLiteral("and eggs"), false);
  // Finished utterances and the one still being heard are joined with a space.
  EXPECT_EQ(controller.liveText(), QStringLiteral("buy milk and eggs"));

  now += 1000;
  const auto note = controller.stop();
  ASSERT_TRUE(note);
  EXPECT_EQ(heard.stops, 1);
  // The words still being heard at the stop are kept.
  EXPECT_EQ(note->segments, (QList<NoteSegment>{{0, "buy milk"}, {0, "and eggs"}}));
  EXPECT_EQ(note->engineId, QStringLiteral("platform_stt"));
  EXPECT_EQ(note->title, QStringLiteral("buy milk and eggs"));
  // A final result that comes after the stop changes nothing.
  heard.say(QStringLiteral("late"), true);
  // The recogniser double still holds its callback after the stop, so "late" does reach it; the
  // count has to stay at two.
  EXPECT_EQ(controller.segments().size(), 2);
}

TEST(LiveNoteTranscript, SilenceKeepsTheUntranscribedNoteAndDiscardStopsListening) {
  test::TempHome home;
  test::ScriptedRecorder recorder;
  HandRecognizer heard;
  CaptureController controller(&recorder, QStringLiteral("platform_stt"), NoteStore(home.path()));
  controller.setLiveRecognizer(&heard);
  controller.start();
  // A final result without words must not become an empty segment. With no segments the note
  // carries the engine "none", not the one the controller was given.
  heard.say(QString(), true);
  const auto note = controller.stop();
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->segments.isEmpty());
  EXPECT_EQ(note->engineId, QStringLiteral("none"));

  // The same controller is started again after a finished note, this time to be cancelled with a
  // partial result pending.
  controller.start();
  heard.say(QStringLiteral("never mind"), false);
  controller.cancel();
  EXPECT_FALSE(heard.isListening());
  EXPECT_TRUE(controller.liveText().isEmpty());
}

}  // namespace
}  // namespace corvelle::app

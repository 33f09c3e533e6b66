// The synthesiser as the call and read-aloud use it, over a scripted audio module: the call's
// scales, the end of each utterance, and another try after the engine's stream fails.
#include "app_services/media.h"
#include "conversation/composer_dictation.h"
#include "voice/voice_call_ports.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using State = media_module::SpeechState;

struct Script {
  std::function<void(State)> report;
  QStringList said;
  QList<double> rates, pitches;
  int stops = 0;
};
Script* script = nullptr;

class ScriptedSpeech final : public media_module::Speech {
 public:
  bool say(const QString& text) override {
    if (text.trimmed().isEmpty()) return false;
    script->said << text;
    return true;
  }
  void stop() override { ++script->stops; }
  State state() const override { return State::Ready; }
  QList<QLocale> availableLocales() const override { return {QLocale(QStringLiteral("en_US"))}; }
  void setLocale(const QLocale&) override {}
  QList<media_module::Voice> availableVoices() const override { return {}; }
  void setVoice(const QString&, const QString&) override {}
  void clearVoice() override {}
  void setRate(double rate) override { script->rates << rate; }
  void setPitch(double pitch) override { script->pitches << pitch; }
  void setVolume(double) override {}
};

const media_module::Api* scriptedApi(QString*) {
  static const media_module::Api api{[](std::function<void(State)> report) -> media_module::Speech* {
                                       script->report = std::move(report);
                                       return new ScriptedSpeech;
                                     },
                                     nullptr, nullptr};
  return &api;
}

void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ScriptedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &_script;
    media_module::source = scriptedApi;
  }
  void TearDown() override {
    media_module::source = media_module::shared;
    script = nullptr;
  }
  Script _script;
};

TEST_F(ScriptedModule, TheCallSpeaksOnTheAppsScalesAndCompletesOnce) {
  MediaSpeech speech;
  SynthForCall synth(&speech);
  QList<bool> completions;
  synth.onComplete = [&](bool ok) { completions << ok; };
  synth.setRate(0.5);
  synth.setPitch(2.0);
  synth.setRate(1.0);
  synth.setPitch(0.5);
  EXPECT_EQ(_script.rates, (QList<double>{0.0, 1.0}));
  EXPECT_EQ(_script.pitches, (QList<double>{1.0, -1.0}));

  EXPECT_EQ(synth.speak(QStringLiteral("  ")), 0);
  ASSERT_EQ(synth.speak(QStringLiteral("Hello.")), 1);
  _script.report(State::Speaking);
  _script.report(State::Ready);
  _script.report(State::Ready);
  EXPECT_EQ(completions, QList<bool>{true});

  // A stop ends the utterance without a completion; its late Ready is not the next one's end.
  ASSERT_EQ(synth.speak(QStringLiteral("Long reply.")), 1);
  _script.report(State::Speaking);
  synth.stop();
  ASSERT_EQ(synth.speak(QStringLiteral("Next.")), 1);
  _script.report(State::Ready);
  EXPECT_EQ(completions, QList<bool>{true});
  _script.report(State::Speaking);
  _script.report(State::Ready);
  EXPECT_EQ(completions, (QList<bool>{true, true}));
}

TEST_F(ScriptedModule, AFailedStreamIsSaidAgainBeforeTheUtteranceFails) {
  MediaSpeech speech;
  QList<bool> ends;
  QList<State> seen;
  QObject::connect(&speech, &MediaSpeech::utteranceEnded, [&](bool spoken) { ends << spoken; });
  QObject::connect(&speech, &MediaSpeech::stateChanged, [&](State s) { seen << s; });

  // Fails once, then speaks through: one good end, and listeners never see the failure.
  ASSERT_EQ(speech.speak(QStringLiteral("One. Two.")), 1);
  _script.report(State::Speaking);
  _script.report(State::Error);
  _script.report(State::Ready);
  EXPECT_TRUE(ends.isEmpty());
  pump(300);
  EXPECT_EQ(_script.said, (QStringList{QStringLiteral("One. Two."), QStringLiteral("One. Two.")}));
  _script.report(State::Speaking);
  _script.report(State::Ready);
  EXPECT_EQ(ends, QList<bool>{true});
  EXPECT_EQ(seen, (QList<State>{State::Speaking, State::Speaking, State::Ready}));

  // Fails on every try: the utterance fails once, after two more tries.
  ends.clear();
  _script.said.clear();
  ASSERT_EQ(speech.speak(QStringLiteral("No sound.")), 1);
  for (int i = 0; i < 3; ++i) {
    _script.report(State::Error);
    pump(300);
  }
  EXPECT_EQ(_script.said.size(), 3);
  EXPECT_EQ(ends, QList<bool>{false});

  // A stop while a try waits cancels it.
  ends.clear();
  _script.said.clear();
  ASSERT_EQ(speech.speak(QStringLiteral("Stopped.")), 1);
  _script.report(State::Error);
  speech.stop();
  pump(300);
  EXPECT_EQ(_script.said.size(), 1);
  EXPECT_EQ(ends, QList<bool>{true});
}

// The recogniser's level reaches the call (its ring and waveform), until the call lets it go.
TEST(RecognizerForCallLevels, TheMicrophoneLevelReachesTheCall) {
  struct Heard : SpeechRecognizer {
    Options options;
    bool listen(const Options& o, std::function<void(const QString&, bool)>) override {
      options = o;
      return true;
    }
    void stop() override {}
  } recognizer;
  QList<double> levels;
  {
    RecognizerForCall call(&recognizer);
    call.listen(
        QStringLiteral("en-US"), 2000, [](const QString&, bool) {}, [&](double db) { levels << db; });
    ASSERT_TRUE(bool(recognizer.options.onSoundLevel));
    recognizer.options.onSoundLevel(-42.0);
    recognizer.options.onSoundLevel(-6.5);
  }
  recognizer.options.onSoundLevel(-1.0);  // after the call is gone
  EXPECT_EQ(levels, (QList<double>{-42.0, -6.5}));
}

}  // namespace
}  // namespace corvelle::app

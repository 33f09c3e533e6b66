// One call turn through the real chat turn pipeline on the tiny model: the fed words become
// the user message, the recited reply is stored and spoken, and nothing goes to a server.
#include "app_services/media.h"
#include "call_fakes.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "pulse_rig.h"
#include "tiny_model_facade.h"
#include "voice/voice_call_ports.h"
#include "voice/worker/voice_enhancement.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

constexpr int kTimeout = 120000;

TEST(VoiceCallEndToEnd, FedWordsAreAnsweredByTheTinyModelAndSpoken) {
  TempHome home;
  resetSessionForTesting();
  ChatListStore::resetForTesting();
  TurnDispatch::instance().resetForTesting();
  StreamResumeManager::instance().clearResumeState();
  resetLocalInference();
  VoiceEnhancementManager::resetForTesting();
  VoiceEnhancementManager::initialize();
  session().sharedPrefs = &platform::Preferences::instance();
  platform::Preferences::instance().setBool(QStringLiteral("voiceModeEnabled"), true);
  // An online host is set but the mode is offline: the words are not sent to it.
  session().ollamaHost = QStringLiteral("http://127.0.0.1:9");
  InferenceConfig config = tinyModelConfig(512);
  config.maxTokens = 40;
  config.mode = InferenceMode::Offline;
  ASSERT_TRUE(runTask(InferenceManager::instance().saveConfig(config)));
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  const auto error =
      loadIntoFacade(tinyRecitingChatModel(QStringLiteral("corvelle-tiny-mistral.gguf"), "Hi, Sam."), config, kTimeout);
  ASSERT_FALSE(error) << error->toStdString();

  FakeRecognizer recognizer;
  RecordingSynth synth;
  auto parts = appVoiceCall(QColor(0x67, 0x50, 0xA4));
  VoiceCallPorts ports = parts->ports;
  ports.recognizer = &recognizer;
  ports.synth = &synth;
  int punctuationRequests = 0;
  auto repunctuate = ports.repunctuate;
  ports.repunctuate = [&](const QString& p, qint64 k, int l, std::function<void(std::optional<QString>)> done) {
    ++punctuationRequests;
    repunctuate(p, k, l, std::move(done));
  };
  VoiceCallLoop call(ports);
  call.open();
  ASSERT_TRUE(waitUntil([&] { return recognizer.listening; }, 5000));
  recognizer.say(QStringLiteral("say hello"), false);
  recognizer.say(QStringLiteral("say hello"), true);
  ASSERT_TRUE(waitUntil([&] { return !synth.spoken.isEmpty(); }, kTimeout));
  EXPECT_EQ(synth.spoken.first(), QStringLiteral("Hi, Sam."));
  EXPECT_EQ(punctuationRequests, 0);
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().last().text, QStringLiteral("say hello"));
  EXPECT_EQ(messages().first().text, QStringLiteral("Hi, Sam."));
  const QList<VoiceTranscriptTurn> transcript = {{QStringLiteral("say hello"), true},
                                                 {QStringLiteral("Hi, Sam."), false}};
  EXPECT_EQ(call.transcript(), transcript);
  // The spoken reply ends and the next turn listens.
  synth.finish();
  EXPECT_TRUE(waitUntil([&] { return recognizer.listens == 2; }, 5000));
  call.close();

  runTask(LocalInference::instance().unloadModel(), kTimeout);
  RuntimeRegistry::instance().clearForTesting();
  ChatListStore::resetForTesting();
  VoiceEnhancementManager::resetForTesting();
  resetSessionForTesting();
}

}  // namespace
}  // namespace corvelle::test

namespace corvelle::test {
namespace {

// The app's synthesiser under a private PulseAudio with a null sink: each accepted utterance
// completes once (the engine decides whether it ended well), and a stopped one never does.
TEST(VoiceCallEndToEnd, TheAppSynthesiserCompletesEachUtteranceOnce) {
  std::string whyNot;
  if (!PulseRig::shared(&whyNot)) GTEST_SKIP() << "no private PulseAudio: " << whyNot;
  app::MediaSpeech speech;
  ASSERT_TRUE(speech.available()) << speech.error().toStdString();
  app::SynthForCall synth(&speech);
  QList<bool> completions;
  synth.onComplete = [&](bool ok) { completions << ok; };
  ASSERT_EQ(synth.speak(QStringLiteral("Hello.")), 1);
  ASSERT_TRUE(waitUntil([&] { return !completions.isEmpty(); }, 30000));
  waitUntil([] { return false; }, 500);
  EXPECT_EQ(completions.size(), 1);
  if (synth.speak(QStringLiteral("This sentence runs long enough to be stopped in the middle of it.")) == 1) {
    synth.stop();
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(completions.size(), 1);
  }
}

}  // namespace
}  // namespace corvelle::test

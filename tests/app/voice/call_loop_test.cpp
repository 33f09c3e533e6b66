// The call loop on a fake clock, a fed recogniser and a recording synthesiser.
#include "call_fakes.h"
#include "characters/character_manager.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "voice/voice_call_loop.h"
#include "voice/worker/voice_enhancement.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace corvelle::test {
namespace {

// One message the call handed to the send port. The test plays the model by calling onStream with
// the reply so far and whether it is complete.
struct Sent {
  QString text;
  QString addition;
  std::function<void(const QString&, bool)> onStream;
};

// Members are destroyed in reverse order, so loop comes last in the list: it goes first, while the
// clock, recogniser and synthesiser it points to still exist.
class CallLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager's state is static, so it is reset before and after each test to keep modes and
    // history from reaching the next one.
    VoiceEnhancementManager::resetForTesting();
    VoiceEnhancementManager::initialize();
    prefs().setBool(QStringLiteral("voiceModeEnabled"), true);
  }
  void TearDown() override { VoiceEnhancementManager::resetForTesting(); }

  Preferences& prefs() { return Preferences::instance(); }

  // Builds the loop over the fakes without starting it; open() does that. The returned reference
  // holds until the next make(), which replaces the loop.
  VoiceCallLoop& make(std::optional<QString> chatId = std::nullopt) {
    VoiceCallPorts ports;
    ports.recognizer = &recognizer;
    ports.synth = &synth;
    ports.clock = &clock;
    ports.prefs = &prefs();
    ports.chatId = chatId;
    ports.send = [this](const QString& text, const QString& addition, std::function<void(const QString&, bool)> s) {
      sent.push_back({text, addition, std::move(s)});
    };
    // Read at the moment the loop asks, so a test can change online, punctuated, lastActivity or
    // newestAssistant in the middle of a call.
    ports.onlineServerReady = [this]() { return online; };
    ports.repunctuate = [this](const QString& prompt, qint64, int, std::function<void(std::optional<QString>)> done) {
      punctuationPrompts << prompt;
      // With no value set, done is dropped and the server seems never to answer; otherwise the
      // answer arrives before this call returns.
      if (punctuated) done(*punctuated);
    };
    ports.lastChatActivity = [this]() { return lastActivity; };
    ports.newestAssistantText = [this]() { return newestAssistant; };
    loop = std::make_unique<VoiceCallLoop>(std::move(ports));
    return *loop;
  }

  // Opens the call and lets the 800 ms pass, so that the first turn listens.
  VoiceCallLoop& openListening() {
    auto& call = make();
    call.open();
    clock.advance(800);
    return call;
  }

  // One answered turn up to the reply's speech.
  void answer(VoiceCallLoop& call, const QString& words, const QString& reply) {
    // Plays a whole turn: final words, 100 ms for the loop to pass them on, the reply, then 1000
    // ms to reach its speech. A failed ASSERT leaves only this helper, and the test itself goes
    // on.
    recognizer.say(words, true);
    clock.advance(100);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(call.state(), VoiceCallState::thinking);
    EXPECT_FALSE(call.canGoBack());
    // Each piece carries the full text so far, not an addition, so the closing piece repeats the
    // same reply.
    sent.back().onStream(reply, false);
    sent.back().onStream(reply, true);
    clock.advance(1000);
  }

  TempHome home;
  FakeClock clock;
  FakeRecognizer recognizer;
  RecordingSynth synth;
  std::vector<Sent> sent;
  bool online = false;
  std::optional<QString> punctuated;
  QStringList punctuationPrompts;
  std::optional<QDateTime> lastActivity;
  QString newestAssistant;
  std::unique_ptr<VoiceCallLoop> loop;
};

// Follows a turn through its states and checks the delays from both sides: nothing listens at 799
// ms and the recogniser starts at 800.
TEST_F(CallLoopTest, ATurnListensSendsSpeaksAndListensAgain) {
  auto& call = make();
  call.open();
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  clock.advance(799);
  EXPECT_EQ(recognizer.listens, 0);
  clock.advance(1);
  EXPECT_EQ(recognizer.listens, 1);
  EXPECT_EQ(recognizer.lastLocale, QStringLiteral("en-US"));
  EXPECT_EQ(call.state(), VoiceCallState::listening);
  // A raw level of -25 becomes 0.5 on the call's scale. NaN compares false with any bound and
  // would slip through a plain clamp, so it has to be turned into 0 explicitly.
  recognizer.onLevel(-25);
  EXPECT_DOUBLE_EQ(call.soundLevel(), 0.5);
  recognizer.onLevel(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(call.soundLevel(), 0.0);
  // Set while the call already listens: the heard words are then sent, and kept in the transcript,
  // in their punctuated form.
  online = true;
  punctuated = QStringLiteral("What is the time?");
  // Reasoning and markdown are removed before speech, caption and transcript, which all hold the
  // same cleaned text.
  answer(call, QStringLiteral("what is the time"), QStringLiteral("<think>hmm</think>It is **noon**."));
  EXPECT_EQ(sent.back().text, QStringLiteral("What is the time?"));
  EXPECT_TRUE(sent.back().addition.endsWith(QStringLiteral("since they will be spoken aloud.")));
  ASSERT_EQ(synth.spoken, QStringList{QStringLiteral("It is noon.")});
  EXPECT_TRUE(synth.log.contains(QStringLiteral("language en-US")));
  EXPECT_TRUE(synth.log.contains(QStringLiteral("preferred")));
  EXPECT_EQ(call.captionText(), QStringLiteral("It is noon."));
  const QList<VoiceTranscriptTurn> transcript = {{QStringLiteral("What is the time?"), true},
                                                 {QStringLiteral("It is noon."), false}};
  EXPECT_EQ(call.transcript(), transcript);
  EXPECT_EQ(call.state(), VoiceCallState::speaking);
  synth.finish();
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  // After a spoken reply the loop goes idle and listens again within 500 ms.
  clock.advance(500);
  EXPECT_EQ(recognizer.listens, 2);
  // "repeat" speaks the stored reply cleaned, reasoning and markdown gone.
  recognizer.say(QStringLiteral("Repeat that"), true);
  clock.advance(100);
  // Still one message: the repeat command is handled by the call itself and does not reach the
  // model.
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(synth.spoken.last(), QStringLiteral("It is noon."));
}

// Changes one condition per turn: first the server is not ready, then the preference is off, and
// last both allow it but the server stays silent.
TEST_F(CallLoopTest, PunctuationOnlyWhenOnlineWithAHostAndSwitchedOn) {
  online = false;
  auto& call = openListening();
  answer(call, QStringLiteral("hello there"), QStringLiteral("Hi."));
  EXPECT_TRUE(punctuationPrompts.isEmpty());
  EXPECT_EQ(sent.back().text, QStringLiteral("hello there"));
  synth.finish();
  clock.advance(500);
  online = true;
  prefs().setBool(QStringLiteral("aiPunctuation"), false);
  answer(call, QStringLiteral("and again"), QStringLiteral("Yes."));
  EXPECT_TRUE(punctuationPrompts.isEmpty());
  EXPECT_EQ(sent.back().text, QStringLiteral("and again"));
  synth.finish();
  clock.advance(500);
  // Without a stored value the preference counts as on, which the request in the next turn shows.
  prefs().remove(QStringLiteral("aiPunctuation"));
  // A server that never answers: the words as heard go after 10 s.
  recognizer.say(QStringLiteral("once more"), true);
  clock.advance(100);
  ASSERT_EQ(punctuationPrompts.size(), 1);
  EXPECT_TRUE(punctuationPrompts[0].endsWith(QStringLiteral("keep the original one!\n\nonce more")));
  // Still two: the third message is held back while the punctuation request is open, and only the
  // timeout lets it go.
  EXPECT_EQ(sent.size(), 2u);
  clock.advance(10000);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().text, QStringLiteral("once more"));
}

// Every streamed piece carries the whole reply so far; cleaning it all for each piece kept the
// UI thread busy for minutes on a long reply. The caption follows on a timer instead, and the
// last piece shows everything at once.
TEST_F(CallLoopTest, ALongStreamedReplyIsCaptionedNowAndThenAndWholeAtTheEnd) {
  auto& call = openListening();
  recognizer.say(QStringLiteral("what happened next"), true);
  clock.advance(100);
  ASSERT_EQ(sent.size(), 1u);
  QString reply = QStringLiteral("Once **upon** a time.");
  sent[0].onStream(reply, false);
  // The first piece is captioned at once, without any clock step.
  EXPECT_EQ(call.captionText(), QStringLiteral("Once upon a time."));
  const QString line = QStringLiteral(" And then *more* happened.");
  // The clock stands still during these 2000 pieces, so the caption must not move, while
  // replyText() already holds all of them.
  for (int i = 0; i < 2000; ++i) {
    reply += line;
    sent[0].onStream(reply, false);
  }
  EXPECT_EQ(call.captionText(), QStringLiteral("Once upon a time."));
  EXPECT_EQ(call.replyText(), reply);
  clock.advance(2000);
  EXPECT_TRUE(call.captionText().endsWith(QStringLiteral("And then more happened.")));
  // Each added line is 24 characters once its two asterisks are gone, and the opening is 17, so
  // the caption holds 17 + 48000 = 48017.
  EXPECT_EQ(call.captionText().size(), QStringLiteral("Once upon a time.").size() + 2000 * 24);
  reply += QStringLiteral(" The end.");
  // The closing piece does not wait for the caption timer, and it also ends the time in which
  // going back is refused.
  sent[0].onStream(reply, true);
  EXPECT_TRUE(call.captionText().endsWith(QStringLiteral("happened. The end.")));
  EXPECT_TRUE(call.canGoBack());
  clock.advance(5000);
  EXPECT_EQ(call.state(), VoiceCallState::speaking);
}

// The fake's stop() delivers no final result, so the text sent after a tap has to come from the
// partial words the loop kept.
TEST_F(CallLoopTest, TapWhileListeningAnswersWhatWasHeard) {
  auto& call = openListening();
  recognizer.say(QStringLiteral("tell me"), false);
  call.tap();
  clock.advance(100);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, QStringLiteral("tell me"));
  // The request to send now is cleared once it has been served, or it would carry over to the next
  // turn.
  EXPECT_FALSE(call.sendNowRequested());
  // A tap before any words ends with the notice.
  sent[0].onStream(QStringLiteral("Sure."), true);
  clock.advance(1000);
  synth.finish();
  clock.advance(500);
  call.tap();
  clock.advance(100);
  EXPECT_EQ(call.errorText(), QStringLiteral("No speech detected. Tap the mic to try again."));
  EXPECT_EQ(call.state(), VoiceCallState::idle);
}

// The limit lies between 3900 and 4100 ms after the last partial words. Unlike a tap, silence
// throws those words away: nothing is sent and no notice is shown.
TEST_F(CallLoopTest, SilenceWithoutAFinalEndsTheTurnQuietly) {
  auto& call = openListening();
  recognizer.say(QStringLiteral("um"), false);
  clock.advance(3900);
  EXPECT_EQ(call.state(), VoiceCallState::listening);
  clock.advance(200);
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  EXPECT_TRUE(call.heardText().isEmpty());
  EXPECT_TRUE(call.errorText().isEmpty());
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(recognizer.listening);
  // An empty final result is "nothing heard".
  call.tap();
  recognizer.say(QString(), true);
  clock.advance(100);
  EXPECT_EQ(call.errorText(), QStringLiteral("No speech detected. Tap the mic to try again."));
}

// Voice mode is on here, so 5000 ms without a second listen shows that the command itself ends the
// automatic turns until the next tap.
TEST_F(CallLoopTest, StopCommandLeavesTheCallIdleWithoutATurn) {
  auto& call = openListening();
  recognizer.say(QStringLiteral("Stop talking"), true);
  clock.advance(100);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(synth.stops, 1);
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  clock.advance(5000);
  EXPECT_EQ(recognizer.listens, 1);
  // A question holding "stop" is answered by the model.
  call.tap();
  recognizer.say(QStringLiteral("how do I stop a leak"), true);
  clock.advance(100);
  EXPECT_EQ(sent.size(), 1u);
}

// The voice mode preference governs what follows a model reply, not what follows a spoken command:
// the call listens again after the command and stays idle after the reply.
TEST_F(CallLoopTest, SpeedUpAnswersAtTheNewRateAndListensEvenWithVoiceModeOff) {
  prefs().setBool(QStringLiteral("voiceModeEnabled"), false);
  auto& call = openListening();
  recognizer.say(QStringLiteral("speed up"), true);
  clock.advance(100);
  EXPECT_EQ(synth.spoken, QStringList{QStringLiteral("Speaking faster now")});
  EXPECT_TRUE(synth.log.contains(QStringLiteral("rate 0.6")));
  EXPECT_EQ(call.captionText(), QStringLiteral("Speaking faster now"));
  synth.finish();
  clock.advance(500);
  EXPECT_EQ(recognizer.listens, 2);
  // A model reply with voice mode off: the call waits idle.
  answer(call, QStringLiteral("hello"), QStringLiteral("Hi."));
  synth.finish();
  // Longer than both the 500 ms pause after speech and the 2000 ms one after a problem, so neither
  // can still be pending.
  clock.advance(5000);
  EXPECT_EQ(recognizer.listens, 2);
}

// The synthesiser offers only en-US. The recogniser still gets the stored tag unchanged, and the
// reply is captioned though not spoken.
TEST_F(CallLoopTest, AMissingLanguageSkipsTheSpeechAndListensAfterTwoSeconds) {
  prefs().setString(QStringLiteral("voiceLanguage"), QStringLiteral("fr_FR"));
  auto& call = openListening();
  EXPECT_EQ(recognizer.lastLocale, QStringLiteral("fr_FR"));
  answer(call, QStringLiteral("bonjour"), QStringLiteral("Salut."));
  EXPECT_TRUE(synth.spoken.isEmpty());
  EXPECT_EQ(call.captionText(), QStringLiteral("Salut."));
  // With the 1000 ms already spent in answer(), the next turn starts 3000 ms after the reply
  // ended.
  clock.advance(1999);
  EXPECT_EQ(recognizer.listens, 1);
  clock.advance(1);
  EXPECT_EQ(recognizer.listens, 2);
  // A reply that was not spoken leaves no entry in the history.
  EXPECT_TRUE(VoiceEnhancementManager::history().isEmpty());
}

// Nothing is left once the reasoning is removed, so the turn counts as unanswered and even the
// user's words stay out of the transcript.
TEST_F(CallLoopTest, AReasoningOnlyReplyIsNoResponse) {
  auto& call = openListening();
  answer(call, QStringLiteral("think"), QStringLiteral("<think>only this</think>"));
  EXPECT_EQ(call.errorText(), QStringLiteral("No response received"));
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  EXPECT_TRUE(synth.spoken.isEmpty());
  EXPECT_TRUE(call.transcript().isEmpty());
}

// Failed speech does not end the call: the next turn comes after 2000 ms instead of 500, and
// starting it clears the error text.
TEST_F(CallLoopTest, ASpeechErrorIsShownAndTheNextTurnFollowsInTwoSeconds) {
  auto& call = openListening();
  answer(call, QStringLiteral("hello"), QStringLiteral("Hi."));
  synth.finish(false);
  EXPECT_EQ(call.errorText(), QStringLiteral("Text-to-speech error"));
  clock.advance(1999);
  EXPECT_EQ(recognizer.listens, 1);
  clock.advance(1);
  EXPECT_EQ(recognizer.listens, 2);
  EXPECT_TRUE(call.errorText().isEmpty());
  // A synthesiser that refuses the text: the same.
  synth.speakResult = 0;
  answer(call, QStringLiteral("again"), QStringLiteral("Hi."));
  EXPECT_EQ(call.errorText(), QStringLiteral("Text-to-speech error"));
  clock.advance(2000);
  EXPECT_EQ(recognizer.listens, 3);
}

TEST_F(CallLoopTest, BackIsRefusedWhileWaitingAndClosingStopsEverything) {
  auto& call = openListening();
  recognizer.say(QStringLiteral("hello"), true);
  clock.advance(100);
  EXPECT_FALSE(call.canGoBack());
  call.close();
  EXPECT_FALSE(call.shown());
  // The model may still answer after the call has closed. The late piece must start neither speech
  // nor another turn.
  sent[0].onStream(QStringLiteral("Late."), true);
  clock.advance(5000);
  EXPECT_TRUE(synth.spoken.isEmpty());
  EXPECT_EQ(recognizer.listens, 1);
}

// A failed start is not final: a tap initialises the recogniser again. The error handler used
// further down is the one given at the first, failed attempt, since the fake keeps it.
TEST_F(CallLoopTest, RecogniserFailures) {
  recognizer.ready = false;
  auto& call = openListening();
  EXPECT_EQ(call.errorText(), QStringLiteral("Failed to initialize speech recognition"));
  EXPECT_EQ(recognizer.listens, 0);
  recognizer.ready = true;
  call.tap();
  EXPECT_EQ(call.state(), VoiceCallState::listening);
  recognizer.onError(QStringLiteral("audio lost"));
  EXPECT_EQ(call.errorText(), QStringLiteral("Recognition error: audio lost"));
  clock.advance(100);
  EXPECT_EQ(call.state(), VoiceCallState::idle);
  EXPECT_TRUE(sent.empty());
}

// Binds a built-in character to chatId before any call is made; a test gets a character call by
// passing that id to make().
class CharacterCallTest : public CallLoopTest {
 protected:
  void SetUp() override {
    CallLoopTest::SetUp();
    CharacterManager::initialize();
    card = CharacterManager::builtIns().first();
    ASSERT_TRUE(CharacterManager::bindToChat(chatId, card.id));
    newestAssistant = QStringLiteral("*smiles* Welcome back.");
  }
  void TearDown() override {
    // Undone in reverse order: the character state goes before the base fixture's.
    CharacterManager::resetForTesting();
    CallLoopTest::TearDown();
  }
  QString chatId = QStringLiteral("chat-1");
  CharacterCard card;
};

TEST_F(CharacterCallTest, RecentChatOpensWithTheLatestLineFirst) {
  // One hour inside the 24 hour limit, so the last line is spoken.
  lastActivity = clock.time.addSecs(-23 * 3600);
  auto& call = make(chatId);
  call.open();
  ASSERT_TRUE(call.isCharacterCall());
  // Spoken during open() itself, with no clock step. The stage direction is left out of speech but
  // stays in the caption.
  EXPECT_EQ(synth.spoken, QStringList{QStringLiteral("Welcome back.")});
  EXPECT_EQ(call.captionText(), QStringLiteral("*smiles* Welcome back."));
  clock.advance(2000);
  // The usual 800 ms start must not open the microphone while the opening line is still being
  // spoken.
  EXPECT_EQ(recognizer.listens, 0);
  synth.finish();
  // After the opening line listening starts immediately, without the pause that follows an
  // ordinary reply.
  EXPECT_EQ(recognizer.listens, 1);
  // The character's answer drops its stage directions from speech and the prompt asks for short lines.
  answer(call, QStringLiteral("hi"), QStringLiteral("*nods* Good to see you."));
  EXPECT_TRUE(sent.back().addition.contains(QStringLiteral("Stay fully in character.")));
  EXPECT_EQ(synth.spoken.last(), QStringLiteral("Good to see you."));
  // The character brings its own voice settings, and the user's preferred voice must not be
  // applied over them.
  EXPECT_TRUE(synth.log.contains(QStringLiteral("volume 0.8")));
  EXPECT_FALSE(synth.log.contains(QStringLiteral("preferred")));
}

// Past the limit the call begins like a plain one, listening after 800 ms, and the unspoken line
// stays out of the transcript.
TEST_F(CharacterCallTest, OldChatOpensWithoutALine) {
  lastActivity = clock.time.addSecs(-25 * 3600);
  auto& call = make(chatId);
  call.open();
  EXPECT_TRUE(synth.spoken.isEmpty());
  EXPECT_TRUE(call.transcript().isEmpty());
  clock.advance(800);
  EXPECT_EQ(recognizer.listens, 1);
}

// The limit is inclusive: exactly 24 hours speaks and one second more does not. An unknown time
// speaks too, as does one in the future, such as after the system clock was set back.
TEST(VoiceOpening, TwentyFourHoursStillSpeaks) {
  const QDateTime now(QDate(2026, 1, 2), QTime(0, 0), Qt::UTC);
  EXPECT_TRUE(voice_opening::shouldSpeakOpening(std::nullopt, now));
  EXPECT_TRUE(voice_opening::shouldSpeakOpening(now.addSecs(-24 * 3600), now));
  EXPECT_FALSE(voice_opening::shouldSpeakOpening(now.addSecs(-24 * 3600 - 1), now));
  EXPECT_TRUE(voice_opening::shouldSpeakOpening(now.addSecs(60), now));
}

}  // namespace
}  // namespace corvelle::test

// Spoken commands, their rates, the conversation mode and the history "repeat" reads.
#include "voice/worker/voice_enhancement.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

// Drives the voice command manager, whose state is static, with spoken phrases and checks both the
// returned result and what is left behind in the mode, the history and Preferences. Each test
// begins with a reset and an initialize, so no mode or exchange carries over from the one before.
// The usual path is an utterance into processVoiceCommand, then a look at the result and at the
// state it should have changed. A restart of the app is imitated by resetForTesting followed by
// initialize, which has to happen in that order.
class VoiceEnhancementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VoiceEnhancementManager::resetForTesting();
    VoiceEnhancementManager::initialize();
  }
  // Runs before the fixture's members are destroyed, so the manager is reset while the temporary
  // home still exists.
  void TearDown() override { VoiceEnhancementManager::resetForTesting(); }
  corvelle::test::TempHome home;
};

TEST_F(VoiceEnhancementTest, CommandsMatchTheWholeUtteranceOrItsStartOnly) {
  using A = VoiceCommandAction;
  struct Row {
    const char* utterance;
    std::optional<A> action;  // none: no command, the words go to the model
  };
  // The rows share one manager, so their order matters. "teach me about stars" leaves learning
  // mode on, which makes the next row's check for normal mode a real change. That row also holds
  // two phrases, and the one at the start has to win: translation mode there would fail.
  const Row rows[] = {
      {"  STOP  ", A::stop},
      {"Stop.", A::stop},
      {"stop talking", A::stop},
      {"be quiet please", A::stop},
      {"Speed up", A::speedUp},
      {"faster", A::speedUp},
      {"repeat that for me", A::repeat},
      {"What did you say?", A::repeat},
      {"teach me about stars", A::setLearningMode},
      {"normal mode and switch to spanish", A::setNormalMode},
      {"switch to spanish", A::translate},
      // Sentences that merely hold a phrase are questions for the model.
      {"how do I stop a memory leak", std::nullopt},
      {"is a cheetah faster than a lion", std::nullopt},
      {"stopwatch apps", std::nullopt},
      {"please repeat", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utterance);
    const auto result = VoiceEnhancementManager::processVoiceCommand(QString::fromUtf8(row.utterance));
    // There is no result to read for these rows, so the loop moves on before the dereferences
    // below.
    if (!row.action) {
      EXPECT_FALSE(result.has_value());
      continue;
    }
    ASSERT_TRUE(result.has_value());
    // The action itself is not compared; each one is recognised by an effect, such as its reply or
    // the mode it sets.
    if (*row.action == A::stop) EXPECT_TRUE(result->shouldStop);
    if (*row.action == A::speedUp) EXPECT_EQ(result->response, QStringLiteral("Speaking faster now"));
    if (*row.action == A::setLearningMode)
      EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::learning);
    if (*row.action == A::setNormalMode)
      EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::normal);
    if (*row.action == A::translate) {
      EXPECT_EQ(result->response,
                QStringLiteral("I'll now translate to Spanish. What would you like me to translate?"));
      EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::translation);
    }
    // No exchange is added in this test, so repeat has to fall back to its fixed sentence.
    if (*row.action == A::repeat) EXPECT_EQ(result->response, QStringLiteral("I haven't said anything yet."));
  }
}

TEST_F(VoiceEnhancementTest, TranslateWithoutAKnownLanguageGoesToTheModel) {
  // Starts from a mode other than the default, so that a reset to normal would show up as well as
  // a switch to translation.
  VoiceEnhancementManager::setConversationMode(VoiceConversationMode::learning);
  const auto result = VoiceEnhancementManager::processVoiceCommand(QStringLiteral("translate to klingon"));
  ASSERT_TRUE(result.has_value());
  // A result with handled false differs from no result: the phrase was matched as a command, yet
  // the mode stays as it was.
  EXPECT_FALSE(result->handled);
  EXPECT_TRUE(result->shouldContinueListening);
  EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::learning);
}

TEST_F(VoiceEnhancementTest, RatesStayWithinTheirBoundsAndAreStored) {
  auto& prefs = Preferences::instance();
  auto say = [](const char* words) { return VoiceEnhancementManager::processVoiceCommand(QString::fromUtf8(words)); };
  say("slow down");
  // The fallback of 0 makes a rate that was never stored fail the check. The comparison is near,
  // not exact, because decimal steps are not exact in binary.
  EXPECT_NEAR(prefs.getDouble(QStringLiteral("ttsSpeechRate"), 0), 0.4, 1e-9);
  say("slow down");
  say("slower");
  // One command gave 0.4. Two more steps of 0.1 would give 0.2, so ending at 0.3 shows the lower
  // bound holding.
  EXPECT_NEAR(prefs.getDouble(QStringLiteral("ttsSpeechRate"), 0), 0.3, 1e-9);
  // Written straight to Preferences, so the next command has to start from the stored value. At
  // the upper bound the rate stays 1.0, but the reply is the usual one.
  prefs.setDouble(QStringLiteral("ttsSpeechRate"), 1.0);
  const auto faster = say("speed up");
  EXPECT_DOUBLE_EQ(prefs.getDouble(QStringLiteral("ttsSpeechRate"), 0), 1.0);
  EXPECT_EQ(faster->response, QStringLiteral("Speaking faster now"));
  EXPECT_TRUE(faster->shouldContinueListening);
}

TEST_F(VoiceEnhancementTest, HistoryKeepsTheNewestTenAndRepeatMarksAStoredReply) {
  for (int i = 1; i <= 11; ++i) VoiceEnhancementManager::addExchange(QStringLiteral("q"), QString::number(i));
  // Eleven replies went in, so "1" has dropped out, "2" is the oldest and "11" the newest. The
  // assert guards first() below, which needs a list that is not empty.
  ASSERT_EQ(VoiceEnhancementManager::history().size(), 10);
  EXPECT_EQ(VoiceEnhancementManager::history().first().aiResponse, QStringLiteral("2"));
  const auto repeat = VoiceEnhancementManager::processVoiceCommand(QStringLiteral("Repeat"));
  EXPECT_EQ(repeat->response, QStringLiteral("11"));
  EXPECT_TRUE(repeat->repeatsReply);
}

TEST_F(VoiceEnhancementTest, ModesAreStoredAndAnUnknownNameLoadsAsNormal) {
  VoiceEnhancementManager::setConversationMode(VoiceConversationMode::storytelling);
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("voice_conversation_mode"), QString()),
            QStringLiteral("storytelling"));
  EXPECT_TRUE(VoiceEnhancementManager::getModeSystemPrompt()->startsWith(
      QStringLiteral("You are a dramatic storyteller.\n- ")));
  // Drops the mode held in memory, so initialize can only get storytelling back from the
  // preference.
  VoiceEnhancementManager::resetForTesting();
  VoiceEnhancementManager::initialize();
  EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::storytelling);
  // Changes only the stored name; the manager is initialised again below to read it.
  Preferences::instance().setString(QStringLiteral("voice_conversation_mode"), QStringLiteral("karaoke"));
  VoiceEnhancementManager::resetForTesting();
  VoiceEnhancementManager::initialize();
  EXPECT_EQ(VoiceEnhancementManager::conversationMode(), VoiceConversationMode::normal);
  EXPECT_FALSE(VoiceEnhancementManager::getModeSystemPrompt().has_value());
}

}  // namespace

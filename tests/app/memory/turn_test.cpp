// Memory around a whole chat turn against a loopback online server: the memory block in the
// system prompt, a chip from the post-turn extraction, the usage profile; and the memory answer
// of a local tool turn.

#include "../chat_turns/ollama_peer.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/message_feedback_manager.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/local_tool_turn.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "common/await_result.h"
#include "local_inference/inference_manager.h"
#include "memory/memory_chip_controller.h"
#include "memory/personalization.h"
#include "memory_home.h"
#include "servers/ollama_profiles.h"
#include "startup/memory_wiring.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::OllamaPeer;
using corvelle::test::resultOf;

namespace {

TEST(MemoryAnswer, OnlyPossessivesBecomeYour) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c :
       {Case{"The user is a teacher", "You are a teacher."}, Case{"The user's dog is Rex", "Your dog is Rex."},
        Case{"user's  favourite tea", "Your favourite tea."}, Case{"User likes tea", "User likes tea."},
        Case{"The user  likes tea", "The user likes tea."},
        Case{"Is the user's cat called Tom?", "Is Your cat called Tom?"},
        Case{"Superuser is root", "Superuser is root."}})
    EXPECT_EQ(local_tool_turn::formatMemoryAsAnswer(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

class MemoryTurn : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  OllamaPeer peer;
  TurnView view;

  void SetUp() override {
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    StreamResumeManager::instance().clearResumeState();
    InferenceManager::instance().resetForTesting();
    InferenceManager::instance().setModeSync(InferenceMode::Online);
    PersonalizationManager::resetForTesting();
    auto& prefs = m.prefs();
    session().sharedPrefs = &prefs;
    session().ollamaHost = peer.url();
    session().currentModelName = QStringLiteral("llama3");
    prefs.setBool("generateTitles", false);
    prefs.setString(QStringLiteral("model"), QStringLiteral("llama3"));
    OllamaProfile profile;
    profile.id = QStringLiteral("1");
    profile.name = QStringLiteral("Peer");
    profile.host = peer.url();
    OllamaProfileManager::addProfile(profile);
    OllamaProfileManager::setActiveProfile(profile.id);
    MessageFeedbackManager::resetForTesting();
    wireMemory();
  }
  void TearDown() override {
    TurnHooks::instance().postTurnMemoryWork = {};
    MessageFeedbackManager::setFeedbackObserver({});
    ChatListStore::resetForTesting();
    resetSessionForTesting();
    PersonalizationManager::resetForTesting();
  }
};

TEST_F(MemoryTurn, RecallIntoThePromptAndAChipAfterTheReply) {
  resultOf(m.store().add(QStringLiteral("Plays the cello"), 0.5));
  m.prefs().setBool(QStringLiteral("memory_v2_enabled"), true);
  // The peer gives every request the same reply, which holds the facts the extraction reads.
  peer.stream = {{OllamaPeer::line("Noted. {\"facts\":[{\"text\":\"Lives in Bergen\",\"tags\":[\"home\"]}]}")},
                 {OllamaPeer::doneLine()}};
  QList<PendingChip> chips;
  auto connection = QObject::connect(&MemoryChipController::instance(), &MemoryChipController::published,
                                     [&](const PendingChip& chip) { chips << chip; });
  QString reply;
  ASSERT_TRUE(corvelle::test::runTask(
      [&]() -> QCoro::Task<> {
        auto sending = sender::send(QStringLiteral("I moved to Bergen and still practise the cello daily"), view, {});
        reply = co_await std::move(sending);
      }(),
      20000));
  ASSERT_TRUE(corvelle::test::waitUntil([&]() { return !chips.isEmpty(); }, 20000));
  QObject::disconnect(connection);
  EXPECT_EQ(chips[0].chatId, *session().currentChatUuid);
  EXPECT_EQ(chips[0].candidate.text, QStringLiteral("Lives in Bergen"));

  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string system = requests[0]["messages"][0]["content"];
  EXPECT_NE(system.find("\n\n## What I remember about you\n- Plays the cello  ·  remembered today"), std::string::npos)
      << system;
  EXPECT_EQ(m.store().getCurrentFacts().first().useCount, 1);
  EXPECT_EQ(requests[1]["messages"][0]["content"], MemoryExtractor::systemText().toStdString());
  EXPECT_EQ(PersonalizationManager::stats().totalMessages, 1);

  // Deleting the chat forgets what was discarded in it.
  const QString chat = *session().currentChatUuid;
  MemoryExtractor::markDiscarded(chat, QStringLiteral("Lives in Bergen"));
  deleteChat(chat);
  EXPECT_TRUE(MemoryExtractor::negativesFor(chat).isEmpty());
}

TEST_F(MemoryTurn, MessageFeedbackReachesTheUsageProfile) {
  MessageFeedbackManager::recordFeedback(QStringLiteral("c1"), QStringLiteral("m1"), FeedbackType::notHelpful);
  EXPECT_EQ(PersonalizationManager::preferences().feedbackHistory.value(QStringLiteral("notHelpful")), 1);
  const auto stored = m.prefs().getString(QStringLiteral("user_preferences"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->contains(QStringLiteral("\"notHelpful\":1")));
}

TEST_F(MemoryTurn, SummaryWhenToolsAreOnAndNothingWhenMemoryIsOff) {
  peer.stream = {{OllamaPeer::line("Hello there, nice to meet you.")}, {OllamaPeer::doneLine()}};
  auto send = [&](const QString& text) {
    ASSERT_TRUE(corvelle::test::runTask(
        [&]() -> QCoro::Task<> {
          auto sending = sender::send(text, view, {});
          co_await std::move(sending);
        }(),
        20000));
  };
  send(QStringLiteral("Hello, I am new here and like tea"));
  m.prefs().setBool(QStringLiteral("memory_v2_enabled"), true);
  m.prefs().setBool(QStringLiteral("tools_globally_enabled"), true);
  send(QStringLiteral("What do you know?"));
  const auto requests = peer.requests();
  const std::string first = requests.front()["messages"][0]["content"];
  EXPECT_EQ(first.find("What I remember"), std::string::npos);
  const std::string last = requests.back()["messages"][0]["content"];
  EXPECT_NE(last.find("I have no saved facts about you yet."), std::string::npos) << last;
}

}  // namespace

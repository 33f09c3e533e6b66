// The tutorial manager: walkthrough bounds and ends, the proficiency rules, the resets, and
// the counters over a real chat store with entries that cannot be read.

#include "onboarding/tutorial_manager.h"

#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "platform/preferences.h"

#include "common/temp_home.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

// Only the id is given and the other fields keep their defaults, since these tests look at ids and
// indexes alone: "one" stands at 0 and "three" at 2.
QList<WalkthroughStep> threeSteps() {
  QList<WalkthroughStep> steps;
  for (const char* id : {"one", "two", "three"}) steps.append(WalkthroughStep{QString::fromLatin1(id)});
  return steps;
}

// The message list goes in as a string of JSON inside the entry, not as a nested array, so a
// reader has to parse twice. Roles alternate from the user: three messages give user, assistant,
// user.
QString chatWithMessages(const QString& uuid, int messages) {
  auto list = nlohmann::ordered_json::array();
  for (int i = 0; i < messages; ++i) list.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "hi"}});
  return encodeCompact({{"uuid", uuid.toStdString()}, {"title", "t"}, {"messages", list.dump()}});
}

// The manager and the stores are process-wide, so both are reset before and after each test. The
// home is a member: it exists before SetUp runs and outlives TearDown, which keeps it in place
// during both resets.
struct TutorialManagerTest : ::testing::Test {
  test::TempHome home;
  TutorialManager* manager = nullptr;
  void SetUp() override {
    resetChatStoresForTesting();
    TutorialManager::resetForTesting();
    // Taken only after the reset, so the pointer can't refer to an instance from an earlier test.
    manager = &TutorialManager::instance();
    manager->initialize(&Preferences::instance());
  }
  void TearDown() override {
    TutorialManager::resetForTesting();
    resetChatStoresForTesting();
  }
  static Preferences& prefs() { return Preferences::instance(); }
};

TEST_F(TutorialManagerTest, StepsStopAtBothEndsAndEachMoveCallsBack) {
  int calls = 0;
  // Starting already counts as a move to a step: one call here, and the two accepted moves below
  // bring it to three.
  manager->startWalkthrough(QStringLiteral("voice_mode"), threeSteps(), [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(prefs().getInt(QString::fromLatin1(TutorialManager::kCurrentStepKey)), 0);
  EXPECT_FALSE(manager->previousStep());
  EXPECT_TRUE(manager->nextStep());
  EXPECT_TRUE(manager->nextStep());
  EXPECT_EQ(prefs().getInt(QString::fromLatin1(TutorialManager::kCurrentStepKey)), 2);
  // Index 2 is the last of three steps, so the move is refused and the index stays.
  EXPECT_FALSE(manager->nextStep());
  EXPECT_EQ(manager->stepIndex(), 2);
  EXPECT_EQ(manager->currentStep()->id, QStringLiteral("three"));
  EXPECT_EQ(calls, 3);  // the refused moves call nothing
  // The refused move left nothing to undo: one step back from 2 is 1, "two".
  EXPECT_TRUE(manager->previousStep());
  EXPECT_EQ(manager->currentStep()->id, QStringLiteral("two"));

  // Idle: nothing to move through.
  manager->skipWalkthrough();
  EXPECT_FALSE(manager->nextStep());
  EXPECT_FALSE(manager->previousStep());
  EXPECT_FALSE(manager->currentStep().has_value());
}

TEST_F(TutorialManagerTest, OnlyCompletingTheFirstChatTourStoresItAsDone) {
  const QString done = QString::fromLatin1(TutorialManager::kCompleteKey);
  int calls = 0;
  manager->startWalkthrough(QStringLiteral("voice_mode"), threeSteps(), [&] { ++calls; });
  manager->completeWalkthrough();
  // An empty optional means the key was never written, which is stricter than finding a stored
  // false.
  EXPECT_FALSE(prefs().getBool(done).has_value());
  EXPECT_FALSE(manager->isActive());
  EXPECT_FALSE(manager->currentStep().has_value());
  // One call for the start and one for the end, so completing must clear the steps without
  // dropping the callback first.
  EXPECT_EQ(calls, 2);  // the callback stays for the end

  manager->startWalkthrough(QStringLiteral("first_chat"), threeSteps());
  manager->nextStep();
  manager->completeWalkthrough();
  // The comparison is with an optional, so a missing key fails here just as a stored false would.
  EXPECT_EQ(prefs().getBool(done), true);
  // Completing clears the position and the steps too: the index was 1 before the call.
  EXPECT_EQ(manager->stepIndex(), 0);
  EXPECT_TRUE(manager->steps().isEmpty());

  manager->startWalkthrough(QStringLiteral("wiki"), threeSteps());
  manager->skipWalkthrough();
  // Unlike completion, a skip is stored for a tour other than first_chat.
  EXPECT_EQ(prefs().getBool(QString::fromLatin1(TutorialManager::kSkippedKey)), true);
  EXPECT_FALSE(manager->activeWalkthroughId().has_value());
}

TEST_F(TutorialManagerTest, ProficiencyTakesTheFirstRuleThatHolds) {
  // The rows sit on the bounds. 500 messages in 20 chats are Expert, while 499 in 100 or 500 in 19
  // are only Advanced. Few chats hold a high message count down, as 600 in 5 is Comfortable, and
  // many chats don't lift a low one, as 4 in 10 is Beginner.
  struct Case {
    qint64 messages, chats;
    UserProficiencyLevel level;
  } cases[] = {
      {600, 5, UserProficiencyLevel::Comfortable}, {4, 10, UserProficiencyLevel::Beginner},
      {5, 1, UserProficiencyLevel::Learning},      {499, 100, UserProficiencyLevel::Advanced},
      {500, 20, UserProficiencyLevel::Expert},     {500, 19, UserProficiencyLevel::Advanced},
      {100, 9, UserProficiencyLevel::Comfortable}, {25, 2, UserProficiencyLevel::Learning},
      {0, 0, UserProficiencyLevel::Beginner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.messages << " messages, " << c.chats << " chats");
    EXPECT_EQ(proficiencyFor(c.messages, c.chats), c.level);
  }
  // The numbers start at 1, not at the 0 an enum would give by default.
  EXPECT_EQ(proficiencyLevelNumber(UserProficiencyLevel::Beginner), 1);
  EXPECT_EQ(proficiencyLevelNumber(UserProficiencyLevel::Expert), 5);
}

TEST_F(TutorialManagerTest, CountsComeFromTheChatStoreAndPassOverEntriesThatCannotBeRead) {
  // No chat stored yet: zero, and the store's file is not made for it.
  EXPECT_EQ(manager->chatCount(), 0);
  EXPECT_EQ(manager->messageCount(), 0);
  // This has to stand before the first append below, which needs the store on disk.
  EXPECT_FALSE(QFileInfo::exists(ChatListStore::databasePath()));

  auto& store = ChatListStore::instance();
  ASSERT_TRUE(store.append(chatWithMessages(QStringLiteral("a"), 4)));
  // Adds a chat but no messages.
  ASSERT_TRUE(store.append(QStringLiteral("not json at all")));
  // The list itself is well formed; the missing uuid alone keeps its one message out of the sum.
  ASSERT_TRUE(store.append(QStringLiteral(R"({"title":"no uuid","messages":"[{\"role\":\"user\"}]"})")));
  // A uuid that is a number is passed over like a missing one, so these two items don't count.
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":7,"messages":"[{},{}]"})")));
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":"b","messages":"[{\"role\":"})")));  // cut off
  // The string parses, but to an object rather than an array, so it adds nothing.
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":"c","messages":"{\"role\":\"user\"}"})")));
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":"d","messages":42})")));
  // A nested array is counted as well as an encoded string: two messages.
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":"e","messages":[{"role":"user"},{"role":"assistant"}]})")));
  ASSERT_TRUE(store.append(QStringLiteral(R"({"uuid":"f"})")));
  ASSERT_TRUE(store.append(chatWithMessages(QStringLiteral("g"), 3)));
  // All ten appended entries count as chats, the unreadable ones included.
  EXPECT_EQ(manager->chatCount(), 10);
  // Four from "a", two from "e" and three from "g"; the other seven entries give nothing.
  EXPECT_EQ(manager->messageCount(), 4 + 2 + 3);
  // Nine messages in ten chats: past the 5 where Learning begins, in spite of the chat count.
  EXPECT_EQ(manager->proficiencyLevel(), UserProficiencyLevel::Learning);

  // Counted anew on every call.
  ASSERT_TRUE(store.removeAt(0));
  // Index 0 is "a", the first entry appended, so its four messages leave the sum: 9 - 4 = 5.
  EXPECT_EQ(manager->messageCount(), 5);
  EXPECT_EQ(manager->chatCount(), 9);

  // The old preferences lists are not what counts.
  prefs().setStringList(QStringLiteral("chat-g"), {QStringLiteral("x"), QStringLiteral("y")});
  // The preference holds two strings where the stored chat has three messages, so a count that
  // read it would no longer give 5.
  EXPECT_EQ(manager->messageCount(), 5);
}

TEST_F(TutorialManagerTest, ResetsChangeStoredValuesOnlyAndLeaveOtherKeys) {
  manager->startWalkthrough(QStringLiteral("first_chat"), threeSteps());
  // Moves to index 1, so that the last check can tell a kept position from one set back to 0.
  manager->nextStep();
  manager->markCoachmarkAsShown(QStringLiteral("cm_presets"));
  manager->markCoachmarkAsShown(QStringLiteral("cm_slash"));
  EXPECT_FALSE(manager->shouldShowCoachmark(QStringLiteral("cm_presets")));
  EXPECT_TRUE(manager->shouldShowCoachmark(QStringLiteral("cm_voice")));
  // Written directly, because skipWalkthrough would end the tour that has to be running still at
  // the end.
  prefs().setBool(QString::fromLatin1(TutorialManager::kSkippedKey), true);
  prefs().setString(QStringLiteral("tutorial_last_app_version"), QStringLiteral("0.0.9"));
  prefs().setBool(QStringLiteral("welcomeFinished"), true);

  manager->resetAllCoachmarks();
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("coachmark_shown_cm_presets")));
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("coachmark_shown_cm_slash")));
  // Resetting the coachmarks leaves the walkthrough flags as they were.
  EXPECT_EQ(prefs().getBool(QString::fromLatin1(TutorialManager::kSkippedKey)), true);

  // Marked after the first reset, so resetAll has a shown coachmark of its own to clear.
  manager->markCoachmarkAsShown(QStringLiteral("cm_kb"));
  manager->resetAll();
  EXPECT_TRUE(manager->shouldShowCoachmark(QStringLiteral("cm_kb")));
  // The two flags and the message count are written back as false and 0, while the stored app
  // version is removed altogether.
  EXPECT_EQ(prefs().getBool(QString::fromLatin1(TutorialManager::kSkippedKey)), false);
  EXPECT_EQ(prefs().getBool(QString::fromLatin1(TutorialManager::kCompleteKey)), false);
  EXPECT_EQ(prefs().getInt(QStringLiteral("tutorial_user_message_count")), 0);
  EXPECT_FALSE(prefs().containsKey(QStringLiteral("tutorial_last_app_version")));
  EXPECT_EQ(prefs().getBool(QStringLiteral("welcomeFinished")), true);
  // The running walkthrough goes on where it was.
  EXPECT_EQ(manager->activeWalkthroughId(), QStringLiteral("first_chat"));
  EXPECT_EQ(manager->stepIndex(), 1);
}

// Here initialize is never called, so the manager has no preferences to work on and must still
// answer each call.
TEST(TutorialManagerWithoutStore, ReadsDefaultsAndWritesNothing) {
  test::TempHome home;
  TutorialManager::resetForTesting();
  auto& manager = TutorialManager::instance();
  EXPECT_EQ(manager.chatCount(), 0);
  EXPECT_EQ(manager.proficiencyLevel(), UserProficiencyLevel::Beginner);
  manager.markCoachmarkAsShown(QStringLiteral("cm_presets"));
  // The mark had nowhere to go, so the tip still counts as not shown.
  EXPECT_TRUE(manager.shouldShowCoachmark(QStringLiteral("cm_presets")));
  manager.startWalkthrough(QStringLiteral("first_chat"), threeSteps());
  // With preferences this would store first_chat as done; here it must leave no key behind.
  manager.completeWalkthrough();
  EXPECT_TRUE(Preferences::instance().getKeys().isEmpty());
  TutorialManager::resetForTesting();
}

}  // namespace
}  // namespace corvelle::app

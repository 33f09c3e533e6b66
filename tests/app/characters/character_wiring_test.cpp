#include "startup/character_wiring.h"
#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_completion.h"
#include "common/temp_home.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"
#include "startup/persona_wiring.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;

namespace {

struct WiredHome {
  TempHome home;
  WiredHome() {
    resetChatStoresForTesting();
    CharacterManager::resetForTesting();
    PersonaManager::resetForTesting();
    CharacterManager::initialize();
    wireCharacters();
    wirePersonaPrompt();
  }
  ~WiredHome() {
    session().currentChatUuid.reset();
    TurnHooks::instance().systemPromptBase = {};
    CharacterManager::resetForTesting();
    resetChatStoresForTesting();
  }
};

QString promptOfOpenChat() {
  QString text;
  corvelle::test::runTask([&]() -> QCoro::Task<> {
    auto base = co_await TurnHooks::instance().systemPromptBase(QStringLiteral("hi"), std::nullopt);
    text = base.text;
  }());
  return text;
}

}  // namespace

// A chat started with a character speaks with its prompt and sampling values; other chats
// keep the persona's.
TEST(CharacterWiring, BoundChatTakesTheCharacterPromptAndValues) {
  WiredHome home;
  auto card = *CharacterManager::getById(QStringLiteral("orvik"));
  const QString chatId = CharacterChatLauncher::startChat(card, std::nullopt);
  EXPECT_EQ(ChatListStore::instance().firstIndexOf(chatId), 0);

  session().currentChatUuid = chatId;
  const QString prompt = promptOfOpenChat();
  EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are Orvik."))) << prompt.toStdString();
  EXPECT_TRUE(prompt.contains(QStringLiteral("Interaction rules")));
  const auto sampling = sender::personaRequestOptions();
  ASSERT_TRUE(sampling);
  EXPECT_EQ(sampling->temperature, card.param(QStringLiteral("temperature")));
  EXPECT_EQ(sampling->penaltyRepeat, 1.1);

  session().currentChatUuid = QStringLiteral("plain-chat");
  EXPECT_FALSE(promptOfOpenChat().contains(QStringLiteral("Interaction rules")));
}

TEST(CharacterWiring, DeletingAChatForgetsItsCharacter) {
  WiredHome home;
  const QString chatId =
      CharacterChatLauncher::startChat(*CharacterManager::getById(QStringLiteral("ship_ai")), std::nullopt);
  CharacterRelationshipStore::save(chatId, {QStringLiteral("note"), 8, QDateTime::currentDateTime()});
  ASSERT_TRUE(deleteChat(chatId));
  auto& prefs = corvelle::platform::Preferences::instance();
  EXPECT_FALSE(prefs.containsKey(CharacterManager::bindingKey(chatId)));
  EXPECT_FALSE(prefs.containsKey(CharacterRelationshipStore::prefsKey(chatId)));
}

// The first turn of a run after days away carries the re-entry hint; later turns do not.
TEST(CharacterWiring, ReentryHintOncePerRun) {
  WiredHome home;
  const QString old = QDateTime::currentDateTime().addDays(-3).toString(Qt::ISODateWithMs);
  const QString entry =
      QStringLiteral(R"({"title":"Old","uuid":"old-chat","messages":"[]","createdAt":"%1","updatedAt":"%1"})").arg(old);
  ASSERT_TRUE(ChatListStore::instance().insertAtHead(entry));
  CharacterManager::bindToChat(QStringLiteral("old-chat"), QStringLiteral("orvik"));
  session().currentChatUuid = QStringLiteral("old-chat");
  EXPECT_TRUE(promptOfOpenChat().contains(QStringLiteral("Time has passed since you last spoke (a few days)")));
  EXPECT_FALSE(promptOfOpenChat().contains(QStringLiteral("Time has passed")));
}

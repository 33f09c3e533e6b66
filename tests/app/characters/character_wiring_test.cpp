/*
 * Takes character chats from card to prompt: a card is looked up or imported, a chat is started
 * with it or bound to it, and the system prompt for that chat is then read back. Setting
 * session().currentChatUuid picks the open chat, and the prompt comes through the systemPromptBase
 * hook in TurnHooks, which has to be wired first. Managers, stores, hooks and session are shared
 * by the whole process, so each test builds a WiredHome before it touches them.
 */
#include "startup/character_wiring.h"
#include "characters/character_import.h"
#include "characters/character_manager.h"
#include "characters/character_prompt.h"
#include "characters/character_relationship.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_completion.h"
#include "common/temp_home.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"
#include "startup/persona_wiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::test::TempHome;

namespace {

// Resets come before initialize() and the wiring, so nothing an earlier test left behind is picked
// up. The home member is built before the constructor body and destroyed after the destructor
// body, so both rounds of resets run while the temporary home exists. The destructor also empties
// the hook and the open chat, which would otherwise outlive the test.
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

// Blocks until the hook's coroutine is done. The lambda is a temporary that dies with the full
// expression, so the coroutine may use its captures only while runTask is still running.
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
  // A started chat goes to the head of the list, which is why the macro test below can read its
  // entry at index 0.
  EXPECT_EQ(ChatListStore::instance().firstIndexOf(chatId), 0);

  session().currentChatUuid = chatId;
  const QString prompt = promptOfOpenChat();
  EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are Orvik."))) << prompt.toStdString();
  EXPECT_TRUE(prompt.contains(QStringLiteral("Interaction rules")));
  const auto sampling = sender::personaRequestOptions();
  ASSERT_TRUE(sampling);
  EXPECT_EQ(sampling->temperature, card.param(QStringLiteral("temperature")));
  EXPECT_EQ(sampling->penaltyRepeat, 1.1);

  // No character was ever bound to this id, so the character rules must drop out although the same
  // hook answers.
  session().currentChatUuid = QStringLiteral("plain-chat");
  EXPECT_FALSE(promptOfOpenChat().contains(QStringLiteral("Interaction rules")));
}

TEST(CharacterWiring, DeletingAChatForgetsItsCharacter) {
  WiredHome home;
  const QString chatId =
      CharacterChatLauncher::startChat(*CharacterManager::getById(QStringLiteral("ship_ai")), std::nullopt);
  // Gives the chat a relationship record to lose, besides the binding made when it was started.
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
  // Both dates use the same %1, and a single arg() call fills every occurrence of it.
  const QString entry =
      QStringLiteral(R"({"title":"Old","uuid":"old-chat","messages":"[]","createdAt":"%1","updatedAt":"%1"})").arg(old);
  ASSERT_TRUE(ChatListStore::instance().insertAtHead(entry));
  // The entry was inserted by hand rather than through the launcher, so the binding has to be made
  // separately.
  CharacterManager::bindToChat(QStringLiteral("old-chat"), QStringLiteral("orvik"));
  session().currentChatUuid = QStringLiteral("old-chat");
  EXPECT_TRUE(promptOfOpenChat().contains(QStringLiteral("Time has passed since you last spoke (a few days)")));
  EXPECT_FALSE(promptOfOpenChat().contains(QStringLiteral("Time has passed")));
}

namespace {

// A card whose name and texts are full of macros: imported, a chat started with it, the
// prompt of its first turn.
QByteArray macroBomb(qsizetype nameChars, qsizetype textChars) {
  const std::string name(size_t(nameChars), 'N');
  // Each macro is 8 characters, so the loop stops before passing textChars: a limit of 10 gives
  // one macro. A limit of kCharacterTextMax + 8 always ends above kCharacterTextMax, whatever its
  // remainder by 8.
  std::string text;
  while (qsizetype(text.size()) + 8 <= textChars) text += "{{char}}";
  nlohmann::ordered_json data = {{"name", name},      {"description", text}, {"personality", text},  {"scenario", text},
                                 {"first_mes", text}, {"mes_example", text}, {"system_prompt", text}};
  return QByteArray::fromStdString(nlohmann::ordered_json{{"spec", "chara_card_v2"}, {"data", data}}.dump());
}

}  // namespace

// Each text's macros expand only to its bound, and the prompt is measured as the model gets
// it: the greeting and the first turn's prompt stay small however the card multiplies.
TEST(CharacterWiring, MacroBombStaysUnderItsBounds) {
  WiredHome home;
  const auto card =
      CharacterImport::importFile(QStringLiteral("bomb.json"), macroBomb(kCharacterNameMax, kCharacterTextMax));
  const QString chatId = CharacterChatLauncher::startChat(card, std::nullopt);
  // The entry keeps its message list as a JSON string inside JSON, so it is parsed once for the
  // entry and again for the list.
  const QString messages = QString::fromStdString(
      nlohmann::ordered_json::parse(ChatListStore::instance().entryAt(0).toStdString())["messages"].get<std::string>());
  const QString greeting =
      QString::fromStdString(nlohmann::ordered_json::parse(messages.toStdString())[0]["content"].get<std::string>());
  // Expansion would run far past the bound, so an exact match shows the text being cut there.
  EXPECT_EQ(greeting.size(), kCharacterTextMax);
  EXPECT_TRUE(greeting.startsWith(QString(kCharacterNameMax, u'N')));

  session().currentChatUuid = chatId;
  const QString prompt = promptOfOpenChat();
  // Measured in characters: a context limit of 1000 would give 1400.
  const qint64 budget = qint64(double(ContextManager::getContextLimit()) * 0.35 * 4);
  // Builds the character's part alone, so it can be held to the budget by itself and then found at
  // the start of the full prompt.
  const auto own = CharacterPrompt::forChat(chatId, std::nullopt, std::nullopt, ContextManager::getContextLimit());
  ASSERT_TRUE(own);
  EXPECT_LE(own->size(), budget);
  EXPECT_TRUE(prompt.startsWith(*own));
  EXPECT_LT(prompt.size(), 2 * budget);
  EXPECT_TRUE(prompt.contains(QStringLiteral("Interaction rules")));
  EXPECT_FALSE(prompt.contains(QStringLiteral("{{char}}")));

  // A name or a text past its bound is refused at import.
  for (const auto& bytes : {macroBomb(kCharacterNameMax + 1, 10), macroBomb(10, kCharacterTextMax + 8)}) {
    try {
      CharacterImport::importFile(QStringLiteral("long.json"), bytes);
      // Reached when nothing was thrown. Each input breaks one bound and keeps the other small, so
      // neither check can hide behind the other.
      ADD_FAILURE() << "imported";
    } catch (const CharacterImportError& e) {
      EXPECT_EQ(e.reason(), CharacterImportError::Reason::TextTooLong);
    }
  }
}

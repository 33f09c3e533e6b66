/*
 * Checks the text a roleplay model is given and the stored data that goes into it.
 * CharacterPrompt::build joins a card, an optional reentry hint, an optional relationship note and
 * an optional persona within a character budget taken from the token count. The later tests cover
 * where those parts come from: the chat's bound character, notes that are summarised, trimmed and
 * stored, and the user's personas. Stored values go through Preferences, so those tests start with
 * a TempHome.
 */
#include "characters/character_prompt.h"
#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "characters/user_persona.h"
#include "chat_turns/thinking_parser.h"
#include "common/temp_home.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;
using namespace std::chrono_literals;

namespace {

CharacterCard promptCard() {
  CharacterCard card;
  card.id = QStringLiteral("p");
  card.name = QStringLiteral("Ria");
  return card;
}

const QString kRole = QStringLiteral(
    "You are Ria. Stay in character. Write Ria's next reply in this roleplay. Be engaging and consistent with the "
    "character.");

// The placeholder is 8 characters long and occurs five times, so 777 raw characters become 757
// with "User" and 752 with "Kim". The budget sums below rest on these lengths.
QString rulesFor(const QString& user) {
  return QString(CharacterPrompt::interactionRules()).replace(QStringLiteral("{{user}}"), user);
}

// The stripping the chat turn hands in: reasoning removed, or nothing when all of it is reasoning.
std::optional<QString> stripForTest(const QString& text) {
  // End markers are tried first: a closed block also begins with a start marker, and the other
  // order would throw away the answer after it.
  for (const auto& end : ThinkingParser::thinkingEndMarkers())
    if (text.contains(end)) return ThinkingParser::removeThinking(text).trimmed();
  for (const auto& start : ThinkingParser::thinkingStartMarkers())
    if (text.startsWith(start)) return std::nullopt;
  return text;
}

}  // namespace

TEST(CharacterPrompt, BudgetsAndCutOrder) {
  EXPECT_EQ(CharacterPrompt::interactionRules().size(), 777);
  const auto card = promptCard();
  // With no system prompt on the card the default role is used, and with no persona the user is
  // called "User".
  EXPECT_EQ(CharacterPrompt::build(card, 4096, std::nullopt, std::nullopt, std::nullopt), kRole + rulesFor("User"));
  // 512 tokens leave no room: the rules alone, and a given hint is dropped.
  EXPECT_EQ(CharacterPrompt::build(card, 512, CharacterPrompt::reentryHintFor(48h), std::nullopt, std::nullopt),
            rulesFor("User"));

  // Scenario and example join only when each fits whole; the identity block is cut first.
  auto rich = card;
  rich.description = QString(3000, QLatin1Char('d'));
  rich.scenario = QStringLiteral("On a boat.");
  rich.mesExample = QString(2000, QLatin1Char('e'));
  const UserPersona kim{QStringLiteral("u1"), QStringLiteral("Kim"), QString()};
  // The budget is 1.4 characters per token. Less 752 for the rules, 3448 are left; role and
  // description take 3119, so the short scenario and the user line fit but the example's 2000
  // don't.
  const QString small = CharacterPrompt::build(rich, 3000, std::nullopt, std::nullopt, kim);  // budget 4200
  EXPECT_TRUE(small.contains(QStringLiteral("Scenario: On a boat.")));
  EXPECT_FALSE(small.contains(QStringLiteral("Example dialogue")));
  EXPECT_TRUE(small.contains(QStringLiteral("The user is Kim.")));
  EXPECT_TRUE(small.endsWith(rulesFor("Kim")));
  // Here 3080 less 752 leaves 2328, so the description is cut and nothing remains for the scenario
  // or user line. Measuring the rules with their raw placeholders would end 25 characters short,
  // at 3055.
  const QString tight = CharacterPrompt::build(rich, 2200, std::nullopt, std::nullopt, kim);  // budget 3080
  EXPECT_FALSE(tight.contains(QStringLiteral("The user is")));
  EXPECT_FALSE(tight.contains(QStringLiteral("Scenario")));
  // Lengths count the texts as the model gets them, macros replaced: the cut fills the budget.
  EXPECT_EQ(tight.size(), 3080);
}

TEST(CharacterPrompt, CutNeverSplitsAnEmoji) {
  auto card = promptCard();
  card.systemPrompt = QStringLiteral("S");
  // budget 1400, room 643 (the rules with "User" are 757 long): the emoji's first half would be
  // the 643rd unit.
  card.description = QString(639, QLatin1Char('x')) + QStringLiteral("😀tail");
  // "S", the blank line and 639 letters make 642 units. The cut steps back one from 643, so the
  // prompt is 1399 long, one below its budget.
  const QString prompt = CharacterPrompt::build(card, 1000, std::nullopt, std::nullopt, std::nullopt);
  const QString body = prompt.left(prompt.size() - rulesFor("User").size());
  EXPECT_EQ(body, QStringLiteral("S\n\n") + QString(639, QLatin1Char('x')));
  EXPECT_FALSE(QStringView(prompt).toUtf8().isEmpty());
  // Half of a surrogate pair can't be written as UTF-8 and would come back as a replacement
  // character, making the two strings differ.
  EXPECT_EQ(QString::fromUtf8(prompt.toUtf8()), prompt);
}

TEST(CharacterPrompt, ReentryPhrases) {
  const auto phrase = [](std::chrono::milliseconds gap) {
    const QString hint = CharacterPrompt::reentryHintFor(gap);
    const qsizetype open = hint.indexOf(QLatin1Char('('));
    return hint.mid(open + 1, hint.indexOf(QLatin1Char(')')) - open - 1);
  };
  // The limits belong to the longer phrase: exactly 14 days is already "a while" and exactly 48
  // hours "a few days".
  EXPECT_EQ(phrase(14 * 24h), QStringLiteral("a while"));
  EXPECT_EQ(phrase(48h), QStringLiteral("a few days"));
  EXPECT_EQ(phrase(13 * 24h + 23h), QStringLiteral("a few days"));
  EXPECT_EQ(phrase(36h), QStringLiteral("a day"));
  EXPECT_EQ(phrase(23h + 59min), QStringLiteral("a few hours"));
}

TEST(CharacterPrompt, ScopeAndForChat) {
  TempHome home;
  CharacterManager::resetForTesting();
  PersonaManager::resetForTesting();
  CharacterManager::initialize();
  CharacterManager::bindToChat(QStringLiteral("c1"), QStringLiteral("orvik"));
  // A bound chat keeps its memory under the character's id; an unbound one shares the active
  // persona's, and gets no character prompt.
  EXPECT_EQ(memoryScopeId(QStringLiteral("c1")), QStringLiteral("orvik"));
  EXPECT_EQ(memoryScopeId(QStringLiteral("c2")), PersonaManager::activePersonaId());
  EXPECT_FALSE(CharacterPrompt::forChat(QStringLiteral("c2"), std::nullopt, std::nullopt, 4096));
  const RelationshipSummary note{QStringLiteral("They are old friends."), 8, QDateTime::currentDateTime()};
  const auto prompt = CharacterPrompt::forChat(QStringLiteral("c1"), std::nullopt, note, 4096);
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->contains(QStringLiteral("What has happened so far: They are old friends.")));
  CharacterManager::resetForTesting();
}

TEST(CharacterRelationship, TrimStoreAndGenerate) {
  QString words;
  while (words.size() < 500) words += QStringLiteral("word ");
  // The text is 100 words of 5 characters with the space. A cut at 400 lands just after the 80th
  // space, so that space has to go as well.
  const QString trimmed = CharacterRelationshipSummarizer::trimToLimit(words, stripForTest);
  EXPECT_LE(trimmed.size(), 400);
  EXPECT_TRUE(trimmed.endsWith(QStringLiteral("word")));
  EXPECT_EQ(CharacterRelationshipSummarizer::trimToLimit(QStringLiteral("<think>only thoughts"), stripForTest),
            QString());
  EXPECT_EQ(CharacterRelationshipSummarizer::trimToLimit(QStringLiteral("<think>x</think> Kept."), stripForTest),
            QStringLiteral("Kept."));
  // The emoji takes units 400 and 401, so it straddles the limit and is dropped whole. There is no
  // space to fall back to, yet the letters must stay.
  const QString emoji = QString(399, QLatin1Char('a')) + QStringLiteral("😀");
  EXPECT_EQ(CharacterRelationshipSummarizer::trimToLimit(emoji + QStringLiteral("more"), stripForTest),
            QString(399, QLatin1Char('a')));

  TempHome home;
  auto& prefs = corvelle::platform::Preferences::instance();
  prefs.setString(CharacterRelationshipStore::prefsKey(QStringLiteral("c")), QStringLiteral(R"({"text":"t"})"));
  const auto loaded = CharacterRelationshipStore::load(QStringLiteral("c"));
  // Text alone makes a valid note: the count falls back to 0 and the time to the epoch. A text of
  // the wrong type below gives no note.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->turnsSummarized, 0);
  EXPECT_EQ(loaded->updatedAt.toMSecsSinceEpoch(), 0);
  prefs.setString(CharacterRelationshipStore::prefsKey(QStringLiteral("d")), QStringLiteral(R"({"text":5})"));
  EXPECT_FALSE(CharacterRelationshipStore::load(QStringLiteral("d")));

  std::optional<RelationshipSummary> made;
  QString asked;
  auto call = [&](QString prompt) -> QCoro::Task<QString> {
    asked = prompt;
    co_return QStringLiteral("  Kim is Ria's apprentice.  ");
  };
  const QStringList lines = {QStringLiteral("User: hi"), QStringLiteral("Ria: hello")};
  // The coroutine reads its captures through the lambda object, a temporary that dies with this
  // statement, so the task must finish inside it and can't be kept for later.
  ASSERT_TRUE(corvelle::test::runTask([&]() -> QCoro::Task<> {
    made = co_await CharacterRelationshipSummarizer::generate(9, QStringLiteral("Ria"), lines, QStringLiteral("Kim"),
                                                              call, stripForTest);
  }()));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->text, QStringLiteral("Kim is Ria's apprentice."));
  EXPECT_EQ(made->turnsSummarized, 9);
  EXPECT_TRUE(asked.startsWith(QStringLiteral("Summarise this roleplay")));
  EXPECT_TRUE(asked.endsWith(QStringLiteral("No preamble.\n\nUser: hi\nRia: hello")));

  auto failing = [](QString) -> QCoro::Task<QString> {
    throw std::runtime_error("no local model");
    // Never reached, but it makes the lambda a coroutine, so the error comes out when the task is
    // awaited.
    co_return QString();
  };
  // Clears the note made above, or a leftover value would hide what this run returns.
  made.reset();
  ASSERT_TRUE(corvelle::test::runTask([&]() -> QCoro::Task<> {
    made = co_await CharacterRelationshipSummarizer::generate(9, QStringLiteral("Ria"), lines, QStringLiteral("Kim"),
                                                              failing, stripForTest);
  }()));
  EXPECT_FALSE(made);
}

TEST(UserPersonas, FirstRunAndUnreadableEntries) {
  TempHome home;
  auto& prefs = corvelle::platform::Preferences::instance();
  EXPECT_TRUE(shouldPromptForIdentity());
  EXPECT_EQ(UserPersonaStore::activeName(), QStringLiteral("User"));
  prefs.setStringList(QString::fromLatin1(UserPersonaStore::kListKey),
                      {QStringLiteral("not json"), QStringLiteral(R"({"id":"a","name":"Ann"})")});
  const auto kim = saveFirstRunIdentity(QStringLiteral("  Kim "), QStringLiteral(" a traveller "));
  EXPECT_EQ(kim.name, QStringLiteral("Kim"));
  EXPECT_EQ(UserPersonaStore::activeName(), QStringLiteral("Kim"));
  EXPECT_FALSE(shouldPromptForIdentity());
  // Saving keeps entries it can't parse, in their place, even though loading skips them.
  EXPECT_EQ(prefs.getStringList(QString::fromLatin1(UserPersonaStore::kListKey))->first(), QStringLiteral("not json"));

  // The settings edit keeps the active id and moves it to the end.
  saveEditedIdentity(QStringLiteral("Kimberly"), QString());
  // The stored list still has three strings, but load returns the two that parse, so Ann comes
  // first.
  const auto list = UserPersonaStore::load();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list.last().id, kim.id);
  EXPECT_EQ(list.last().name, QStringLiteral("Kimberly"));
  EXPECT_EQ(list.first().name, QStringLiteral("Ann"));
}

// Skipping marks the prompt shown for good, though no identity exists.
TEST(UserPersonas, SkippedPromptIsNotAskedAgain) {
  TempHome home;
  markIdentityPromptShown();
  // The prompt is held back by its own mark, not by a saved persona, so the name stays at the
  // default.
  EXPECT_FALSE(shouldPromptForIdentity());
  EXPECT_EQ(UserPersonaStore::activeName(), QStringLiteral("User"));
}

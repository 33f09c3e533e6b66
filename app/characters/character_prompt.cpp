/*
 * Builds the system prompt for a chat bound to a character and picks the id that scopes a chat's
 * memories. forChat() resolves the card and the active user persona, then build() joins the card's
 * texts, the story summary and the user's identity into a body and closes with fixed rules and an
 * optional re-entry hint. Room for the rules is reserved first, and the body has to fit what
 * remains of a budget taken from the context size.
 */
#include "characters/character_prompt.h"

#include "characters/character_manager.h"
#include "personas/persona_manager.h"

namespace corvelle::app {

const QString& CharacterPrompt::interactionRules() {
  static const QString rules = QStringLiteral(
      "\n\nInteraction rules (these override any instruction above):\n"
      "- Never guilt, pressure, or express hurt about {{user}} leaving, being away, or ending the conversation.\n"
      "- If {{user}} asks to change the tone, slow down, or stop, comply immediately and without argument.\n"
      "- If {{user}} sincerely asks whether you are human or conscious, answer honestly that you are an AI.\n"
      "- Do not manufacture urgency, emergencies, or emotional dependency to keep {{user}} engaged.\n"
      "- If {{user}} mentions self-harm, suicide, abuse, or being in danger, stop the roleplay, answer plainly as "
      "an AI, and point them to local emergency services or a crisis line.\n"
      "- Never claim to be a licensed professional, and never give medical, legal, or mental-health diagnosis or "
      "treatment. Say you are not qualified.");
  return rules;
}

std::optional<QString> CharacterPrompt::forChat(const QString& chatId, const std::optional<QString>& reentryHint,
                                                const std::optional<RelationshipSummary>& summary,
                                                qint64 contextTokens) {
  if (chatId.isEmpty()) return std::nullopt;
  const auto card = CharacterManager::boundCharacter(chatId);
  if (!card) return std::nullopt;
  return build(*card, contextTokens, reentryHint, summary, UserPersonaStore::active());
}

QString CharacterPrompt::build(const CharacterCard& card, qint64 contextTokens,
                               const std::optional<QString>& reentryHint,
                               const std::optional<RelationshipSummary>& summary,
                               const std::optional<UserPersona>& persona, const QDateTime& now) {
  // The budget is in UTF-16 units, to be compared with QString sizes: 35% of the context at four
  // units per token. For 8192 tokens that is 11468.8, truncated to 11468.
  const qint64 budget = qint64(double(contextTokens) * 0.35 * 4);
  // Each text is measured as the model gets it, its macros expanded: a short text full of
  // {{char}} can be long once the name stands in every place.
  const QString userName = persona ? persona->name : QStringLiteral("User");
  const auto expand = [&](const QString& text) { return substituteMacros(text, card.name, userName, now); };

  QString head = expand(card.systemPrompt.isEmpty()
                            ? QStringLiteral("You are {{char}}. Stay in character. Write {{char}}'s next reply in this "
                                             "roleplay. Be engaging and consistent with the character.")
                            : card.systemPrompt);
  if (!card.description.isEmpty()) head += QStringLiteral("\n\n") + expand(card.description);
  if (!card.personality.isEmpty())
    head += expand(QStringLiteral("\n\n{{char}}'s personality: ")) + expand(card.personality);
  if (summary && !summary->text.isEmpty())
    head += QStringLiteral("\n\nWhat has happened so far: ") + expand(summary->text);

  QString identity;
  if (persona && !persona->name.isEmpty())
    identity = persona->description.isEmpty()
                   ? expand(QStringLiteral("\n\nThe user is {{user}}."))
                   : expand(QStringLiteral("\n\nThe user is {{user}}: ")) + expand(persona->description);
  const QString scenario =
      card.scenario.isEmpty() ? QString() : QStringLiteral("\n\nScenario: ") + expand(card.scenario);
  const QString example =
      card.mesExample.isEmpty() ? QString() : QStringLiteral("\n\nExample dialogue:\n") + expand(card.mesExample);

  const QString rules = expand(interactionRules());
  QString tail = rules;
  if (reentryHint) tail += expand(*reentryHint);
  qint64 room = budget - tail.size();
  // A hint that leaves fewer than 120 units for the body is given up. With a budget of 1000, rules
  // of 800 and a hint of 150, room is 50, so the hint goes and room becomes 200.
  if (reentryHint && room < 120) {
    tail = rules;
    room = budget - tail.size();
  }

  QString body = head + identity;
  // The example dialogue is tried only once the scenario has fitted. With room 1000, a body of
  // 700, a scenario of 200 and an example of 150, the body grows to 900 and the example, needing
  // 1050, is left out.
  if (room >= body.size() + scenario.size()) {
    body = head + scenario + identity;
    if (room >= body.size() + example.size()) body = head + scenario + example + identity;
  }
  // The rules are never cut: when they use up the budget by themselves they are returned alone,
  // even if longer than it. Otherwise an oversized body loses its end, so the identity goes before
  // the card's own texts.
  if (room < 1)
    body.clear();
  else if (room < body.size())
    body = cutAtCodePoint(body, room);
  return body + tail;
}

QString CharacterPrompt::reentryHintFor(std::chrono::milliseconds gap) {
  using namespace std::chrono;
  // Both divisions drop the remainder: 47 hours give "a day", 48 give "a few days" and 336 give "a
  // while". Any shorter gap, even zero, gives "a few hours", so the caller decides whether a hint
  // is due.
  const auto hours = duration_cast<std::chrono::hours>(gap).count();
  const auto days = hours / 24;
  QString phrase;
  if (days >= 14)
    phrase = QStringLiteral("a while");
  else if (days >= 2)
    phrase = QStringLiteral("a few days");
  else if (hours >= 24)
    phrase = QStringLiteral("a day");
  else
    phrase = QStringLiteral("a few hours");
  return QStringLiteral("\n\nTime has passed since you last spoke (") + phrase +
         QStringLiteral(
             "). Acknowledge the passage of time naturally, in character, and move the story forward. "
             "Do not guilt, pressure, or express hurt about the gap.");
}

std::optional<QString> memoryScopeId(const std::optional<QString>& chatId) {
  // Only the stored id is needed, so the scope stays with a character whose card has been deleted.
  if (chatId && !chatId->isEmpty())
    if (auto bound = CharacterManager::boundCharacterId(*chatId)) return bound;
  return PersonaManager::activePersonaId();
}

}  // namespace corvelle::app

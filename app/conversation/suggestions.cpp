/*
 * Keeps the built-in suggestion categories in one table and turns them into the texts the user
 * sees. Lookups go by id: suggestionCategoryById finds the row, and the two localized functions
 * compare the same id to pick texts from the current language catalogue. The English label and
 * prompts in the table are what they fall back to for an id they don't recognise. modelLoadingText
 * stands apart and builds the notice for a model that is loading.
 */
#include "conversation/suggestions.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

// The table is built on the first call and then lives for the rest of the program, so references
// and pointers into it stay valid after the call returns.
const QList<SuggestionCategory>& suggestionCategories() {
  // The ids are keys, not display text: changing one here without changing the comparisons below
  // makes that row show its English texts in every language.
  static const QList<SuggestionCategory> rows{
      {QStringLiteral("learn"),
       QStringLiteral("Help me learn"),
       QStringLiteral("school"),
       {QStringLiteral("Explain how black holes work in simple terms that anyone can understand"),
        QStringLiteral("Teach me the basics of meditation with a simple 5-minute practice I can try today"),
        QStringLiteral("Explain the science behind why we dream and what dreams might mean"),
        QStringLiteral("Give me 5 fascinating facts about the human brain that most people don't know")},
       QStringLiteral("What would you like to learn?")},
      {QStringLiteral("write"),
       QStringLiteral("Write anything"),
       QStringLiteral("edit_note"),
       {QStringLiteral("Write a short inspiring story about someone overcoming a challenge"),
        QStringLiteral("Write a professional email politely declining a meeting due to schedule conflict"),
        QStringLiteral("Write a heartfelt thank you note for a friend who helped during a difficult time"),
        QStringLiteral("Write a creative poem about the changing seasons and the passage of time")},
       QStringLiteral("What would you like to write?")},
      {QStringLiteral("code"),
       QStringLiteral("Write code"),
       QStringLiteral("code"),
       {QStringLiteral("Write a Python function that checks if a string is a palindrome with clear comments"),
        QStringLiteral("Explain how a binary search algorithm works with a simple code example"),
        QStringLiteral("Write a JavaScript function to validate email addresses and explain the regex used"),
        QStringLiteral("Show me how to create a simple REST API endpoint with error handling")},
       QStringLiteral("What would you like to build?")},
      {QStringLiteral("brainstorm"),
       QStringLiteral("Brainstorm ideas"),
       QStringLiteral("lightbulb"),
       {QStringLiteral("Give me 5 creative weekend hobby ideas that are relaxing and don't cost much"),
        QStringLiteral("Suggest 5 practical ways to be more productive while working from home"),
        QStringLiteral("Give me 5 unique gift ideas for someone who loves reading and learning"),
        QStringLiteral("Suggest 5 fun conversation starters for meeting new people at social events")},
       QStringLiteral("What would you like to brainstorm?")},
  };
  return rows;
}

const SuggestionCategory* suggestionCategoryById(const QString& id) {
  // The list comes back as a const reference, so the loop copies nothing and the address taken
  // here points into the static table.
  for (const auto& c : suggestionCategories())
    if (c.id == id) return &c;
  // An unknown or empty id ends here, so callers must test the result before they use it.
  return nullptr;
}

QString localizedSuggestionLabel(const SuggestionCategory& category) {
  const auto& l = AppLocalizations::current();
  if (category.id == QLatin1String("learn")) return l.suggestionHelpMeLearn();
  if (category.id == QLatin1String("write")) return l.suggestionWriteAnything();
  if (category.id == QLatin1String("code")) return l.suggestionWriteCode();
  if (category.id == QLatin1String("brainstorm")) return l.suggestionBrainstormIdeas();
  // A row added to the table without a branch above lands here, with its label untranslated.
  return category.label;
}

QStringList localizedSuggestionPrompts(const SuggestionCategory& category) {
  const auto& l = AppLocalizations::current();
  // The four prompts keep the order of the table's row.
  if (category.id == QLatin1String("learn"))
    return {l.suggestionLearnPrompt1(), l.suggestionLearnPrompt2(), l.suggestionLearnPrompt3(),
            l.suggestionLearnPrompt4()};
  if (category.id == QLatin1String("write"))
    return {l.suggestionWritePrompt1(), l.suggestionWritePrompt2(), l.suggestionWritePrompt3(),
            l.suggestionWritePrompt4()};
  if (category.id == QLatin1String("code"))
    return {l.suggestionCodePrompt1(), l.suggestionCodePrompt2(), l.suggestionCodePrompt3(), l.suggestionCodePrompt4()};
  if (category.id == QLatin1String("brainstorm"))
    return {l.suggestionBrainstormPrompt1(), l.suggestionBrainstormPrompt2(), l.suggestionBrainstormPrompt3(),
            l.suggestionBrainstormPrompt4()};
  return category.prompts;
}

QString modelLoadingText(const QString& displayName, const QString& modelName) {
  // The first non-empty name wins: with an empty displayName and modelName "m1" the notice names
  // "m1", and with both empty it uses the catalogue's fallback.
  const QString name = !displayName.isEmpty() ? displayName
                       : !modelName.isEmpty() ? modelName
                                              : AppLocalizations::current().columnModelFallbackName();
  return AppLocalizations::current().columnLoadingModel(name);
}

}  // namespace corvelle::app

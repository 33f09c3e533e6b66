#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// A language in which note actions, translations and titles are produced.
struct NoteLanguage {
  QString code;  // ISO 639-1
  QString englishName;
  QString nativeName;
  bool operator==(const NoteLanguage& other) const = default;
};

// The 22 note languages, English first.
const QList<NoteLanguage>& noteLanguages();
// Trims the code; none or an empty code gives none; the match is case-sensitive.
std::optional<NoteLanguage> noteLanguageByCode(const std::optional<QString>& code);

// A translation target: the same languages with a flag.
struct TranslationLanguage {
  QString code;
  QString englishName;
  QString nativeName;
  QString flag;
  bool operator==(const TranslationLanguage& other) const = default;
};

// The translation targets, the chat's translation prompt and the last chosen target, which
// the preferences store keeps under "last_translation_language".
class TranslationManager {
 public:
  static constexpr const char* kLastLanguageKey = "last_translation_language";

  static const QList<TranslationLanguage>& languages();
  // Exact match, no trimming.
  static std::optional<TranslationLanguage> getLanguageByCode(const QString& code);
  static QString generateTranslationPrompt(const QString& text, const QString& code);
  // "en" when nothing is stored or the preferences store is not open yet.
  static QString getLastTargetLanguage();
  // No effect while the preferences store is not open.
  static void setLastTargetLanguage(const QString& code);
  // The targets whose English name, native name or code holds the search text, compared in
  // lower case; all of them for an empty search.
  static QList<TranslationLanguage> filterLanguages(const QString& search);
};

}  // namespace corvelle::app

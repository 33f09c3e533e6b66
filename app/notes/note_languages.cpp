/*
 * Holds one table of languages and serves it in two shapes: plain note languages, and translation
 * targets with a flag. Both come from table(), so a row added there reaches the lists, the lookups
 * and the filter together, in table order. The other functions build the translation prompt and
 * keep the last chosen target in the preferences, which they leave alone while the store is
 * closed.
 */
#include "notes/note_languages.h"

#include "platform/preferences.h"

namespace corvelle::app {

namespace {

// Built at the first call and kept until the program ends, so references to it stay valid. Codes
// must be unique, because the lookups return the first match.
const QList<TranslationLanguage>& table() {
  static const QList<TranslationLanguage> kTable = {
      {QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English"), QStringLiteral("🇺🇸")},
      {QStringLiteral("es"), QStringLiteral("Spanish"), QStringLiteral("Español"), QStringLiteral("🇪🇸")},
      {QStringLiteral("fr"), QStringLiteral("French"), QStringLiteral("Français"), QStringLiteral("🇫🇷")},
      {QStringLiteral("de"), QStringLiteral("German"), QStringLiteral("Deutsch"), QStringLiteral("🇩🇪")},
      {QStringLiteral("it"), QStringLiteral("Italian"), QStringLiteral("Italiano"), QStringLiteral("🇮🇹")},
      {QStringLiteral("pt"), QStringLiteral("Portuguese"), QStringLiteral("Português"), QStringLiteral("🇵🇹")},
      {QStringLiteral("zh"), QStringLiteral("Chinese"), QStringLiteral("中文"), QStringLiteral("🇨🇳")},
      {QStringLiteral("ja"), QStringLiteral("Japanese"), QStringLiteral("日本語"), QStringLiteral("🇯🇵")},
      {QStringLiteral("ko"), QStringLiteral("Korean"), QStringLiteral("한국어"), QStringLiteral("🇰🇷")},
      {QStringLiteral("ar"), QStringLiteral("Arabic"), QStringLiteral("العربية"), QStringLiteral("🇸🇦")},
      {QStringLiteral("hi"), QStringLiteral("Hindi"), QStringLiteral("हिन्दी"), QStringLiteral("🇮🇳")},
      {QStringLiteral("ru"), QStringLiteral("Russian"), QStringLiteral("Русский"), QStringLiteral("🇷🇺")},
      {QStringLiteral("tr"), QStringLiteral("Turkish"), QStringLiteral("Türkçe"), QStringLiteral("🇹🇷")},
      {QStringLiteral("nl"), QStringLiteral("Dutch"), QStringLiteral("Nederlands"), QStringLiteral("🇳🇱")},
      {QStringLiteral("pl"), QStringLiteral("Polish"), QStringLiteral("Polski"), QStringLiteral("🇵🇱")},
      {QStringLiteral("vi"), QStringLiteral("Vietnamese"), QStringLiteral("Tiếng Việt"), QStringLiteral("🇻🇳")},
      {QStringLiteral("th"), QStringLiteral("Thai"), QStringLiteral("ไทย"), QStringLiteral("🇹🇭")},
      {QStringLiteral("id"), QStringLiteral("Indonesian"), QStringLiteral("Bahasa Indonesia"), QStringLiteral("🇮🇩")},
      {QStringLiteral("ms"), QStringLiteral("Malay"), QStringLiteral("Bahasa Melayu"), QStringLiteral("🇲🇾")},
      {QStringLiteral("fa"), QStringLiteral("Persian"), QStringLiteral("فارسی"), QStringLiteral("🇮🇷")},
      {QStringLiteral("bn"), QStringLiteral("Bengali"), QStringLiteral("বাংলা"), QStringLiteral("🇧🇩")},
      {QStringLiteral("ur"), QStringLiteral("Urdu"), QStringLiteral("اردو"), QStringLiteral("🇵🇰")},
  };
  return kTable;
}

}  // namespace

const QList<NoteLanguage>& noteLanguages() {
  // Copied from the table once, without the flags; later calls return the same list.
  static const QList<NoteLanguage> kLanguages = [] {
    QList<NoteLanguage> out;
    for (const TranslationLanguage& row : table()) out << NoteLanguage{row.code, row.englishName, row.nativeName};
    return out;
  }();
  return kLanguages;
}

std::optional<NoteLanguage> noteLanguageByCode(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  // Only outer blanks are forgiven: " de " finds German, while "DE" and "pt-BR" find nothing, as
  // region tags are not cut off.
  const QString wanted = code->trimmed();
  if (wanted.isEmpty()) return std::nullopt;
  for (const NoteLanguage& language : noteLanguages())
    if (language.code == wanted) return language;
  return std::nullopt;
}

const QList<TranslationLanguage>& TranslationManager::languages() { return table(); }

// Used with codes as they were stored or passed in; a code outside the table gives none, and the
// caller must choose the fallback.
std::optional<TranslationLanguage> TranslationManager::getLanguageByCode(const QString& code) {
  for (const TranslationLanguage& language : table())
    if (language.code == code) return language;
  return std::nullopt;
}

QString TranslationManager::generateTranslationPrompt(const QString& text, const QString& code) {
  const auto language = getLanguageByCode(code);
  // An unknown code does not fail; the prompt then asks for English.
  const QString name = language ? language->englishName : QStringLiteral("English");
  // The pieces are joined with + and not filled in through arg(), so a "%1" inside the user's text
  // stays as written. Quotes in the text are not escaped either.
  return QStringLiteral("Translate the following text to ") + name + QStringLiteral(".\n") +
         QStringLiteral("Only provide the translation, no explanations or additional text.\n") +
         QStringLiteral("If the text is already in ") + name + QStringLiteral(", provide a note saying \"") +
         QStringLiteral("This text is already in ") + name + QStringLiteral("\" followed by the original text.\n\n") +
         QStringLiteral("Text to translate:\n\"") + text + QStringLiteral("\"");
}

QString TranslationManager::getLastTargetLanguage() {
  // The open check must come before instance() is used. The stored code is returned without a look
  // at the table, so it may be one that getLanguageByCode does not know.
  if (!platform::Preferences::isOpen()) return QStringLiteral("en");
  return platform::Preferences::instance().getString(QString::fromLatin1(kLastLanguageKey), QStringLiteral("en"));
}

// Stores the code unchecked. While the store is closed the choice is dropped, not kept for later.
void TranslationManager::setLastTargetLanguage(const QString& code) {
  if (!platform::Preferences::isOpen()) return;
  platform::Preferences::instance().setString(QString::fromLatin1(kLastLanguageKey), code);
}

QList<TranslationLanguage> TranslationManager::filterLanguages(const QString& search) {
  // The search text is not trimmed, so a single blank counts as a search and finds only names that
  // contain one, such as "Bahasa Melayu". "ind" finds Hindi and Indonesian.
  const QString needle = search.toLower();
  if (needle.isEmpty()) return table();
  QList<TranslationLanguage> out;
  for (const TranslationLanguage& language : table())
    if (language.englishName.toLower().contains(needle) || language.nativeName.toLower().contains(needle) ||
        language.code.toLower().contains(needle))
      out << language;
  return out;
}

}  // namespace corvelle::app

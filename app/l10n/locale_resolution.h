#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The preference that forces the interface language (a language code); unset = follow the system.
inline constexpr char kAppLocalePreference[] = "app_locale";

// The languages of the interface, in the order the app declares them and the language picker
// lists them: English first, then alphabetical by code.
const QStringList& supportedLanguageCodes();

// The language code of a locale name or BCP 47 tag ("pt_BR", "zh-Hant-TW", "in-ID"), lower
// case, with region and script dropped and deprecated codes replaced ("in" becomes "id").
QString canonicalLanguageCode(QStringView tag);

bool isSupportedLanguage(QStringView tag);

// Arabic, Persian and Urdu lay the interface out from right to left.
bool isRightToLeftLanguage(QStringView tag);

// The forced language: `app_locale` when it holds one of the supported codes, else nullopt
// (no store yet, no value, an empty text, any other code).
std::optional<QLocale> appLocaleOverride(const platform::Preferences* prefs);

// The app's locale: the forced one when given; else the first of the system's preferred
// locales whose language is supported, kept with its region; else English.
QLocale resolveAppLocale(const std::optional<QLocale>& forced, const QStringList& preferred);

// The system's preferred locales, most preferred first, as BCP 47 tags.
QStringList systemPreferredLocales();

}  // namespace corvelle::app

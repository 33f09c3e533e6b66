/*
 * Decides the interface language: appLocaleOverride() reads the forced one,
 * systemPreferredLocales() supplies the system's list, and resolveAppLocale() picks from the two.
 * System tags are reduced by canonicalLanguageCode() before they are compared with the supported
 * codes.
 */
#include "l10n/locale_resolution.h"

#include "platform/preferences.h"

namespace corvelle::app {

const QStringList& supportedLanguageCodes() {
  static const QStringList codes{QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("bn"), QStringLiteral("de"),
                                 QStringLiteral("es"), QStringLiteral("fa"), QStringLiteral("fr"), QStringLiteral("hi"),
                                 QStringLiteral("id"), QStringLiteral("it"), QStringLiteral("ja"), QStringLiteral("ko"),
                                 QStringLiteral("pt"), QStringLiteral("ru"), QStringLiteral("tr"), QStringLiteral("ur"),
                                 QStringLiteral("vi"), QStringLiteral("zh")};
  return codes;
}

QString canonicalLanguageCode(QStringView tag) {
  // Encoding and modifier of POSIX names ("de_DE.UTF-8@euro") are not part of the language.
  qsizetype end = 0;
  while (end < tag.size() && tag[end] != u'-' && tag[end] != u'_' && tag[end] != u'.' && tag[end] != u'@') ++end;
  // "de_DE.UTF-8@euro" stops at the underscore and gives "de". An empty tag gives an empty code,
  // which is not supported.
  const QString code = tag.first(end).toString().toLower();
  // Deprecated language subtags that systems still report.
  if (code == u"in") return QStringLiteral("id");
  // None of the four replacements from here on is a supported language, so they normalise the code
  // without making it selectable.
  if (code == u"iw") return QStringLiteral("he");
  if (code == u"ji") return QStringLiteral("yi");
  if (code == u"jw") return QStringLiteral("jv");
  if (code == u"mo") return QStringLiteral("ro");
  return code;
}

bool isSupportedLanguage(QStringView tag) { return supportedLanguageCodes().contains(canonicalLanguageCode(tag)); }

bool isRightToLeftLanguage(QStringView tag) {
  const QString code = canonicalLanguageCode(tag);
  return code == u"ar" || code == u"fa" || code == u"ur";
}

std::optional<QLocale> appLocaleOverride(const platform::Preferences* prefs) {
  if (!prefs) return std::nullopt;
  const auto value = prefs->getString(QString::fromLatin1(kAppLocalePreference));
  // Compared exactly, without canonicalLanguageCode(): "pt-BR" or "EN" in the preference counts as
  // no override.
  if (!value || value->isEmpty() || !supportedLanguageCodes().contains(*value)) return std::nullopt;
  return QLocale(*value);
}

QLocale resolveAppLocale(const std::optional<QLocale>& forced, const QStringList& preferred) {
  if (forced) return *forced;
  for (const QString& tag : preferred) {
    const QString code = canonicalLanguageCode(tag);
    // An unsupported language is passed over, not fatal: "nl-NL" followed by "pt-BR" resolves to
    // Brazilian Portuguese.
    if (!supportedLanguageCodes().contains(code)) continue;
    // The system's locale itself, region included; only a deprecated language code is replaced.
    qsizetype end = 0;
    while (end < tag.size() && tag[end] != u'-' && tag[end] != u'_') ++end;
    // "in-ID" becomes "id" plus "-ID"; "zh-Hant-TW" keeps both script and region.
    return QLocale(code + tag.mid(end));
  }
  return QLocale(QStringLiteral("en"));
}

QStringList systemPreferredLocales() { return QLocale::system().uiLanguages(); }

}  // namespace corvelle::app

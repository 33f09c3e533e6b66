/*
 * Turns loosely typed voice maps into voice options and ranks them for a locale. Maps from
 * platformVoiceMaps or elsewhere go through parseVoices, which drops the entries fromMap rejects,
 * then through the language filter and sortVoicesBest. rankVoices gives the full ordered list,
 * while pickBestVoice is stricter and may give none. Locales are compared in a lower-case,
 * hyphenated form, but the options keep the original spelling.
 */
#include "voice/worker/tts_voice_quality.h"

#include "app_services/media.h"

#include <algorithm>

namespace corvelle::app {

namespace {

// Numbers and flags arrive as numbers from some platforms: read every value as text.
std::optional<QString> textOf(const QVariantMap& map, const QString& key) {
  const auto it = map.constFind(key);
  // A missing key, a null and an empty text all become none, so callers have a single absent case
  // to handle.
  if (it == map.constEnd() || !it->isValid() || it->isNull()) return std::nullopt;
  const QString text = it->toString();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Missing or unknown quality words rank as standard; case and outer spaces do not matter, so "
// Very High " is premium.
VoiceTier tierFrom(const std::optional<QString>& quality) {
  if (!quality) return VoiceTier::standard;
  const QString q = quality->trimmed().toLower();
  if (q == QLatin1String("premium") || q == QLatin1String("very high")) return VoiceTier::premium;
  if (q == QLatin1String("enhanced") || q == QLatin1String("high")) return VoiceTier::enhanced;
  return VoiceTier::standard;
}

QString normalizeLocale(const QString& locale) {
  return QString(locale).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
}

// "pt_BR" becomes "pt-br" and then "pt", so regional variants of a language compare equal.
QString languageOf(const QString& locale) { return normalizeLocale(locale).section(QLatin1Char('-'), 0, 0); }

QList<TtsVoiceOption> sameLanguage(const QList<TtsVoiceOption>& voices, const QString& locale) {
  const QString language = languageOf(locale);
  QList<TtsVoiceOption> out;
  for (const auto& v : voices)
    if (languageOf(v.locale) == language) out.append(v);
  return out;
}

}  // namespace

QString voiceTierLabel(VoiceTier tier) {
  switch (tier) {
    case VoiceTier::premium:
      return QStringLiteral("Premium");
    case VoiceTier::enhanced:
      return QStringLiteral("Enhanced");
    case VoiceTier::standard:
      break;
  }
  return QStringLiteral("Standard");
}

std::optional<TtsVoiceOption> TtsVoiceOption::fromMap(const QVariant& value) {
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap map = value.toMap();
  const auto name = textOf(map, QStringLiteral("name"));
  const auto locale = textOf(map, QStringLiteral("locale"));
  // Name and locale are what later matching works with, so an entry lacking either is dropped as a
  // whole.
  if (!name || !locale) return std::nullopt;
  TtsVoiceOption voice;
  voice.name = *name;
  voice.locale = *locale;
  voice.identifier = textOf(map, QStringLiteral("identifier"));
  voice.gender = textOf(map, QStringLiteral("gender"));
  voice.tier = tierFrom(textOf(map, QStringLiteral("quality")));
  voice.networkRequired = textOf(map, QStringLiteral("network_required")) == QStringLiteral("1");
  return voice;
}

QMap<QString, QString> TtsVoiceOption::toSetVoiceArgs() const {
  QMap<QString, QString> args{{QStringLiteral("name"), name}, {QStringLiteral("locale"), locale}};
  // The key is left out, not set to an empty text, when the voice has no identifier.
  if (identifier) args.insert(QStringLiteral("identifier"), *identifier);
  return args;
}

QVariantList platformVoiceMaps(const MediaSpeech& speech) {
  QVariantList maps;
  for (const auto& voice : speech.availableVoices()) {
    // No identifier or network flag is put in, so voices parsed from these maps have no identifier
    // and count as usable offline.
    QVariantMap map{{QStringLiteral("name"), voice.name},
                    {QStringLiteral("locale"), voice.locale.name()},
                    {QStringLiteral("quality"), voice.quality}};
    if (!voice.gender.isEmpty()) map.insert(QStringLiteral("gender"), voice.gender);
    maps.append(map);
  }
  return maps;
}

QList<TtsVoiceOption> parseVoices(const QVariantList& raw) {
  QList<TtsVoiceOption> voices;
  for (const auto& value : raw)
    if (auto voice = TtsVoiceOption::fromMap(value)) voices.append(std::move(*voice));
  return voices;
}

// Tier comes first, then offline before network, then the exact locale, then the name without
// case. For "en-GB" an enhanced "en-US" voice thus stands before a standard "en-GB" one. Full ties
// keep their input order, which keeps index-based picks repeatable.
void sortVoicesBest(QList<TtsVoiceOption>& voices, const QString& locale) {
  const QString target = normalizeLocale(locale);
  std::stable_sort(voices.begin(), voices.end(), [&target](const TtsVoiceOption& a, const TtsVoiceOption& b) {
    if (a.tier != b.tier) return int(a.tier) > int(b.tier);
    if (a.networkRequired != b.networkRequired) return !a.networkRequired;
    const bool aExact = normalizeLocale(a.locale) == target;
    const bool bExact = normalizeLocale(b.locale) == target;
    if (aExact != bExact) return aExact;
    return a.name.toLower() < b.name.toLower();
  });
}

QList<TtsVoiceOption> rankVoices(const QVariantList& raw, const QString& locale) {
  const QList<TtsVoiceOption> all = parseVoices(raw);
  QList<TtsVoiceOption> voices = sameLanguage(all, locale);
  // After this fallback the result is empty only when no entry could be parsed.
  if (voices.isEmpty()) voices = all;
  sortVoicesBest(voices, locale);
  return voices;
}

std::optional<TtsVoiceOption> pickBestVoice(const QVariantList& raw, const QString& locale) {
  QList<TtsVoiceOption> voices;
  // Unlike rankVoices there is no fallback: if the language has only standard or network voices
  // the answer is none, and ensureBestVoiceSelected then saves no voice. Since the survivors are
  // all offline, tier, exact locale and name decide the order.
  for (const auto& v : sameLanguage(parseVoices(raw), locale))
    if (v.tier != VoiceTier::standard && !v.networkRequired) voices.append(v);
  if (voices.isEmpty()) return std::nullopt;
  sortVoicesBest(voices, locale);
  return voices.first();
}

}  // namespace corvelle::app

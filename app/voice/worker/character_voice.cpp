/*
 * Picks a voice and an accent colour for a character, falling back on a hash of its id so that the
 * same character comes out the same without anything being stored. seedVoiceFor makes a voice from
 * the id alone, and resolveVoice turns a saved or seeded voice into one of the voices on offer,
 * narrowing by name, then locale, then language, then gender. Both order their candidates with
 * sortVoicesBest before indexing, because the index means nothing without a fixed order. No state
 * is kept between calls.
 */
#include "voice/worker/character_voice.h"

#include <QColor>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvelle::app::character_voice {

namespace {

constexpr QRgb kPalette[8] = {0xFFB9713F, 0xFF4A5568, 0xFF2E8B9B, 0xFF7A5CA8,
                              0xFF4B8B5C, 0xFFB0543F, 0xFF3F6BB9, 0xFF9B6A2E};

QString normalizeLocale(const QString& locale) {
  return QString(locale).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
}

QString localeLanguage(const QString& locale) { return normalizeLocale(locale).section(QLatin1Char('-'), 0, 0); }

// Formatted with two decimals and read back, so 0.9 + 0.02 × 6 is exactly 1.02.
double twoDecimals(double value) { return QString::number(value, 'f', 2).toDouble(); }

}  // namespace

// The product wraps at 32 bits by unsigned arithmetic. Seeded voices and palette colours hang on
// the exact value, so changing a constant here reassigns them for existing characters.
quint32 _stableHash(const QString& text) {
  quint32 h = 0x811C9DC5u;
  for (const QChar c : text) h = (h ^ quint32(c.unicode())) * 0x01000193u;
  return h;
}

QList<TtsVoiceOption> _preferGender(const QList<TtsVoiceOption>& voices, const std::optional<QString>& gender) {
  if (!gender || gender->isEmpty()) return voices;
  const QString wanted = gender->trimmed().toLower();
  QList<TtsVoiceOption> out;
  for (const auto& v : voices)
    if (v.gender && v.gender->trimmed().toLower() == wanted) out.append(v);
  // Falling back to the whole list keeps a non-empty input non-empty, which resolveVoice needs
  // because it indexes the result unchecked.
  return out.isEmpty() ? voices : out;
}

int _spreadIndex(const std::optional<CharacterVoice>& voice, const std::optional<QString>& characterId, int n) {
  // Also keeps the remainders below from dividing by zero.
  if (n <= 1) return 0;
  // A saved index wraps round instead of failing: -7 with n = 5 leaves -2 and gives 2.
  if (voice && voice->voiceIndex) {
    // |INT64_MIN| does not fit: its remainder is taken before the sign is dropped.
    return int(std::llabs(*voice->voiceIndex % n));
  }
  if (characterId && !characterId->isEmpty()) return int(_stableHash(*characterId) % quint32(n));
  return 0;
}

CharacterVoice seedVoiceFor(const QString& characterId, const QList<TtsVoiceOption>& voices, const QString& locale) {
  const quint32 h = _stableHash(characterId);
  const QString target = normalizeLocale(locale);
  QList<TtsVoiceOption> candidates;
  // Only the exact locale counts here; widening to the language is left to resolveVoice.
  for (const auto& v : voices)
    if (normalizeLocale(v.locale) == target) candidates.append(v);
  sortVoicesBest(candidates, locale);
  CharacterVoice seeded;
  // Different bits of one hash drive each choice. With h = 0x00030002, 768 % 9 = 3 gives pitch
  // 0.96, 3 % 5 gives rate 0.55, and four candidates give index 2. Pitch stays within 0.90 to 1.06
  // and rate within 0.40 to 0.60.
  seeded.pitch = twoDecimals(0.90 + 0.02 * double((h >> 8) % 9));
  seeded.rate = twoDecimals(0.40 + 0.05 * double((h >> 16) % 5));
  if (candidates.isEmpty()) {
    seeded.locale = locale;
    return seeded;
  }
  const auto& chosen = candidates.at(qsizetype(h % quint32(candidates.size())));
  seeded.name = chosen.name;
  seeded.locale = chosen.locale;
  return seeded;
}

ResolvedVoice resolveVoice(const QList<TtsVoiceOption>& voices, const QString& locale,
                           const std::optional<CharacterVoice>& voice, const std::optional<QString>& characterId) {
  const double pitch = voice ? voice->pitch : 1.0;
  const double rate = voice ? voice->rate : 0.5;
  // The saved locale wins only within the requested language: a saved "en-GB" survives a request
  // for "en_US" but yields to "de-DE".
  const QString effective =
      voice && voice->locale && localeLanguage(*voice->locale) == localeLanguage(locale) ? *voice->locale : locale;
  const QString target = normalizeLocale(effective);
  // A saved name must also match the locale; a name no longer on offer falls through to the
  // candidates below.
  if (voice && voice->name && !voice->name->isEmpty()) {
    for (const auto& v : voices)
      if (v.name == *voice->name && normalizeLocale(v.locale) == target) return {v.name, v.locale, pitch, rate};
  }
  QList<TtsVoiceOption> candidates;
  for (const auto& v : voices)
    if (normalizeLocale(v.locale) == target) candidates.append(v);
  if (candidates.isEmpty()) {
    const QString language = localeLanguage(effective);
    for (const auto& v : voices)
      if (localeLanguage(v.locale) == language) candidates.append(v);
  }
  // Pitch and rate still reach the caller when no voice speaks the language.
  if (candidates.isEmpty()) return {std::nullopt, effective, pitch, rate};
  candidates = _preferGender(candidates, voice ? voice->gender : std::nullopt);
  sortVoicesBest(candidates, effective);
  const auto& chosen = candidates.at(_spreadIndex(voice, characterId, int(candidates.size())));
  return {chosen.name, chosen.locale, pitch, rate};
}

QColor accentFor(const QString& characterId, const std::optional<QString>& accent) {
  if (accent) {
    QString hex = *accent;
    // Drops the first '#', and what is left must be six hex digits: "#B9713F" is used, while
    // "#FFF" falls through to the palette.
    const qsizetype hash = hex.indexOf(QLatin1Char('#'));
    if (hash >= 0) hex.remove(hash, 1);
    const bool digits =
        hex.size() == 6 && std::all_of(hex.cbegin(), hex.cend(), [](QChar c) { return isxdigit(c.unicode()) != 0; });
    if (digits) return QColor::fromRgb(QRgb(0xFF000000u | hex.toUInt(nullptr, 16)));
  }
  return QColor::fromRgb(kPalette[_stableHash(characterId) % 8]);
}

}  // namespace corvelle::app::character_voice

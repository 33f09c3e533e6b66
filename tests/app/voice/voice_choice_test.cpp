// Voice maps into ranked voices, the automatic choice, the saved settings and character voices.
#include "voice/worker/character_voice.h"
#include "voice/worker/tts_voice_apply.h"
#include "voice/worker/tts_voice_quality.h"

#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// Name and locale are put in even when empty, while the other keys are left out if their QVariant
// is invalid. An empty QString still makes a valid QVariant, so passing QString() yields a key
// with an empty value, which is a different case from no key.
QVariantMap voiceMap(const QString& name, const QString& locale, const QVariant& quality = {},
                     const QVariant& network = {}, const QVariant& gender = {}, const QVariant& identifier = {}) {
  QVariantMap m{{QStringLiteral("name"), name}, {QStringLiteral("locale"), locale}};
  if (quality.isValid()) m.insert(QStringLiteral("quality"), quality);
  if (network.isValid()) m.insert(QStringLiteral("network_required"), network);
  if (gender.isValid()) m.insert(QStringLiteral("gender"), gender);
  if (identifier.isValid()) m.insert(QStringLiteral("identifier"), identifier);
  return m;
}

// Keeps the order of the list, so comparing its result checks the ranking as well as the
// selection.
QStringList names(const QList<TtsVoiceOption>& voices) {
  QStringList out;
  for (const auto& v : voices) out << v.name;
  return out;
}

// Fills the struct directly instead of going through fromMap, so the character tests do not depend
// on how quality words are read. Fields not set here keep their defaults.
TtsVoiceOption option(const QString& name, const QString& locale, VoiceTier tier = VoiceTier::standard,
                      std::optional<QString> gender = std::nullopt) {
  TtsVoiceOption v;
  v.name = name;
  v.locale = locale;
  v.tier = tier;
  v.gender = gender;
  return v;
}

// Quality words are matched without regard to case or outer blanks, so " Very High " is premium.
// Blanks inside the word count: "very  high" with two spaces is unknown. Unknown words, a missing
// value and a number such as 400 all fall back to standard instead of rejecting the voice.
TEST(VoiceTiers, QualityWordsGiveTiers) {
  const struct {
    QVariant quality;
    VoiceTier tier;
  } cases[] = {
      {QStringLiteral("premium"), VoiceTier::premium},
      {QStringLiteral(" Very High "), VoiceTier::premium},
      {QStringLiteral("ENHANCED"), VoiceTier::enhanced},
      {QStringLiteral("high"), VoiceTier::enhanced},
      {QStringLiteral("very  high"), VoiceTier::standard},
      {QStringLiteral("normal"), VoiceTier::standard},
      {QVariant(), VoiceTier::standard},
      {400, VoiceTier::standard},
  };
  for (const auto& c : cases) {
    const auto v = TtsVoiceOption::fromMap(voiceMap(QStringLiteral("a"), QStringLiteral("en-US"), c.quality));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tier, c.tier) << c.quality.toString().toStdString();
  }
  EXPECT_EQ(voiceTierLabel(VoiceTier::premium), QStringLiteral("Premium"));
  EXPECT_EQ(voiceTierLabel(VoiceTier::enhanced), QStringLiteral("Enhanced"));
  EXPECT_EQ(voiceTierLabel(VoiceTier::standard), QStringLiteral("Standard"));
}

TEST(VoiceTiers, MapsWithoutNameOrLocaleAreSkippedAndValuesReadAsText) {
  // The first four entries must be dropped: one that is no map, one with an empty name, one with
  // an empty locale and one with no locale key. The last two are kept and carry the odd values
  // checked below, such as an empty identifier and the text "true" for the network flag.
  const QVariantList raw{QStringLiteral("not a map"),
                         voiceMap(QString(), QStringLiteral("en-US")),
                         voiceMap(QStringLiteral("x"), QString()),
                         QVariantMap{{QStringLiteral("name"), QStringLiteral("y")}},
                         voiceMap(QStringLiteral("Ava"), QStringLiteral("en_US"), QStringLiteral("premium"), 1,
                                  QStringLiteral("female"), QString()),
                         voiceMap(QStringLiteral("Bo"), QStringLiteral("en-US"), {}, QStringLiteral("true"), QString(),
                                  QStringLiteral("id.bo"))};
  const auto voices = parseVoices(raw);
  // An ASSERT, because the lines below index the first two voices and would read past a shorter
  // list.
  ASSERT_EQ(names(voices), (QStringList{QStringLiteral("Ava"), QStringLiteral("Bo")}));
  EXPECT_TRUE(voices[0].networkRequired);  // the number 1
  EXPECT_EQ(voices[0].gender, QStringLiteral("female"));
  EXPECT_EQ(voices[0].identifier, std::nullopt);         // empty is none
  EXPECT_EQ(voices[0].locale, QStringLiteral("en_US"));  // as the platform gave it
  EXPECT_FALSE(voices[1].networkRequired);               // only "1" counts
  EXPECT_EQ(voices[1].gender, std::nullopt);
  // The whole map is compared, which shows that a missing identifier leaves no key behind. The
  // locale is passed on with its underscore, just as it was read.
  EXPECT_EQ(voices[0].toSetVoiceArgs(), (QMap<QString, QString>{{QStringLiteral("name"), QStringLiteral("Ava")},
                                                                {QStringLiteral("locale"), QStringLiteral("en_US")}}));
  EXPECT_EQ(voices[1].toSetVoiceArgs().value(QStringLiteral("identifier")), QStringLiteral("id.bo"));
}

TEST(VoiceRanking, TierThenLocalThenExactLocaleThenName) {
  // Each neighbouring pair in the expected order settles one rule. Brit comes before Far because
  // being local outweighs the exact locale. "ava" comes before "Zoe" although a plain character
  // comparison would put capitals first, so names are ranked without case. Hans is premium but is
  // dropped, since voices of the requested language exist.
  const QVariantList raw{
      voiceMap(QStringLiteral("Zoe"), QStringLiteral("en-US"), QStringLiteral("enhanced")),
      voiceMap(QStringLiteral("ava"), QStringLiteral("en-US"), QStringLiteral("enhanced")),
      voiceMap(QStringLiteral("Brit"), QStringLiteral("en-GB"), QStringLiteral("enhanced")),
      voiceMap(QStringLiteral("Cloud"), QStringLiteral("en-US"), QStringLiteral("premium"), 1),
      voiceMap(QStringLiteral("Far"), QStringLiteral("en-US"), QStringLiteral("enhanced"), 1),
      voiceMap(QStringLiteral("Plain"), QStringLiteral("en-US")),
      voiceMap(QStringLiteral("Hans"), QStringLiteral("de-DE"), QStringLiteral("premium")),
  };
  // A premium network voice before an enhanced local one; en_US matches en-US exactly.
  EXPECT_EQ(names(rankVoices(raw, QStringLiteral("en_US"))),
            (QStringList{"Cloud", "ava", "Zoe", "Brit", "Far", "Plain"}));
  // The picker never gets a network voice, nor a standard one, nor another language.
  EXPECT_EQ(pickBestVoice(raw, QStringLiteral("en_US"))->name, QStringLiteral("ava"));
  // Same list, other request: Brit now has the exact locale and passes ava and Zoe, which are of
  // the same tier and also local.
  EXPECT_EQ(pickBestVoice(raw, QStringLiteral("en_GB"))->name, QStringLiteral("Brit"));
  // The picker returns nothing for a language without voices, even though Hans is premium and
  // local. It does not take over the fallback to other languages that rankVoices has.
  EXPECT_EQ(pickBestVoice(raw, QStringLiteral("fr_FR")), std::nullopt);
}

TEST(VoiceRanking, OtherLanguagesWhenNoneMatchesAndStandardOnlyPicksNothing) {
  // Both voices count as standard, as the unknown word "weird" raises nothing, so their names
  // decide the order. The same list serves two checks: ranking for English falls back to these
  // German voices, while picking for German finds no tier good enough.
  const QVariantList german{voiceMap(QStringLiteral("Hans"), QStringLiteral("de-DE")),
                            voiceMap(QStringLiteral("Anna"), QStringLiteral("de_AT"), QStringLiteral("weird"))};
  EXPECT_EQ(names(rankVoices(german, QStringLiteral("en_US"))), (QStringList{"Anna", "Hans"}));
  EXPECT_EQ(pickBestVoice(german, QStringLiteral("de_DE")), std::nullopt);
  EXPECT_TRUE(rankVoices({}, QStringLiteral("en_US")).isEmpty());
}

TEST(VoiceSettings, ResolveFillsDefaultsAndBuildsVoiceArgsOnlyWithNameAndLocale) {
  // With nothing saved, rate, pitch and volume get their defaults and no voice arguments are
  // built, which differs from returning an empty map.
  const auto defaults = resolveTtsVoiceSettings({}, {}, {}, {}, {}, {});
  EXPECT_EQ(defaults.speechRate, 0.5);
  EXPECT_EQ(defaults.pitch, 1.0);
  EXPECT_EQ(defaults.volume, 0.8);
  EXPECT_EQ(defaults.voiceArgs, std::nullopt);
  // A name with an empty locale is not enough for voice arguments; empty text counts as not saved.
  EXPECT_EQ(resolveTtsVoiceSettings({}, QString(), QStringLiteral("Ava"), {}, {}, {}).voiceArgs, std::nullopt);
  // The arguments run identifier, locale, name, pitch, rate, volume. Pitch comes before rate, so
  // 1.2 is the pitch and 0.7 the rate. The two are easily swapped since both are plain numbers.
  // The empty identifier must leave no key in the arguments.
  const auto saved = resolveTtsVoiceSettings(QString(), QStringLiteral("en-US"), QStringLiteral("Ava"), 1.2, 0.7, 0.3);
  EXPECT_EQ(saved.speechRate, 0.7);
  EXPECT_EQ(saved.pitch, 1.2);
  EXPECT_EQ(saved.volume, 0.3);
  EXPECT_EQ(*saved.voiceArgs, (QMap<QString, QString>{{QStringLiteral("name"), QStringLiteral("Ava")},
                                                      {QStringLiteral("locale"), QStringLiteral("en-US")}}));
  const auto withId =
      resolveTtsVoiceSettings(QStringLiteral("id.1"), QStringLiteral("en-US"), QStringLiteral("Ava"), {}, {}, {});
  EXPECT_EQ(withId.voiceArgs->value(QStringLiteral("identifier")), QStringLiteral("id.1"));
}

// The steps build on one another through the same preferences. Each one starts from the name and
// flag left by the one before, so they cannot be reordered without adjusting the removals in
// between.
TEST(VoiceSettings, TheAutomaticChoiceRunsOncePerInstallation) {
  test::TempHome home;
  auto& prefs = platform::Preferences::instance();
  const QVariantList standardOnly{voiceMap(QStringLiteral("Plain"), QStringLiteral("en-US"))};
  const QVariantList better{voiceMap(QStringLiteral("Ava"), QStringLiteral("en-US"), QStringLiteral("premium"), {}, {},
                                     QStringLiteral("id.ava"))};

  // A saved voice: nothing chosen and the flag left unset.
  prefs.setString(QStringLiteral("ttsVoiceName"), QStringLiteral("Mine"));
  EXPECT_EQ(ensureBestVoiceSelected(prefs, better, QStringLiteral("en_US")), std::nullopt);
  EXPECT_EQ(prefs.getBool(QStringLiteral("ttsVoiceAutoSelected")), std::nullopt);
  // Without this removal the next call would stop at the saved name again and never reach the case
  // of unsuitable voices.
  prefs.remove(QStringLiteral("ttsVoiceName"));

  // Nothing suitable: the flag is set anyway, so better voices installed later are not taken.
  EXPECT_EQ(ensureBestVoiceSelected(prefs, standardOnly, QStringLiteral("en_US")), std::nullopt);
  EXPECT_EQ(prefs.getBool(QStringLiteral("ttsVoiceAutoSelected")), true);
  // A suitable voice is offered this time, so only the flag can be the reason that nothing is
  // chosen.
  EXPECT_EQ(ensureBestVoiceSelected(prefs, better, QStringLiteral("en_US")), std::nullopt);
  EXPECT_EQ(prefs.getString(QStringLiteral("ttsVoiceName")), std::nullopt);

  // Clearing the flag allows one more choice. The leftover identifier belongs to no saved name, so
  // it does not block the choice, and it must be replaced along with name and locale. Otherwise
  // Ava would be stored with the identifier of another voice.
  prefs.remove(QStringLiteral("ttsVoiceAutoSelected"));
  prefs.setString(QStringLiteral("ttsVoiceIdentifier"), QStringLiteral("stale"));
  const auto chosen = ensureBestVoiceSelected(prefs, better, QStringLiteral("en_US"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(prefs.getString(QStringLiteral("ttsVoiceName")), QStringLiteral("Ava"));
  EXPECT_EQ(prefs.getString(QStringLiteral("ttsVoiceLocale")), QStringLiteral("en-US"));
  EXPECT_EQ(prefs.getString(QStringLiteral("ttsVoiceIdentifier")), QStringLiteral("id.ava"));
}

TEST(CharacterVoices, StableHashIsUtf16Fnv1a) {
  // The empty text returns the FNV-1a starting value, since no unit is mixed in. Units up to 0xFF
  // give the same result as the byte-wise hash, as "abc" shows. These values must stay fixed: a
  // different hash would give characters without a saved voice another one.
  EXPECT_EQ(character_voice::_stableHash(QString()), 0x811C9DC5u);
  EXPECT_EQ(character_voice::_stableHash(QStringLiteral("abc")), 0x1A47E90Bu);
  // A code unit above 0xFF goes in whole, unlike byte-wise FNV-1a.
  EXPECT_NE(character_voice::_stableHash(QString(QChar(0x0101))),
            character_voice::_stableHash(QStringLiteral("\x01\x01")));
}

TEST(CharacterVoices, SeedForAbcAndTheSpreadOverThreeVoices) {
  // The list is deliberately out of name order, and "a" spells its locale with an underscore. Both
  // must not matter: the candidates for en_US are a, b and c, in that order.
  const QList<TtsVoiceOption> voices{
      option(QStringLiteral("c"), QStringLiteral("en-US")), option(QStringLiteral("a"), QStringLiteral("en_US")),
      option(QStringLiteral("b"), QStringLiteral("en-US")), option(QStringLiteral("gb"), QStringLiteral("en-GB"))};
  const CharacterVoice seeded = character_voice::seedVoiceFor(QStringLiteral("abc"), voices, QStringLiteral("en_US"));
  EXPECT_EQ(seeded.pitch, 1.02);
  EXPECT_EQ(seeded.rate, 0.5);
  // 0x1A47E90B mod 3 = 2 among a, b, c ranked by name; the en-GB voice is no candidate.
  EXPECT_EQ(seeded.name, QStringLiteral("c"));
  EXPECT_EQ(seeded.gender, std::nullopt);
  EXPECT_EQ(seeded.voiceIndex, std::nullopt);
  // With no French voice in the list there is no name to seed, and the locale is handed back as
  // requested, underscore included.
  const CharacterVoice none = character_voice::seedVoiceFor(QStringLiteral("abc"), voices, QStringLiteral("fr_FR"));
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.locale, QStringLiteral("fr_FR"));
  // Without a saved voice the id spreads the same way on every call.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), std::nullopt, QStringLiteral("abc")).name,
              QStringLiteral("c"));
}

// A saved index wins over the id: 7 mod 3 is 1, where the hash of "abc" would give 2. Negative
// indexes count by magnitude, so -7 also gives 1 and not -1, which would be no valid position. The
// smallest qint64 has the magnitude 2^63, which does not fit a qint64, and 2^63 mod 3 is 2.
TEST(CharacterVoices, SpreadIndexCases) {
  CharacterVoice seven;
  seven.voiceIndex = 7;
  CharacterVoice minusSeven;
  minusSeven.voiceIndex = -7;
  CharacterVoice extreme;
  extreme.voiceIndex = std::numeric_limits<qint64>::min();
  EXPECT_EQ(character_voice::_spreadIndex(seven, QStringLiteral("abc"), 3), 1);
  EXPECT_EQ(character_voice::_spreadIndex(minusSeven, std::nullopt, 3), 1);
  EXPECT_EQ(character_voice::_spreadIndex(extreme, std::nullopt, 3), 2);
  EXPECT_EQ(character_voice::_spreadIndex(seven, QStringLiteral("abc"), 1), 0);
  EXPECT_EQ(character_voice::_spreadIndex(std::nullopt, QStringLiteral("abc"), 3), 2);
  // An empty id is treated like no id and takes the first voice. It is not hashed: 0x811C9DC5 mod
  // 3 would be 1.
  EXPECT_EQ(character_voice::_spreadIndex(std::nullopt, QString(), 3), 0);
  EXPECT_EQ(character_voice::_spreadIndex(std::nullopt, std::nullopt, 3), 0);
}

TEST(CharacterVoices, ResolveSavedVoiceLocaleAndGender) {
  const QList<TtsVoiceOption> voices{
      option(QStringLiteral("Ava"), QStringLiteral("en-US"), VoiceTier::premium, QStringLiteral("female")),
      option(QStringLiteral("Tom"), QStringLiteral("en-US"), VoiceTier::enhanced, QStringLiteral("male")),
      option(QStringLiteral("Kate"), QStringLiteral("en-GB"), VoiceTier::standard, QStringLiteral(" Female ")),
      option(QStringLiteral("Amelie"), QStringLiteral("fr-FR"))};
  // This one object is changed from step to step, so a field set earlier stays in force until it
  // is reset. The pitch and rate given here hold for all the later steps.
  CharacterVoice saved;
  saved.name = QStringLiteral("Tom");
  saved.locale = QStringLiteral("en_US");
  saved.pitch = 1.1;
  saved.rate = 0.6;
  // The saved en_US finds Tom under en-US, and the result carries the locale as the voice list
  // spells it. Tom wins over the better ranked Ava because the saved name comes before the
  // ranking.
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt),
            (ResolvedVoice{QStringLiteral("Tom"), QStringLiteral("en-US"), 1.1, 0.6}));
  // Names compare case-sensitively: "tom" falls to the spread (no id: the best one).
  saved.name = QStringLiteral("tom");
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt).name,
            QStringLiteral("Ava"));
  // A French voice while speaking English: the requested locale holds, pitch and rate apply.
  saved.name = QStringLiteral("Amelie");
  saved.locale = QStringLiteral("fr-FR");
  const auto french = character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt);
  EXPECT_EQ(french.locale, QStringLiteral("en-US"));
  EXPECT_EQ(french.pitch, 1.1);
  // A British voice: British voices are preferred.
  saved.name.reset();
  // With the name cleared, the saved locale alone guides the choice. Kate is only a standard
  // voice, yet the matching accent puts her before the premium Ava.
  saved.locale = QStringLiteral("en-GB");
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt).name,
            QStringLiteral("Kate"));
  // Gender narrows the candidates; an unknown word leaves them all.
  saved.locale.reset();
  // The locale was cleared first, so only the gender is at work. "Male" matches "male" without
  // regard to case and leaves Tom, although Ava ranks higher.
  saved.gender = QStringLiteral("Male");
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt).name,
            QStringLiteral("Tom"));
  saved.gender = QStringLiteral("robot");
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("en_US"), saved, std::nullopt).name,
            QStringLiteral("Ava"));
  // No voice of the language: no name, the effective locale.
  EXPECT_EQ(character_voice::resolveVoice(voices, QStringLiteral("ja_JP"), std::nullopt, QStringLiteral("abc")),
            (ResolvedVoice{std::nullopt, QStringLiteral("ja_JP"), 1.0, 0.5}));
  // Only the language matches: en-AU speaks with the American and British voices.
  EXPECT_TRUE(character_voice::resolveVoice(voices, QStringLiteral("en_AU"), std::nullopt, std::nullopt).name);
}

// A card colour is used only if six hex digits remain once any # is taken out, wherever it stood:
// "2E#8B9B" still reads as 2E8B9B. Anything else is ignored, and the id then selects a palette
// colour.
TEST(CharacterVoices, AccentFromCardOrPalette) {
  const QColor teal = QColor::fromRgb(0xFF2E8B9B);
  EXPECT_EQ(character_voice::accentFor(QStringLiteral("x"), QStringLiteral("#2E8B9B")), teal);
  EXPECT_EQ(character_voice::accentFor(QStringLiteral("x"), QStringLiteral("2e8b9b")), teal);
  EXPECT_EQ(character_voice::accentFor(QStringLiteral("x"), QStringLiteral("2E#8B9B")), teal);
  EXPECT_EQ(character_voice::accentFor(QStringLiteral("abc"), std::nullopt), QColor::fromRgb(0xFF7A5CA8));
  // "0x1234" and "+12345" are both six characters long and could pass a lenient number parser, so
  // checking the length and then converting is not enough. Each bad value must give the same
  // colour as having none.
  for (const QString bad : {QStringLiteral("#FF2E8B9B"), QStringLiteral("#abc"), QStringLiteral("0x1234"),
                            QStringLiteral("+12345"), QStringLiteral("zzzzzz")})
    EXPECT_EQ(character_voice::accentFor(QStringLiteral("abc"), bad), QColor::fromRgb(0xFF7A5CA8)) << bad.toStdString();
  // An empty id still gets a palette colour, so callers need no special case for it.
  EXPECT_EQ(character_voice::accentFor(QString(), std::nullopt), QColor::fromRgb(0xFFB0543F));
}

}  // namespace
}  // namespace corvelle::app

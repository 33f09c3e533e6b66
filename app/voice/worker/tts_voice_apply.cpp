/*
 * Carries the voice choice between the preferences store and the synthesiser.
 * ensureBestVoiceSelected writes the ttsVoice keys, and applyPreferredVoice reads them back, fills
 * the gaps through resolveTtsVoiceSettings and sets the result on the synthesiser. A new choice is
 * therefore heard only once applyPreferredVoice runs after it.
 */
#include "voice/worker/tts_voice_apply.h"

#include "app_services/media.h"
#include "platform/preferences.h"

#include <stdexcept>

namespace corvelle::app {

namespace {

bool nonEmpty(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// The key serves only to name the failed write in the exception.
void mustWrite(bool written, const char* key) {
  if (!written) throw std::runtime_error(std::string("the preferences store did not save ") + key);
}

}  // namespace

TtsVoiceSettings resolveTtsVoiceSettings(std::optional<QString> identifier, std::optional<QString> locale,
                                         std::optional<QString> name, std::optional<double> pitch,
                                         std::optional<double> rate, std::optional<double> volume) {
  TtsVoiceSettings settings;
  // Missing numbers take the same defaults as the struct; present ones pass through without a
  // range check.
  settings.speechRate = rate.value_or(0.5);
  settings.pitch = pitch.value_or(1.0);
  settings.volume = volume.value_or(0.8);
  // A name without a locale, or the reverse, leaves voiceArgs unset, which applyPreferredVoice
  // treats as no chosen voice.
  if (nonEmpty(name) && nonEmpty(locale)) {
    QMap<QString, QString> args{{QStringLiteral("name"), *name}, {QStringLiteral("locale"), *locale}};
    if (nonEmpty(identifier)) args.insert(QStringLiteral("identifier"), *identifier);
    settings.voiceArgs = std::move(args);
  }
  return settings;
}

std::optional<TtsVoiceOption> ensureBestVoiceSelected(platform::Preferences& prefs, const QVariantList& raw,
                                                      const QString& locale) {
  if (prefs.getBool(QStringLiteral("ttsVoiceAutoSelected"), false)) return std::nullopt;
  // A voice that is already saved is left alone. The flag stays unset on this path, so a choice
  // can still be made if the name is later emptied.
  if (!prefs.getString(QStringLiteral("ttsVoiceName"), QString()).isEmpty()) return std::nullopt;
  // Set before choosing, so a run that finds nothing is not repeated.
  mustWrite(prefs.setBool(QStringLiteral("ttsVoiceAutoSelected"), true), "ttsVoiceAutoSelected");
  auto best = pickBestVoice(raw, locale);
  if (!best) return std::nullopt;
  mustWrite(prefs.setString(QStringLiteral("ttsVoiceName"), best->name), "ttsVoiceName");
  mustWrite(prefs.setString(QStringLiteral("ttsVoiceLocale"), best->locale), "ttsVoiceLocale");
  // An identifier left over from an earlier voice must not stay beside the new name, so it is
  // removed when this voice has none.
  if (best->identifier)
    mustWrite(prefs.setString(QStringLiteral("ttsVoiceIdentifier"), *best->identifier), "ttsVoiceIdentifier");
  else
    prefs.remove(QStringLiteral("ttsVoiceIdentifier"));
  return best;
}

void applyPreferredVoice(MediaSpeech& speech, platform::Preferences& prefs) {
  const TtsVoiceSettings settings = resolveTtsVoiceSettings(
      prefs.getString(QStringLiteral("ttsVoiceIdentifier")), prefs.getString(QStringLiteral("ttsVoiceLocale")),
      prefs.getString(QStringLiteral("ttsVoiceName")), prefs.getDouble(QStringLiteral("ttsPitch")),
      prefs.getDouble(QStringLiteral("ttsSpeechRate")), prefs.getDouble(QStringLiteral("ttsVolume")));
  speech.setSpeechRate(settings.speechRate);
  speech.setSpeechPitch(settings.pitch);
  speech.setVolume(settings.volume);
  // Without a usable pair the voice is cleared explicitly, so one set by an earlier call does not
  // linger.
  if (!settings.voiceArgs)
    speech.clearVoice();
  else
    speech.setVoice(settings.voiceArgs->value(QStringLiteral("name")),
                    settings.voiceArgs->value(QStringLiteral("locale")));
}

}  // namespace corvelle::app

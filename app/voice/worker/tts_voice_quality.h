#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

namespace corvelle::app {

class MediaSpeech;

// Declaration order is the rank.
enum class VoiceTier { standard, enhanced, premium };
QString voiceTierLabel(VoiceTier tier);

// One installed voice.
struct TtsVoiceOption {
  QString name;
  QString locale;  // as the platform gave it
  std::optional<QString> identifier;
  VoiceTier tier = VoiceTier::standard;
  bool networkRequired = false;
  std::optional<QString> gender;

  // From one platform voice map ("name", "locale", "identifier", "gender", "quality",
  // "network_required"); none without a name or locale.
  static std::optional<TtsVoiceOption> fromMap(const QVariant& value);
  QMap<QString, QString> toSetVoiceArgs() const;
  bool operator==(const TtsVoiceOption&) const = default;
};

// The synthesiser's installed voices as platform voice maps.
QVariantList platformVoiceMaps(const MediaSpeech& speech);

QList<TtsVoiceOption> parseVoices(const QVariantList& raw);
void sortVoicesBest(QList<TtsVoiceOption>& voices, const QString& locale);
// The voices of the locale's language (all when none), best first.
QList<TtsVoiceOption> rankVoices(const QVariantList& raw, const QString& locale);
std::optional<TtsVoiceOption> pickBestVoice(const QVariantList& raw, const QString& locale);

}  // namespace corvelle::app

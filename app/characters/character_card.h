#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvelle::app {

// A card or wrapper that does not have the expected shape (a wrong JSON type, a missing
// required key).
class CharacterCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ModelParams = std::vector<std::pair<QString, double>>;

// The voice a character speaks with on a call.
struct CharacterVoice {
  std::optional<QString> name;
  std::optional<QString> locale;
  double pitch = 1.0;
  double rate = 0.5;
  std::optional<QString> gender;
  std::optional<qint64> voiceIndex;

  static CharacterVoice fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const CharacterVoice&) const = default;
};

enum class CharacterAutonomy { None, Assisted, Proactive };

struct CharacterCapabilities {
  bool agentic = false;
  CharacterAutonomy autonomy = CharacterAutonomy::None;
  bool memoryEnabled = false;
  QStringList toolAllowlist;
  QStringList compactToolAllowlist;
  bool mascot = false;
  std::optional<QString> mascotIdle;
  std::optional<QString> mascotActive;

  static CharacterCapabilities fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

// One role-play character: the community card's texts plus the app's own settings. Stored
// as the app wrapper {"app": {...}, "card": {"spec", "spec_version", "data"}}.
struct CharacterCard {
  QString id;
  QString name;
  QString description;
  QString personality;
  QString scenario;
  QString firstMes;
  QString mesExample;
  QStringList alternateGreetings;
  QStringList tags;
  QString creator;
  QString creatorNotes;
  QString systemPrompt;
  // Every other key of the card's data, in the order read, written back ahead of the known ones.
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();
  std::optional<QString> avatarPath;
  std::optional<CharacterVoice> voice;
  std::optional<QString> accent;
  bool isBuiltIn = false;
  ModelParams modelParams;
  QDateTime createdAt = QDateTime::currentDateTime();
  std::optional<CharacterCapabilities> capabilities;

  static CharacterCard fromAppJson(const nlohmann::ordered_json& json);
  static CharacterCard fromV2Data(const nlohmann::ordered_json& data, const QString& id,
                                  const std::optional<QString>& avatarPath, const ModelParams& modelParams);

  nlohmann::ordered_json toAppJson() const;
  nlohmann::ordered_json toV2Card() const;
  nlohmann::ordered_json toV2Data() const;

  std::optional<double> param(const QString& key) const;
};

// The stored form of a creation time: local time without a zone, UTC with "Z", always with
// milliseconds.
QString characterTimeText(const QDateTime& time);

// Replaces {{char}}, {{user}}, {{time}} and {{date}} (any letter case) in one left-to-right
// pass; the values are inserted as they are, so a name holding a macro is not expanded again.
QString substituteMacros(const QString& text, const QString& charName, const QString& userName,
                         const QDateTime& now = QDateTime::currentDateTime());

}  // namespace corvelle::app

#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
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

// Bounds on a card's texts, in UTF-16 code units. Import refuses a card past them, and a
// text's macros never expand past its bound (a long name times many {{char}} would
// otherwise give a greeting of millions of characters).
inline constexpr qsizetype kCharacterNameMax = 200;
inline constexpr qsizetype kCharacterTextMax = 100'000;
inline constexpr qsizetype kCharacterListMax = 256;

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

// The card's extra data: shared by every copy of a card, so a lookup that hands out a card
// does not copy a lorebook of megabytes; edit() makes the copy's own before it changes.
class CardExtras {
 public:
  CardExtras() : _data(std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}
  const nlohmann::ordered_json& json() const { return *_data; }
  std::size_t size() const { return _data->size(); }
  bool empty() const { return _data->empty(); }
  const nlohmann::ordered_json& operator[](const std::string& key) const { return _data->at(key); }
  auto items() const { return std::as_const(*_data).items(); }
  nlohmann::ordered_json& edit() {
    if (_data.use_count() > 1) _data = std::make_shared<nlohmann::ordered_json>(*_data);
    return *_data;
  }

 private:
  std::shared_ptr<nlohmann::ordered_json> _data;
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
  CardExtras raw;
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
// The result stops at `maxChars` (at a whole code point); the names count at most
// kCharacterNameMax each.
QString substituteMacros(const QString& text, const QString& charName, const QString& userName,
                         const QDateTime& now = QDateTime::currentDateTime(), qsizetype maxChars = kCharacterTextMax);

}  // namespace corvelle::app

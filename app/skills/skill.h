#pragma once

// A skill: a reusable recipe for an agent task (a goal with placeholders, its parameters, the
// tools and folders the run may use, its limits and an optional fixed plan). Its one stored
// form is the skill file, one JSON object whose keys are written in a fixed order. Records are
// immutable values; a changed skill is a new record saved under the same id.

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A skill file (or one of its parts) that cannot be read: wrong type, missing key, unknown name.
class SkillFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ParamType { string, number, boolean, folder, file, choice };
enum class ScopeGrant { none, readOnly, readWrite };
enum class SkillAuthor { builtin, user, imported };
enum class SkillMinTier { skillCapable, agentCapable };

QString paramTypeName(ParamType type);
QString scopeGrantName(ScopeGrant grant);
QString skillAuthorName(SkillAuthor author);
QString skillMinTierName(SkillMinTier tier);

struct SkillParameter {
  QString key;
  QString label;
  ParamType type = ParamType::string;
  bool required = false;
  nlohmann::ordered_json defaultValue;  // null: no default
  ScopeGrant scopeGrant = ScopeGrant::none;
  std::optional<QStringList> choices;

  nlohmann::ordered_json toJson() const;
  static SkillParameter fromJson(const nlohmann::ordered_json& json);
  bool operator==(const SkillParameter&) const = default;
};

struct ModelRequirements {
  SkillMinTier minTier = SkillMinTier::skillCapable;
  QStringList preferredFamilies;

  nlohmann::ordered_json toJson() const;
  static ModelRequirements fromJson(const nlohmann::ordered_json& json);
  bool operator==(const ModelRequirements&) const = default;
};

struct SkillScopeTemplate {
  QStringList allowedRoots;
  QStringList readOnlyRoots;
  bool allowTmpWorkspace = false;
  QStringList deniedPathSuffixes;

  nlohmann::ordered_json toJson() const;
  static SkillScopeTemplate fromJson(const nlohmann::ordered_json& json);
  bool operator==(const SkillScopeTemplate&) const = default;
};

struct SkillBudget {
  qint64 steps = 0;
  qint64 durationSeconds = 0;
  std::optional<qint64> maxMessages;

  nlohmann::ordered_json toJson() const;
  static SkillBudget fromJson(const nlohmann::ordered_json& json);
  bool operator==(const SkillBudget&) const = default;
};

struct SkillGoalTemplate {
  QString statement;
  // Raw criterion objects; binding turns them into criteria once their placeholders are filled.
  QList<nlohmann::ordered_json> criteria;
  QStringList deliverables;
  QStringList constraints;

  nlohmann::ordered_json toJson() const;
  static SkillGoalTemplate fromJson(const nlohmann::ordered_json& json);
  bool operator==(const SkillGoalTemplate&) const = default;
};

struct PlanTemplateAction {
  QString tool;  // a name beginning with "$" hands the rest of the run to the model
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  bool ifNeeded = false;

  nlohmann::ordered_json toJson() const;
  static PlanTemplateAction fromJson(const nlohmann::ordered_json& json);
  bool operator==(const PlanTemplateAction&) const = default;
};

struct Skill {
  // Each parameter is a row of the launch sheet, built at once on the UI thread.
  static constexpr qsizetype kMaxParameters = 200;

  QString id;
  qint64 version = 1;
  QString name;
  QString description;
  std::optional<QString> icon;
  SkillAuthor author = SkillAuthor::user;
  QList<SkillParameter> parameters;
  ModelRequirements modelRequirements;
  QStringList toolAllowlist;
  SkillScopeTemplate scopeTemplate;
  SkillBudget budget;
  std::optional<QString> systemPrompt;
  SkillGoalTemplate goalTemplate;
  std::optional<QList<PlanTemplateAction>> planTemplate;
  QStringList followUps;

  nlohmann::ordered_json toJson() const;
  // Throws SkillFormatError; there is no partial skill.
  static Skill fromJson(const nlohmann::ordered_json& json);
  bool operator==(const Skill&) const = default;
};

// The ids a skill may have: lower-case words joined by hyphens, at most 48 characters. The id
// becomes a file name, so nothing else is ever written.
bool isValidSkillId(const QString& id);

}  // namespace corvelle::app

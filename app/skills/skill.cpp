/*
 * Turns skills into JSON and back, and rejects malformed input with SkillFormatError.
 * Skill::toJson and Skill::fromJson drive the work and hand each nested part to that part's own
 * pair of methods. Those readers share the small helpers at the top, which check a value's type
 * before converting it and put the offending key or part into the message. Reading checks shape
 * and known names rather than meaning, and keys the readers don't ask for are ignored, so loading
 * and saving a file drops them. An exception from a nested part passes straight through
 * Skill::fromJson, so the caller gets a complete skill or none.
 */
#include "skills/skill.h"

#include <QRegularExpression>

#include <array>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// The enum value is the index into its table, in both directions, so each table must keep the
// order of its enum in the header: ParamType::folder is 3 and "folder" is entry 3. These strings
// are also what gets stored, so changing one makes files that hold the old spelling unreadable.
const std::array<const char*, 6> kSkillParamTypeNames = {"string", "number", "boolean", "folder", "file", "choice"};
const std::array<const char*, 3> kSkillScopeGrantNames = {"none", "readOnly", "readWrite"};
const std::array<const char*, 3> kSkillAuthorNames = {"builtin", "user", "imported"};
const std::array<const char*, 2> kSkillMinTierNames = {"skillCapable", "agentCapable"};

[[noreturn]] void skillFail(const std::string& what) { throw SkillFormatError(what); }

// Both directions go through UTF-8, the encoding the JSON library expects in its strings.
QString skillQs(const std::string& text) { return QString::fromStdString(text); }
std::string skillSs(const QString& text) { return text.toStdString(); }

// An explicit null counts as absent, so "icon": null reads the same as no icon key at all.
bool skillHas(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// The result refers into the object passed in, so it is valid only while that object lives.
const json& skillKey(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) skillFail(std::string("missing \"") + key + "\"");
  return *it;
}

void skillObject(const json& value, const char* what) {
  if (!value.is_object()) skillFail(std::string(what) + " is not an object");
}

QString skillText(const json& value, const char* key) {
  if (!value.is_string()) skillFail(std::string("\"") + key + "\" is not a string");
  return skillQs(value.get<std::string>());
}

QString skillRequireText(const json& object, const char* key) { return skillText(skillKey(object, key), key); }

std::optional<QString> skillOptText(const json& object, const char* key) {
  if (!skillHas(object, key)) return std::nullopt;
  return skillText(object.at(key), key);
}

qint64 skillInt(const json& value, const char* key) {
  // 3.0 is a fraction to a reader that counts: no integer field takes it.
  if (!value.is_number_integer()) skillFail(std::string("\"") + key + "\" is not an integer");
  // The parser stores non-negative integers as unsigned 64-bit values. Without this check
  // 9223372036854775808, one above INT64_MAX, would come out of the conversion below as a negative
  // number.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
    skillFail(std::string("\"") + key + "\" is out of range");
  return value.get<qint64>();
}

// The fallback covers only a missing or null key; 1 or "true" throws instead of being converted.
bool skillFlag(const json& object, const char* key, bool fallback) {
  if (!skillHas(object, key)) return fallback;
  const json& value = object.at(key);
  if (!value.is_boolean()) skillFail(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

// One entry that isn't a string, null included, rejects the whole list, and the message names the
// list's key rather than the entry.
QStringList skillTextList(const json& value, const char* key) {
  if (!value.is_array()) skillFail(std::string("\"") + key + "\" is not an array");
  QStringList list;
  for (const json& entry : value) list.append(skillText(entry, key));
  return list;
}

QStringList skillRequireList(const json& object, const char* key) { return skillTextList(skillKey(object, key), key); }

QStringList skillOptList(const json& object, const char* key) {
  return skillHas(object, key) ? skillTextList(object.at(key), key) : QStringList();
}

json skillListJson(const QStringList& list) {
  // Starts as an explicit array because a default json value is null. An empty list would then be
  // written as null, which skillRequireList treats as missing when the file is read back.
  json array = json::array();
  for (const QString& entry : list) array.push_back(skillSs(entry));
  return array;
}

// Matching is exact and case-sensitive, and the position found becomes the enum value: "readWrite"
// is entry 2, so it gives ScopeGrant::readWrite. No return is needed after the loop because
// skillFail never returns.
template <typename E, size_t N>
E skillEnumNamed(const std::array<const char*, N>& names, const QString& name, const char* key) {
  for (size_t i = 0; i < N; ++i)
    if (name == QLatin1String(names[i])) return E(i);
  skillFail(std::string("\"") + key + "\" has the unknown name \"" + skillSs(name) + "\"");
}

}  // namespace

// These four index without a bounds check, so the argument must be a declared enumerator.
QString paramTypeName(ParamType type) { return QLatin1String(kSkillParamTypeNames[size_t(type)]); }
QString scopeGrantName(ScopeGrant grant) { return QLatin1String(kSkillScopeGrantNames[size_t(grant)]); }
QString skillAuthorName(SkillAuthor author) { return QLatin1String(kSkillAuthorNames[size_t(author)]); }
QString skillMinTierName(SkillMinTier tier) { return QLatin1String(kSkillMinTierNames[size_t(tier)]); }

bool isValidSkillId(const QString& id) {
  // The first word must start with a letter, later ones may start with a digit: "pdf-2" matches,
  // "2-pdf" and "pdf--2" don't. Being static, the pattern is built once.
  static const QRegularExpression pattern(QStringLiteral("^[a-z][a-z0-9]*(-[a-z0-9]+)*$"));
  return id.size() <= 48 && pattern.match(id).hasMatch();
}

// ---------------------------------------------------------------------------------------------

json SkillParameter::toJson() const {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output. Optional keys are left out when they hold what fromJson would assume anyway, while an
  // empty choices list is still written as [] and so stays distinct from no list.
  json out = json::object();
  out["key"] = skillSs(key);
  out["label"] = skillSs(label);
  out["type"] = skillSs(paramTypeName(type));
  out["required"] = required;
  if (!defaultValue.is_null()) out["default"] = defaultValue;
  if (scopeGrant != ScopeGrant::none) out["scopeGrant"] = skillSs(scopeGrantName(scopeGrant));
  if (choices) out["choices"] = skillListJson(*choices);
  return out;
}

SkillParameter SkillParameter::fromJson(const json& in) {
  skillObject(in, "a parameter");
  SkillParameter p;
  p.key = skillRequireText(in, "key");
  p.label = skillRequireText(in, "label");
  p.type = skillEnumNamed<ParamType>(kSkillParamTypeNames, skillRequireText(in, "type"), "type");
  p.required = skillFlag(in, "required", false);
  // Copied as raw JSON of whatever type; it isn't compared with the parameter's type or its
  // choices here.
  if (skillHas(in, "default")) p.defaultValue = in.at("default");
  if (const auto grant = skillOptText(in, "scopeGrant"))
    p.scopeGrant = skillEnumNamed<ScopeGrant>(kSkillScopeGrantNames, *grant, "scopeGrant");
  if (skillHas(in, "choices")) p.choices = skillTextList(in.at("choices"), "choices");
  return p;
}

json ModelRequirements::toJson() const {
  json out = json::object();
  out["minTier"] = skillSs(skillMinTierName(minTier));
  out["preferredFamilies"] = skillListJson(preferredFamilies);
  return out;
}

ModelRequirements ModelRequirements::fromJson(const json& in) {
  skillObject(in, "\"modelRequirements\"");
  ModelRequirements r;
  // Required once the object is present, although Skill::fromJson lets the whole object be left
  // out.
  r.minTier = skillEnumNamed<SkillMinTier>(kSkillMinTierNames, skillRequireText(in, "minTier"), "minTier");
  r.preferredFamilies = skillOptList(in, "preferredFamilies");
  return r;
}

json SkillScopeTemplate::toJson() const {
  json out = json::object();
  out["allowedRoots"] = skillListJson(allowedRoots);
  out["readOnlyRoots"] = skillListJson(readOnlyRoots);
  out["allowTmpWorkspace"] = allowTmpWorkspace;
  out["deniedPathSuffixes"] = skillListJson(deniedPathSuffixes);
  return out;
}

SkillScopeTemplate SkillScopeTemplate::fromJson(const json& in) {
  skillObject(in, "\"scopeTemplate\"");
  SkillScopeTemplate s;
  s.allowedRoots = skillRequireList(in, "allowedRoots");
  s.readOnlyRoots = skillRequireList(in, "readOnlyRoots");
  // Read with skillKey rather than skillFlag, so a missing value is an error instead of a silent
  // false. All four scope keys have to be spelled out, empty lists included.
  const auto& tmp = skillKey(in, "allowTmpWorkspace");
  if (!tmp.is_boolean()) skillFail("\"allowTmpWorkspace\" is not a boolean");
  s.allowTmpWorkspace = tmp.get<bool>();
  s.deniedPathSuffixes = skillRequireList(in, "deniedPathSuffixes");
  return s;
}

json SkillBudget::toJson() const {
  json out = json::object();
  out["steps"] = steps;
  out["durationSeconds"] = durationSeconds;
  // An absent limit and a limit of 0 differ: 0 is written and read back as 0.
  if (maxMessages) out["maxMessages"] = *maxMessages;
  return out;
}

// Only the integer type and the 64-bit range are checked, so zero and negative numbers are
// accepted here.
SkillBudget SkillBudget::fromJson(const json& in) {
  skillObject(in, "\"budget\"");
  SkillBudget b;
  b.steps = skillInt(skillKey(in, "steps"), "steps");
  b.durationSeconds = skillInt(skillKey(in, "durationSeconds"), "durationSeconds");
  if (skillHas(in, "maxMessages")) b.maxMessages = skillInt(in.at("maxMessages"), "maxMessages");
  return b;
}

json SkillGoalTemplate::toJson() const {
  json out = json::object();
  out["statement"] = skillSs(statement);
  json list = json::array();
  for (const auto& criterion : criteria) list.push_back(criterion);
  out["criteria"] = list;
  out["deliverables"] = skillListJson(deliverables);
  out["constraints"] = skillListJson(constraints);
  return out;
}

SkillGoalTemplate SkillGoalTemplate::fromJson(const json& in) {
  skillObject(in, "\"goalTemplate\"");
  SkillGoalTemplate g;
  g.statement = skillRequireText(in, "statement");
  const auto& criteria = skillKey(in, "criteria");
  if (!criteria.is_array()) skillFail("\"criteria\" is not an array");
  for (const auto& criterion : criteria) {
    skillObject(criterion, "a criterion");
    // Kept exactly as read; nothing inside a criterion is checked beyond its being an object.
    g.criteria.append(criterion);
  }
  g.deliverables = skillOptList(in, "deliverables");
  g.constraints = skillOptList(in, "constraints");
  return g;
}

json PlanTemplateAction::toJson() const {
  json out = json::object();
  out["tool"] = skillSs(tool);
  out["args"] = args;
  if (ifNeeded) out["ifNeeded"] = true;
  return out;
}

PlanTemplateAction PlanTemplateAction::fromJson(const json& in) {
  skillObject(in, "a plan step");
  PlanTemplateAction a;
  a.tool = skillRequireText(in, "tool");
  // A step without arguments must still carry "args": {}, since a missing or null value throws.
  a.args = skillKey(in, "args");
  skillObject(a.args, "\"args\"");
  a.ifNeeded = skillFlag(in, "ifNeeded", false);
  return a;
}

json Skill::toJson() const {
  json out = json::object();
  out["id"] = skillSs(id);
  out["version"] = version;
  out["name"] = skillSs(name);
  out["description"] = skillSs(description);
  if (icon) out["icon"] = skillSs(*icon);
  out["author"] = skillSs(skillAuthorName(author));
  json params = json::array();
  for (const auto& p : parameters) params.push_back(p.toJson());
  out["parameters"] = params;
  out["modelRequirements"] = modelRequirements.toJson();
  out["toolAllowlist"] = skillListJson(toolAllowlist);
  out["scopeTemplate"] = scopeTemplate.toJson();
  out["budget"] = budget.toJson();
  if (systemPrompt) out["systemPrompt"] = skillSs(*systemPrompt);
  out["goalTemplate"] = goalTemplate.toJson();
  // No plan leaves the key out, while an empty plan is written as [], so both survive a round
  // trip.
  if (planTemplate) {
    json plan = json::array();
    for (const auto& step : *planTemplate) plan.push_back(step.toJson());
    out["planTemplate"] = plan;
  }
  out["followUps"] = skillListJson(followUps);
  return out;
}

Skill Skill::fromJson(const json& in) {
  skillObject(in, "a skill");
  Skill s;
  // Any string passes here; isValidSkillId is a separate check that this reader doesn't make.
  s.id = skillRequireText(in, "id");
  // Without the key the member's default of 1 stays. A missing author likewise stays
  // SkillAuthor::user.
  if (skillHas(in, "version")) s.version = skillInt(in.at("version"), "version");
  s.name = skillRequireText(in, "name");
  s.description = skillRequireText(in, "description");
  s.icon = skillOptText(in, "icon");
  if (const auto author = skillOptText(in, "author"))
    s.author = skillEnumNamed<SkillAuthor>(kSkillAuthorNames, *author, "author");
  const auto& params = skillKey(in, "parameters");
  if (!params.is_array()) skillFail("\"parameters\" is not an array");
  // Counted before any entry is converted, so an oversized list is refused without building its
  // parameters: 200 pass, 201 throw.
  if (params.size() > size_t(kMaxParameters))
    skillFail("\"parameters\" holds more than " + std::to_string(kMaxParameters) + " entries");
  for (const auto& p : params) s.parameters.append(SkillParameter::fromJson(p));
  if (skillHas(in, "modelRequirements")) s.modelRequirements = ModelRequirements::fromJson(in.at("modelRequirements"));
  s.toolAllowlist = skillRequireList(in, "toolAllowlist");
  s.scopeTemplate = SkillScopeTemplate::fromJson(skillKey(in, "scopeTemplate"));
  s.budget = SkillBudget::fromJson(skillKey(in, "budget"));
  s.systemPrompt = skillOptText(in, "systemPrompt");
  s.goalTemplate = SkillGoalTemplate::fromJson(skillKey(in, "goalTemplate"));
  if (skillHas(in, "planTemplate")) {
    const auto& plan = in.at("planTemplate");
    if (!plan.is_array()) skillFail("\"planTemplate\" is not an array");
    QList<PlanTemplateAction> steps;
    for (const auto& step : plan) steps.append(PlanTemplateAction::fromJson(step));
    // Assigned even when no steps were read, which keeps "planTemplate": [] distinct from a
    // missing or null key.
    s.planTemplate = steps;
  }
  s.followUps = skillOptList(in, "followUps");
  return s;
}

}  // namespace corvelle::app

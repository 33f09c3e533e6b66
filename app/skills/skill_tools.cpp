/*
 * Answers the two tool calls with which a model writes a skill and lists the skills. dispatch()
 * picks the method by name; create() checks its arguments, builds a skill and saves it through the
 * registry, and list() reports what that registry holds. The registry reads the folder once, so
 * files others add later do not show up here. Refused arguments raise AgentToolError with a text
 * that tells the model what to change, and successful answers are JSON.
 */
#include "skills/skill_tools.h"

#include "agents/model/agent_prompt_builder.h"
#include "agents/tools/agent_tool_registry.h"
#include "tools/tool_error.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// A value as the model's text: a string as it is, nothing for null, anything else as JSON.
QString skillToolText(const ojson& value) {
  // Models do not keep strictly to types, so the number 5 becomes "5" and true becomes "true"
  // rather than an error.
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return QString();
  return QString::fromStdString(value.dump());
}

// A missing key, a null and a string of blanks all give an empty string, so callers test only
// isEmpty().
QString skillToolArg(const ojson& args, const char* key) {
  if (!args.is_object()) return QString();
  const auto it = args.find(key);
  return it == args.end() ? QString() : skillToolText(*it).trimmed();
}

}  // namespace

QStringList SkillTools::toolNames() { return {QStringLiteral("skill_create"), QStringLiteral("skill_list")}; }

SkillTools& SkillTools::shared() {
  static SkillTools tools;
  return tools;
}

void SkillTools::ensureRegistry() { _registry.initialize(); }

QString SkillTools::dispatch(const QString& toolName, const ojson& args) {
  if (toolName == u"skill_create") return create(args);
  if (toolName == u"skill_list") return list();
  throw AgentToolError(toolName + QStringLiteral(": not a skill tool"));
}

QString SkillTools::create(const ojson& args) {
  const QString id = skillToolArg(args, "id");
  if (!isValidSkillId(id))
    throw AgentToolError(
        QStringLiteral(
            "skill_create: \"id\" must be lowercase words joined by hyphens, e.g. \"water-check\" — got \"") +
        id + QStringLiteral("\". It becomes a filename."));
  const QString instructions = skillToolArg(args, "instructions");
  if (instructions.isEmpty())
    throw AgentToolError(
        QStringLiteral("skill_create: \"instructions\" is required — it is what the skill actually is. Say what to do, "
                       "step by step, in the second person."));
  // Comes after the checks that need no registry, so a bad id or missing instructions do not touch
  // the folder. Calls after the first successful one cost nothing.
  ensureRegistry();
  const std::optional<Skill> existing = _registry.get(id);
  // Only built-ins are protected: a skill by any other author under this id is replaced further
  // down, with a higher version.
  if (existing && existing->author == SkillAuthor::builtin)
    throw AgentToolError(QStringLiteral("skill_create: \"") + id +
                         QStringLiteral("\" is a built-in skill and cannot be replaced. Pick another id."));

  // A model can send any number of entries: a skill names a few tools and parameters.
  constexpr qsizetype kMaxEntries = 200;
  QStringList tools;
  if (args.is_object())
    if (const auto it = args.find("tools"); it != args.end() && it->is_array())
      for (const auto& entry : *it) {
        // Counts the entries kept, not those seen: blank ones are skipped without using up the
        // limit.
        if (tools.size() >= kMaxEntries) break;
        const QString tool = skillToolText(entry).trimmed();
        if (!tool.isEmpty()) tools.append(tool);
      }
  const QStringList known = AgentPromptBuilder::knownToolNames();
  const QSet<QString> knownSet(known.begin(), known.end());
  QStringList unknown;
  QStringList outward;
  for (const QString& tool : tools) {
    // All names are sorted before either list is reported, so one message holds every unknown
    // tool. Outward tools are reported only once no name is unknown.
    if (!knownSet.contains(tool))
      unknown.append(tool);
    else if (AgentToolRegistry::exfiltrationTools().contains(tool))
      outward.append(tool);
  }
  if (!unknown.isEmpty())
    throw AgentToolError(
        QStringLiteral("skill_create: no such tool: ") + unknown.join(QStringLiteral(", ")) +
        QStringLiteral(". Use skill_list to see existing skills, and only tools you have been given."));
  if (!outward.isEmpty())
    throw AgentToolError(QStringLiteral("skill_create: ") + outward.join(QStringLiteral(", ")) +
                         QStringLiteral(" cannot be granted to a skill written this way, because a skill can run "
                                        "unattended where nobody sees where the data goes. Build the skill without "
                                        "it, or add it by hand in Settings."));

  QList<SkillParameter> parameters;
  if (args.is_object())
    if (const auto it = args.find("parameters"); it != args.end() && it->is_array())
      for (const auto& entry : *it) {
        // The limit counts parameters accepted so far. Entries that are no objects or have no key
        // are dropped without an error, and the answer lists the keys that were kept.
        if (parameters.size() >= Skill::kMaxParameters) break;
        if (!entry.is_object()) continue;
        SkillParameter parameter;
        parameter.key = skillToolArg(entry, "key");
        if (parameter.key.isEmpty()) continue;
        const auto label = entry.find("label");
        // Only an absent or null label falls back to the key; a label of blanks becomes an empty
        // one.
        parameter.label = label != entry.end() && !label->is_null() ? skillToolText(*label).trimmed() : parameter.key;
        const auto required = entry.find("required");
        // Only a JSON true makes the parameter required; the string "true" and the number 1 leave
        // it optional.
        parameter.required = required != entry.end() && required->is_boolean() && required->get<bool>();
        parameters.append(parameter);
      }

  Skill skill;
  skill.id = id;
  // A new skill starts at 1, and replacing version 3 gives 4. At the largest qint64 the minimum
  // takes one off before one is added, so the version stays there instead of overflowing.
  skill.version = 1;
  // A hand-written file may already hold the largest version there is.
  if (existing) skill.version = std::min(existing->version, std::numeric_limits<qint64>::max() - 1) + 1;
  const QString name = skillToolArg(args, "name");
  skill.name = name.isEmpty() ? id : name;
  const QString description = skillToolArg(args, "description");
  // The same instructions serve as system prompt, goal statement and, when none is given, the
  // description that list() shows.
  skill.description = description.isEmpty() ? instructions : description;
  skill.author = SkillAuthor::user;
  skill.parameters = parameters;
  skill.modelRequirements.minTier = SkillMinTier::agentCapable;
  skill.toolAllowlist = tools;
  skill.budget = SkillBudget{10, 180, 14};
  skill.systemPrompt = instructions;
  skill.goalTemplate.statement = instructions;
  try {
    // The id has already passed the same check that save() makes, so an invalid_argument here
    // means the file would be too large, which is why the advice is to shorten the instructions. A
    // failed write raises std::runtime_error, which is not caught here.
    _registry.save(skill);
  } catch (const std::invalid_argument& e) {
    throw AgentToolError(QStringLiteral("skill_create: ") + QString::fromUtf8(e.what()) +
                         QStringLiteral(". Write shorter instructions."));
  }

  ojson keys = ojson::array();
  for (const auto& parameter : parameters) keys.push_back(parameter.key.toStdString());
  ojson toolList = ojson::array();
  for (const QString& tool : tools) toolList.push_back(tool.toStdString());
  ojson answer = ojson::object();
  answer["created"] = true;
  answer["id"] = id.toStdString();
  answer["name"] = skill.name.toStdString();
  // Built from the lists that were saved, not from the arguments, so the model can see which
  // entries were left out.
  answer["tools"] = toolList;
  answer["parameters"] = keys;
  return QString::fromStdString(answer.dump());
}

QString SkillTools::list() {
  ensureRegistry();
  ojson skills = ojson::array();
  for (const Skill& skill : _registry.getAll()) {
    ojson entry = ojson::object();
    entry["id"] = skill.id.toStdString();
    entry["name"] = skill.name.toStdString();
    entry["description"] = skill.description.toStdString();
    // Tells the model which ids create() will refuse to replace.
    entry["builtin"] = skill.author == SkillAuthor::builtin;
    skills.push_back(entry);
  }
  ojson answer = ojson::object();
  answer["skills"] = skills;
  return QString::fromStdString(answer.dump());
}

}  // namespace corvelle::app

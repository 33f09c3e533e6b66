#pragma once

// From a skill and the entered values to what an agent run is given: the checks (required
// values, installed tools, the plan's tools, the form of every folder root), the filled
// placeholders of scope, goal and plan, and whether the run is watched by the person.

#include "agents/agent_task.h"
#include "agents/tools/fs_scope.h"
#include "skills/skill.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace corvelle::app {

// Parameter key → value (text, number, true or false). A null value is present for the required
// check but fills no placeholder.
using SkillParamValues = std::map<QString, nlohmann::ordered_json>;

struct SkillBindResult {
  QStringList errors;
  std::optional<FsScope> scope;
  std::optional<Goal> goal;
  std::optional<QList<PlanTemplateAction>> plan;

  bool isValid() const { return errors.isEmpty(); }
};

class SkillValidator {
 public:
  // Reads nothing but the bound roots' folders and changes nothing. Throws the criterion
  // reader's error for a criterion object it refuses.
  static SkillBindResult bind(const Skill& skill, const QSet<QString>& installedTools, const SkillParamValues& values);

  // The text a value takes in a placeholder: 3, 2.5, true; none for null.
  static std::optional<QString> valueText(const nlohmann::ordered_json& value);
  // Whether `path` is `root` or lies beneath it by whole components, both normalised.
  static bool pathInside(const QString& path, const QString& root);
  // A root of a skill's scope names its folder through one parameter: "{{param}}", optionally
  // followed by a relative path without "..". Anything else ("/", "~", "C:\", "..") could point
  // a run at folders nobody picked.
  static bool isPlaceholderRoot(const QString& root);
};

// An imported skill, a user skill that has never run, and any skill holding a tool that can
// carry data away run with the person watching; the rest run unattended.
bool skillRunsSupervised(const Skill& skill, bool hasRunBefore);

}  // namespace corvelle::app

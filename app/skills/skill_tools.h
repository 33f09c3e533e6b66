#pragma once

// The agent tools that write and list skills. A written skill is the user's, needs an
// agent-capable model and never holds a tool that can carry data away: such a skill may later
// run with nobody watching.

#include <nlohmann/json.hpp>
#include "skills/skill_registry.h"

#include <QString>
#include <QStringList>

namespace corvelle::app {

class SkillTools {
 public:
  static QStringList toolNames();
  // The instance the agent tool registry routes to; its registry lives as long as the process.
  static SkillTools& shared();

  // The tool's answer as compact JSON text; throws AgentToolError with the text the model reads.
  // Every refusal comes before anything is written.
  QString dispatch(const QString& toolName, const nlohmann::ordered_json& args);

  SkillRegistry& registry() { return _registry; }

 private:
  QString create(const nlohmann::ordered_json& args);
  QString list();
  void ensureRegistry();

  SkillRegistry _registry;
};

}  // namespace corvelle::app

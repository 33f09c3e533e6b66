#include "skills/skill_runner.h"
#include "common/await_result.h"
#include "common/temp_home.h"

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::app;

TEST(SkillRunner, ValidationFailureStartsNothing) {
  test::TempHome home;
  AgentRuntime runtime;
  Skill skill;
  skill.id = QStringLiteral("tidy");
  skill.name = QStringLiteral("Tidy");
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("teleport"), QStringLiteral("fly")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  try {
    test::resultOf(SkillRunner::launch(runtime, skill, {}, {}, QStringLiteral("mock"), AgentModelTier::agentCapable));
    ADD_FAILURE() << "launched";
  } catch (const AgentRuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Skill validation failed: Missing required parameter: folder; Tool not installed: teleport; "
                 "Tool not installed: fly");
  }
  EXPECT_TRUE(runtime.listTasks().isEmpty());
  EXPECT_FALSE(runtime.skillHasRunBefore(QStringLiteral("tidy")));
}

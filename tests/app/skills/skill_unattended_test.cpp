/*
 * Runs one skill through the agent runtime twice, changing just the skill's author, and checks who
 * decides about a tool call that needs approval. A scripted driver takes the model's place and
 * calls schedule_reminder, an AgentToolRegistry gates the call, and the launch callbacks count the
 * questions that reach the person. The runtime stores the task's steps, so the test waits until
 * the task is inactive and then reads the refusal from the stored observation.
 */
#include "agents/tools/agent_tool_registry.h"
#include "app/agents/agent_core_support.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "skills/skill_runner.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::app;

namespace skill_unattended_test {

// A skill that reaches outside once: with nobody watching, the call is refused with a word to
// the model; with the person watching, the person is asked.
TEST(SkillUnattended, OutwardCallIsRefusedNotApprovedUnasked) {
  test::TempHome home;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  AgentRuntime runtime;
  runtime.setDriverFactory([](AgentDriverContext context) {
    const ToolArgs reminder = {{"text", "water the plants"}, {"whenIso", "2031-01-01T09:00:00"}};
    return std::make_unique<test::ScriptedDriver>(
        QList<test::ScriptLine>{test::CallTool{"schedule_reminder", reminder}, test::Finish{"done"}},
        std::move(context));
  });
  runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int> window) {
    return std::make_unique<AgentToolRegistry>(std::move(request), task, window);
  });
  int asked = 0;
  // The presenter of an unattended run answers for the person.
  const AgentRunCallbacks approveAll{
      [&](QString, int) -> QCoro::Task<ApprovalOutcome> {
        // The count shows whether the question arrived at all. The answer is deny, so the
        // supervised case ends in "Denied by user." and not in a created reminder.
        ++asked;
        co_return ApprovalOutcome::deny;
      },
      [](QString, nlohmann::ordered_json, std::optional<QString>,
         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); }};

  Skill skill;
  skill.id = QStringLiteral("plant-reminder");
  skill.name = QStringLiteral("Plant reminder");
  skill.author = SkillAuthor::builtin;
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("schedule_reminder")};
  // The {{folder}} placeholder matches the parameter id above, and values supplies the temporary
  // folder's path for it.
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {4, 60, 5};
  skill.goalTemplate.statement = QStringLiteral("Remind me");
  const SkillParamValues values{{QStringLiteral("folder"), folder.path().toStdString()}};
  const QSet<QString> installed{QStringLiteral("schedule_reminder")};

  struct Case {
    SkillAuthor author;
    bool supervised;
    int asks;
  };
  for (const Case& c : {Case{SkillAuthor::builtin, false, 0}, Case{SkillAuthor::imported, true, 1}}) {
    skill.author = c.author;
    // One counter serves both cases, so it starts again from zero before the launch.
    asked = 0;
    const AgentTask task = test::resultOf(SkillRunner::launch(runtime, skill, values, installed, QStringLiteral("mock"),
                                                              AgentModelTier::skillCapable, approveAll));
    ASSERT_EQ(task.supervised, c.supervised);
    // The launch can hand back the task while it is still running, so the steps are read after it
    // has gone inactive.
    ASSERT_TRUE(test::waitUntil([&] { return !runtime.isActive(task.id); }));
    EXPECT_EQ(asked, c.asks);
    const auto steps = runtime.persistence().loadSteps(task.id);
    const auto observation =
        std::find_if(steps.begin(), steps.end(), [](const AgentStep& s) { return s.as<ObservationStep>() != nullptr; });
    // Stops here when no observation was stored, because the iterator is dereferenced next.
    ASSERT_NE(observation, steps.end());
    const ObservationStep* seen = observation->as<ObservationStep>();
    EXPECT_FALSE(seen->success);
    if (c.supervised) {
      EXPECT_EQ(seen->result.error, QStringLiteral("Denied by user."));
    } else {
      EXPECT_EQ(
          seen->result.error,
          QStringLiteral("schedule_reminder needs the person's approval, and nobody is asked during an unattended "
                         "run, so it was not run. Carry on without it and say in your answer what is left for the "
                         "person to do."));
    }
  }
}

}  // namespace skill_unattended_test

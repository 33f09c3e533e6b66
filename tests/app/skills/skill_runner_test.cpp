/*
 * Launches skills through SkillRunner on a local AgentRuntime whose driver and tool gate are
 * replaced by test doubles, so no model is involved. launch() validates the skill against the
 * given values and installed tools, fills the {{...}} placeholders and returns the started task,
 * or throws before a task exists. The tests compare that task's goal, scope, supervision and time
 * budget with the skill. Since the run goes on after launch() returns, they wait until it is no
 * longer active before launching again or letting the runtime go.
 */
#include "skills/skill_runner.h"
#include "app/agents/agent_core_support.h"
#include "common/await_result.h"
#include "common/temp_home.h"

#include <QTemporaryDir>

#include <limits>

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::app;

// No values and an empty set of installed tools are passed, so the required folder and both tools
// are refused together. The message gathers the errors, parameter first and then tools in
// allowlist order, joined by "; ".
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
    // Without this line a launch that wrongly succeeded would skip the catch block and its check.
    ADD_FAILURE() << "launched";
  } catch (const AgentRuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Skill validation failed: Missing required parameter: folder; Tool not installed: teleport; "
                 "Tool not installed: fly");
  }
  // A refused launch leaves no trace: no task is listed, and the skill still counts as never run.
  EXPECT_TRUE(runtime.listTasks().isEmpty());
  EXPECT_FALSE(runtime.skillHasRunBefore(QStringLiteral("tidy")));
}

// Launches the same skill twice on one runtime. Between the passes just the allowlist changes, so
// a difference in supervision can come from nothing else.
TEST(SkillRunner, LaunchHandsOverTheBoundRunAndItsSupervision) {
  test::TempHome home;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  AgentRuntime runtime;
  // The scripted driver finishes on its first line, so each run ends by itself without calling a
  // tool.
  runtime.setDriverFactory([](AgentDriverContext context) {
    return std::make_unique<test::ScriptedDriver>(QList<test::ScriptLine>{test::Finish{"done"}}, std::move(context));
  });
  runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
    return std::make_unique<test::SmallToolGate>(task, std::move(request), QSet<QString>{});
  });
  // The callbacks travel with the launch; the runtime was never configured.
  const AgentRunCallbacks callbacks{
      [&](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
      [&](QString, nlohmann::ordered_json, std::optional<QString>,
          std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); }};
  Skill skill;
  skill.id = QStringLiteral("mail-notes");
  skill.name = QStringLiteral("Mail notes");
  skill.author = SkillAuthor::builtin;
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("calculator")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {4, 60, 5};
  skill.goalTemplate.statement = QStringLiteral("Sum the notes in {{folder}}");
  const SkillParamValues values{{QStringLiteral("folder"), folder.path().toStdString()}};
  // send_email is installed from the start, though the first pass doesn't allow it. This shows
  // that supervision follows the skill's own allowlist and not what the app has installed.
  const QSet<QString> installed{QStringLiteral("calculator"), QStringLiteral("send_email")};

  // The order matters because append() changes the skill for good: the first pass allows
  // calculator alone and expects false, the second allows send_email too and expects true.
  for (const bool outward : {false, true}) {
    if (outward) skill.toolAllowlist.append(QStringLiteral("send_email"));
    const AgentTask task = test::resultOf(SkillRunner::launch(runtime, skill, values, installed, QStringLiteral("mock"),
                                                              AgentModelTier::skillCapable, callbacks));
    // A built-in runs unattended unless it holds a tool that can carry data away.
    EXPECT_EQ(task.supervised, outward);
    EXPECT_EQ(task.skillId, QStringLiteral("mail-notes"));
    // The placeholder is filled in the goal text and in the scope's roots alike, both with the
    // path given in values.
    EXPECT_EQ(task.goal.statement, QStringLiteral("Sum the notes in ") + folder.path());
    EXPECT_EQ(task.scope["allowedRoots"], nlohmann::ordered_json::array({folder.path().toStdString()}));
    // Lets this run end before the next pass launches, and before the runtime is destroyed at the
    // end of the test.
    ASSERT_TRUE(test::waitUntil([&] { return !runtime.isActive(task.id); }));
  }
}

// The budget comes from a skill file and may hold any 64-bit number. launch() must bring it into
// the range from 0 to kMaxDurationSeconds, or the conversion to milliseconds would overflow.
TEST(SkillRunner, AFilesHugeTimeBudgetIsCutBeforeTheRuntimeCountsItInMilliseconds) {
  test::TempHome home;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  AgentRuntime runtime;
  runtime.setDriverFactory([](AgentDriverContext context) {
    return std::make_unique<test::ScriptedDriver>(QList<test::ScriptLine>{test::Finish{"done"}}, std::move(context));
  });
  runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
    return std::make_unique<test::SmallToolGate>(task, std::move(request), QSet<QString>{});
  });
  const AgentRunCallbacks callbacks{
      [&](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
      [&](QString, nlohmann::ordered_json, std::optional<QString>,
          std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); }};
  Skill skill;
  skill.id = QStringLiteral("forever");
  skill.name = QStringLiteral("Forever");
  skill.author = SkillAuthor::builtin;
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true}};
  skill.toolAllowlist = {QStringLiteral("calculator")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.goalTemplate.statement = QStringLiteral("Wait in {{folder}}");
  const SkillParamValues values{{QStringLiteral("folder"), folder.path().toStdString()}};
  // A qint64 ends near 9.223e18. The second value, 9.3e15 seconds, fits as it is but makes 9.3e18
  // milliseconds, just past that end, so checking the seconds alone for overflow wouldn't catch
  // it. The negative value covers the lower end.
  for (const qint64 seconds : {std::numeric_limits<qint64>::max(), qint64(9'300'000'000'000'000LL), qint64(-5)}) {
    skill.budget = {4, seconds, std::nullopt};
    const AgentTask task =
        test::resultOf(SkillRunner::launch(runtime, skill, values, {QStringLiteral("calculator")},
                                           QStringLiteral("mock"), AgentModelTier::skillCapable, callbacks));
    // Both huge values come out as the maximum and -5 comes out as 0; neither end makes the launch
    // fail.
    EXPECT_EQ(task.timeBudgetSeconds, seconds < 0 ? 0 : SkillRunner::kMaxDurationSeconds) << seconds;
    // Even a task with a budget of 0 seconds has to reach its end, not stay active.
    ASSERT_TRUE(test::waitUntil([&] { return !runtime.isActive(task.id); }));
  }
}

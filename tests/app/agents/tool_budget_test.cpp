/*
 * Checks three parts of the agent tools: the character budgets worked out from a model's context
 * window, the stored on/off switches for tools, and the workspace folder that agents write to. The
 * switches and the workspace are reached through static calls, so their tests reset that state
 * around the steps that depend on it. Each of those two tests also opens a TempHome before
 * touching preferences or folders.
 */
#include "agents/tools/tool_budget.h"
#include "agents/tools/orvik_workspace.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "tools/tool_prefs.h"

#include <QDir>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

TEST(ToolBudget, ObservationAndPreambleExamples) {
  // The expected values fit 60% of the window, rounded and held between 400 and 4000: 4096 gives
  // 2457.6, so 2458, while 300 gives 180 and is raised to 400. A zero, negative or unknown window
  // gives no budget.
  const std::pair<std::optional<int>, std::optional<int>> observations[] = {
      {4096, 2458}, {2048, 1229}, {1000, 600}, {300, 400}, {32768, 4000},
      {666, 400},   {6667, 4000}, {0, {}},     {-5, {}},   {std::nullopt, {}}};
  for (auto [window, chars] : observations)
    EXPECT_EQ(app::ToolBudget::observationCharsFor(window), chars) << window.value_or(-999);
  EXPECT_EQ(app::ToolBudget::preambleCharsFor(4096, 2000), 8635);
  // A window too small for the 2000 gives 0, not a negative budget; only an unknown window gives
  // none.
  EXPECT_EQ(app::ToolBudget::preambleCharsFor(1024, 2000), 0);
  EXPECT_EQ(app::ToolBudget::preambleCharsFor(100, 0), 0);
  EXPECT_EQ(app::ToolBudget::preambleCharsFor(std::nullopt, 0), std::nullopt);
}

// A switch stored off counts as off for a gate that awaits the load, even before start-up ran it.
TEST(AgentToolSwitches, GateWaitsForTheStoredSwitches) {
  TempHome home;
  platform::Preferences::instance().setStringList("disabled_agent_tools", {"grep"});
  app::AgentToolPrefs::resetForTesting();
  finish(app::AgentToolPrefs::ensureLoaded());
  EXPECT_FALSE(app::AgentToolPrefs::isEnabled("grep"));
  finish(app::AgentToolPrefs::setEnabled("grep", true));
  finish(app::AgentToolPrefs::ensureLoaded());
  EXPECT_TRUE(app::AgentToolPrefs::isEnabled("grep"));

  // A switch changed before start-up loaded the others keeps them.
  platform::Preferences::instance().setStringList("disabled_agent_tools", {"grep"});
  // Dropping the loaded state makes setEnabled the first call to meet the stored list, so it must
  // merge with "grep", not replace it.
  app::AgentToolPrefs::resetForTesting();
  finish(app::AgentToolPrefs::setEnabled("web_search", false));
  EXPECT_EQ(platform::Preferences::instance().getStringList("disabled_agent_tools"),
            QStringList({"grep", "web_search"}));
  app::AgentToolPrefs::resetForTesting();
}

TEST(OrvikWorkspace, MadeAgainWhenDeleted) {
  TempHome home;
  app::OrvikWorkspace::resetForTesting();
  QStringList made;
  app::OrvikWorkspace::addCreatedListener([&made](const QString& folder) { made << folder; });
  const QString folder = resultOf(app::OrvikWorkspace::directory());
  EXPECT_TRUE(folder.endsWith("/documents/orvik_workspace"));
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_EQ(resultOf(app::OrvikWorkspace::directory()), folder);
  // The second directory() call found the folder in place, so the listener heard of one creation
  // only.
  EXPECT_EQ(made.size(), 1);
  ASSERT_TRUE(QDir(folder).removeRecursively());
  EXPECT_EQ(resultOf(app::OrvikWorkspace::directory()), folder);
  EXPECT_TRUE(QDir(folder).exists());
  // The same path appears twice because deleting the folder made the next call create and announce
  // it again.
  EXPECT_EQ(made, QStringList({folder, folder}));
  const app::FsScope scope = resultOf(app::OrvikWorkspace::scope());
  EXPECT_EQ(scope.allowedRoots(), QStringList{folder});
  EXPECT_TRUE(scope.resolve(folder + "/notes.md", app::FsOperation::create).allowed);
  app::OrvikWorkspace::resetForTesting();
}

}  // namespace
}  // namespace corvelle::test

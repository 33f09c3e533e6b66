// The mini-app family wired at start-up, run by name through the real agent tool registry on a
// temporary home: the store follows the workspace folder, and the apps' signatures reach the agents.

#include "agents/agent_app_signatures.h"
#include "agents/agent_task.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/orvik_workspace.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "mini_apps/mini_app_tools.h"
#include "platform/app_paths.h"
#include "startup/agent_tools_wiring.h"
#include "tools/tool_prefs.h"

#include <QFile>

#include <gtest/gtest.h>

namespace mini_app_wiring_test {

using namespace corvelle::app;
using corvelle::test::resultOf;
using Json = nlohmann::ordered_json;

struct Wiring : ::testing::Test {
  void SetUp() override {
    AgentToolPrefs::resetForTesting();
    AgentToolRegistry::resetFamiliesForTesting();
    OrvikWorkspace::resetForTesting();
    MiniAppTools::resetForTesting();
    wireAgentTools();
  }
  void TearDown() override {
    AgentToolPrefs::resetForTesting();
    AgentToolRegistry::resetFamiliesForTesting();
    OrvikWorkspace::resetForTesting();
    MiniAppTools::resetForTesting();
    AgentAppSignatures::setProvider({});
  }
  static std::pair<bool, QString> call(const QString& tool, const Json& args) {
    AgentTask task = AgentTask::adHoc("task-1", "Track my water", Goal{}, std::nullopt, Json::object(),
                                      {"app_create", "app_list"}, "tiny");
    AgentToolRegistry gate([](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                           task);
    const QList<AgentStep> steps = resultOf(gate.execute(ToolCall{"c1", tool, args}, 0));
    const ObservationStep& seen = *steps.last().as<ObservationStep>();
    return {seen.success, seen.success ? seen.result.result : seen.result.error.value_or(QString())};
  }
  corvelle::test::TempHome home;
};

TEST_F(Wiring, AppsAreMadeAndRunThroughTheRegistryInTheWorkspace) {
  EXPECT_TRUE(AgentToolRegistry::installedToolNames().contains(QStringLiteral("app_create")));
  const auto [made, text] =
      call("app_create", Json{{"slug", "water"}, {"name", "Water"}, {"template", "tracker"}, {"field", "ml"}});
  ASSERT_TRUE(made) << text.toStdString();
  const QString folder = corvelle::platform::AppPaths::documentsDir() + QStringLiteral("/orvik_workspace/apps/water");
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/app.json")));

  const auto [added, record] = call("water_add", Json{{"record", {{"ml", 250}}}});
  ASSERT_TRUE(added) << record.toStdString();
  const auto [listed, list] = call("water_list", Json::object());
  ASSERT_TRUE(listed) << list.toStdString();
  EXPECT_EQ(Json::parse(list.toStdString())["records"][0]["ml"], 250);
  const auto [missing, why] = call("water_nope", Json::object());
  EXPECT_FALSE(missing);
  EXPECT_TRUE(why.contains(QStringLiteral("water_nope: no such mini-app action"))) << why.toStdString();

  const QMap<QString, QString> signatures = AgentAppSignatures::current();
  EXPECT_EQ(signatures.keys(), (QStringList{"water_add", "water_list", "water_remove"}));
  EXPECT_EQ(signatures.value(QStringLiteral("water_add")),
            QStringLiteral("water_add({\"record\": {\"<field>\": \"<value>\"}})"));
}

}  // namespace mini_app_wiring_test

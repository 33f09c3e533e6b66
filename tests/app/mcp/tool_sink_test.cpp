// MCP tools in the app's tool registry: registered with their server's descriptions and
// schemas, called through the tool executor, switched off for good, gone with their server,
// and the start-up path that connects the stored servers. Against the reference servers.

#include "common/await_result.h"
#include "mcp/mcp_manager.h"
#include "mcp/mcp_tool.h"
#include "mcp_peers.h"
#include "platform/preferences.h"
#include "tools/tool_executor.h"
#include "tools/tool_prefs.h"
#include "tools/tool_registry.h"
#include "tools/tools_init.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using namespace corvelle::test;
using json = nlohmann::ordered_json;

namespace {

const QString kServer = QStringLiteral("everything");
const QString kEcho = QStringLiteral("mcp__everything__echo");

MCPServerConfig everythingConfig() {
  MCPServerConfig c;
  c.id = kServer;
  c.name = QStringLiteral("Everything");
  c.description = QStringLiteral("reference server");
  c.transportType = MCPTransportType::stdio;
  c.command = nodeProgram();
  c.arguments = QStringList{everythingServer(), QStringLiteral("stdio")};
  c.iconEmoji = QStringLiteral("🧪");
  return c;
}

// One run of the app's MCP side: a manager whose tools go into the registry through the sink.
struct AppRun {
  AppRun() : sink(&manager) {
    manager.setToolSink(&sink);
    McpClientOptions options;
    options.connectAttempts = 1;
    manager.setClientOptions(options);
    manager.setScheduler([](int, std::function<void()>) {});
  }
  MCPManager manager;
  MCPRegistrySink sink;
};

class McpToolSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolRegistry::instance().resetForTesting();
    ToolExecutor::resetForTesting();
    AgentToolPrefs::resetForTesting();
    ToolExecutor::setClockForTesting([this] { return clock; });
  }
  void TearDown() override {
    ToolExecutor::resetForTesting();
    ToolRegistry::instance().resetForTesting();
  }

  ToolRegistry& registry() { return ToolRegistry::instance(); }
  // Each call a second later than the last, clear of the executor's spacing.
  ToolResult execute(const QString& name, json arguments, ToolConfirmation confirm) {
    clock = clock.addSecs(1);
    return resultOf(ToolExecutor::executeTool(name, std::move(arguments), std::move(confirm)));
  }
  static ToolConfirmation answer(bool yes, QStringList* asked = nullptr) {
    return [yes, asked](QString name, ToolArgs) -> QCoro::Task<bool> {
      if (asked) *asked << name;
      co_return yes;
    };
  }

  TempHome home;
  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
};

}  // namespace

TEST_F(McpToolSinkTest, ServerToolsJoinTheRegistryAndRunThroughTheExecutor) {
  REQUIRE_MCP_PEERS();
  AppRun run;
  finish(run.manager.addServer(everythingConfig()));
  run.manager.approveCommand(kServer);
  ASSERT_TRUE(resultOf(run.manager.connectServer(kServer)));

  const auto echo = registry().getTool(kEcho);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->description, QStringLiteral("Echoes back the input string (via MCP: everything)"));
  EXPECT_EQ(echo->parameters["type"], "object");
  EXPECT_EQ(echo->parameters["properties"]["message"]["type"], "string");
  EXPECT_EQ(echo->parameters["required"], json::array({"message"}));
  EXPECT_EQ(echo->category, ToolCategory::mcp);
  EXPECT_TRUE(echo->requiresConfirmation);
  EXPECT_TRUE(echo->requiresNetwork);
  EXPECT_EQ(echo->iconOrDefault(), QStringLiteral("🧪"));
  EXPECT_TRUE(registry().isToolEnabled(kEcho));
  const auto* mcpTool = dynamic_cast<const MCPTool*>(echo.get());
  ASSERT_TRUE(mcpTool);
  EXPECT_EQ(mcpTool->toString(),
            QStringLiteral("MCPTool(name: mcp__everything__echo, server: everything, original: echo)"));
  // Every tool the server offers is there, in the server's own order.
  QStringList registered;
  for (const auto& t : registry().getAllTools()) registered << t->name;
  EXPECT_EQ(registered, run.manager.state(kServer)->availableTools);

  // The person is asked first; the server's answer comes back as the tool result.
  QStringList asked;
  const auto ok = execute(kEcho, json{{"message", "hello"}}, answer(true, &asked));
  EXPECT_TRUE(ok.success) << ok.error.value_or(QString()).toStdString();
  EXPECT_EQ(ok.result, QStringLiteral("Echo: hello"));
  EXPECT_EQ(ok.toolName, kEcho);
  EXPECT_EQ(asked, QStringList{kEcho});

  const auto declined = execute(kEcho, json{{"message", "no"}}, answer(false));
  EXPECT_FALSE(declined.success);
  EXPECT_EQ(declined.error, QStringLiteral("User cancelled tool execution: ") + kEcho);

  // Long answers reach the model cut at 8,000 characters.
  const std::string longText(9000, 'x');
  const auto cut = execute(kEcho, json{{"message", longText}}, answer(true));
  ASSERT_TRUE(cut.success);
  EXPECT_EQ(cut.result, QStringLiteral("Echo: ") + QString(7994, QLatin1Char('x')) +
                            QStringLiteral("\n\n...[truncated: response exceeded 8000 characters]"));

  // A call the server refuses is a failed result, not a thrown error.
  const auto refused = execute(QStringLiteral("mcp__everything__get-sum"), json{{"a", "x"}}, answer(true));
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.error->contains(QStringLiteral("mcp__everything__get-sum"))) << refused.error->toStdString();
  EXPECT_TRUE(refused.result.isEmpty());

  finish(run.manager.disconnectServer(kServer));
  EXPECT_TRUE(registry().getAllTools().isEmpty());
  const auto gone = execute(kEcho, json{{"message", "hi"}}, answer(true));
  EXPECT_FALSE(gone.success);
  EXPECT_TRUE(gone.error->startsWith(QStringLiteral("Tool \"mcp__everything__echo\" not found.")));
}

TEST_F(McpToolSinkTest, SwitchedOffToolStaysOffAfterReconnectAndRestart) {
  REQUIRE_MCP_PEERS();
  const QString sum = QStringLiteral("mcp__everything__get-sum");
  {
    AppRun run;
    finish(run.manager.addServer(everythingConfig()));
    run.manager.approveCommand(kServer);
    ASSERT_TRUE(resultOf(run.manager.connectServer(kServer)));
    finish(registry().setToolEnabled(kEcho, false));
    EXPECT_EQ(MCPRegistrySink::switchedOffNames(), QStringList{kEcho});

    finish(run.manager.disconnectServer(kServer));
    ASSERT_FALSE(registry().getTool(kEcho));
    ASSERT_TRUE(resultOf(run.manager.connectServer(kServer)));
    ASSERT_TRUE(registry().getTool(kEcho));
    EXPECT_FALSE(registry().isToolEnabled(kEcho));
    EXPECT_TRUE(registry().isToolEnabled(sum));
    const auto refused = execute(kEcho, json{{"message", "hi"}}, answer(true));
    EXPECT_EQ(refused.error, QStringLiteral("Tool \"mcp__everything__echo\" is currently disabled. Enable it in "
                                            "Settings > Tools to use it."));
  }

  // A new run over the same home: stored servers connect by themselves, the switch holds.
  corvelle::platform::Preferences::resetForTesting();
  registry().resetForTesting();
  {
    AppRun run;
    finish(run.manager.initialize());
    ASSERT_TRUE(waitUntil([&] { return registry().getTool(kEcho) != nullptr; }, 30000));
    EXPECT_FALSE(registry().isToolEnabled(kEcho));
    EXPECT_TRUE(registry().isToolEnabled(sum));

    // Switching it back on is remembered too.
    finish(registry().setToolEnabled(kEcho, true));
    EXPECT_TRUE(MCPRegistrySink::switchedOffNames().isEmpty());
    finish(run.manager.disconnectServer(kServer));
    ASSERT_TRUE(resultOf(run.manager.connectServer(kServer)));
    EXPECT_TRUE(registry().isToolEnabled(kEcho));
    finish(run.manager.disconnectServer(kServer));
  }
}

TEST_F(McpToolSinkTest, RemovedServerTakesItsToolsAlong) {
  REQUIRE_MCP_PEERS();
  AppRun run;
  finish(run.manager.addServer(everythingConfig()));
  run.manager.approveCommand(kServer);
  ASSERT_TRUE(resultOf(run.manager.connectServer(kServer)));
  ASSERT_TRUE(registry().getTool(kEcho));
  finish(run.manager.removeServer(kServer));
  EXPECT_TRUE(registry().getAllTools().isEmpty());
}

// Runs last in this file: the process-wide manager starts once per process.
TEST_F(McpToolSinkTest, StartUpConnectsStoredServersIntoTheRegistry) {
  REQUIRE_MCP_PEERS();
  {
    MCPManager setup;
    finish(setup.addServer(everythingConfig()));
    setup.approveCommand(kServer);
  }
  installMcpTools();
  finish(initializeTools());
  EXPECT_TRUE(MCPManager::instance().isInitialized());
  ASSERT_TRUE(waitUntil([&] { return registry().getTool(kEcho) != nullptr; }, 30000));
  // Built-in tools first, the server's after them.
  EXPECT_EQ(registry().getAllTools().first()->name, QStringLiteral("calculator"));

  const auto ok = execute(kEcho, json{{"message", "started"}}, answer(true));
  EXPECT_EQ(ok.result, QStringLiteral("Echo: started"));
  finish(MCPManager::instance().disconnectServer(kServer));
  EXPECT_FALSE(registry().getTool(kEcho));
  setMcpStarter({});
}

// The MCP manager: states, reconnects on an injected schedule, tools in and out of the
// tool list, calls and their limits, against the reference servers.

#include "common/await_result.h"
#include "mcp/mcp_manager.h"
#include "mcp/mcp_persistence.h"
#include "mcp_peers.h"

#include "platform/preferences.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace corvelle::app;
using namespace corvelle::test;
using json = nlohmann::ordered_json;

namespace {

// Runs an MCPManager against server processes while the test holds its surroundings: a sink that
// records the offered tools, a fixed clock, and a scheduler that stores delayed work instead of
// running it. State changes arrive through a signal and pile up as status names. A server is added
// first, then its command is approved, and after that it can be connected or called. Reconnects
// happen when a test runs a stored action by hand, so the schedule can be checked without waiting
// for it.
class RecordingSink : public MCPToolSink {
 public:
  void registerTool(const MCPToolRecord& tool) override { tools[tool.name] = tool; }
  void removeTool(const QString& name) override { tools.erase(name); }
  bool hasTool(const QString& name) const override { return tools.count(name) > 0; }
  std::map<QString, MCPToolRecord> tools;
};

// A postponed action with the delay asked for. No timer runs, so the test decides when, or
// whether, the action happens.
struct Scheduled {
  int delayMs;
  std::function<void()> action;
};

class McpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.setToolSink(&sink);
    MCPManager::Timing timing;
    timing.connectMs = 20000;
    timing.callMs = 15000;
    manager.setTiming(timing);
    McpClientOptions options;
    // One attempt per connect, so a failure reaches the manager at once and the retries seen by
    // the tests are those of its own schedule.
    options.connectAttempts = 1;
    manager.setClientOptions(options);
    manager.setScheduler([this](int delay, std::function<void()> action) { scheduled.push_back({delay, action}); });
    manager.setClock([this] { return clock; });
    // Each emission adds an entry, even when the status is the same as before, so tests compare
    // signals and not just distinct states.
    QObject::connect(&manager, &MCPManager::stateChanged,
                     [this](const MCPConnectionState& s) { statuses << mcpStatusName(s.status); });
  }

  // The id doubles as the name. Texts built from either therefore look the same in these tests.
  MCPServerConfig stdioServer(const QString& id, const QStringList& args) {
    MCPServerConfig c;
    c.id = id;
    c.name = id;
    c.description = QStringLiteral("test server");
    c.transportType = MCPTransportType::stdio;
    c.command = nodeProgram();
    c.arguments = args;
    return c;
  }
  // Approval has to follow the add, because approving an id the manager does not know has no
  // effect. Pass false to leave the server unapproved.
  void add(const MCPServerConfig& c, bool approve = true) {
    finish(manager.addServer(c));
    if (approve) manager.approveCommand(c.id);
  }
  // A failed start comes back as false, with the reason in the server's state. A server that still
  // lacks required settings throws instead.
  bool connect(const QString& id) { return resultOf(manager.connectServer(id)); }

  TempHome home;
  // Declared ahead of the manager, so it is destroyed after the manager that holds a pointer to
  // it.
  RecordingSink sink;
  MCPManager manager;
  std::vector<Scheduled> scheduled;
  QStringList statuses;
  // The time stands still, so lastConnected and lastError can be compared exactly.
  QDateTime clock = QDateTime(QDate(2026, 12, 15), QTime(9, 5));
};

}  // namespace

TEST_F(McpManagerTest, ConnectsRegistersToolsCallsAndDisconnects) {
  REQUIRE_MCP_PEERS();
  add(stdioServer(QStringLiteral("everything"), {everythingServer(), QStringLiteral("stdio")}));
  // Drops whatever adding and approving emitted, so the list below belongs to the connect alone.
  statuses.clear();
  ASSERT_TRUE(connect(QStringLiteral("everything")));
  EXPECT_EQ(statuses, (QStringList{"connecting", "connected", "connected"}));
  const auto state = manager.state(QStringLiteral("everything"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastConnected, clock);
  EXPECT_EQ(state->reconnectAttempts, 0);
  // A tool is offered as "mcp__", the server id, "__" and the server's own tool name. Calls
  // through executeTool use the short name instead.
  EXPECT_TRUE(state->availableTools.contains(QStringLiteral("mcp__everything__echo")));
  EXPECT_EQ(manager.connectedServerCount(), 1);
  EXPECT_EQ(manager.totalToolCount(), state->availableTools.size());

  const auto& echo = sink.tools.at(QStringLiteral("mcp__everything__echo"));
  EXPECT_EQ(echo.description, QStringLiteral("Echoes back the input string (via MCP: everything)"));
  EXPECT_EQ(echo.parameters["type"], "object");
  EXPECT_EQ(echo.parameters["required"], json::array({"message"}));
  EXPECT_EQ(echo.icon, QStringLiteral("🔌"));
  EXPECT_EQ(echo.toString(),
            QStringLiteral("MCPTool(name: mcp__everything__echo, server: everything, original: echo)"));

  const auto ok =
      resultOf(manager.executeTool(QStringLiteral("everything"), QStringLiteral("echo"), json{{"message", "hi"}}));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.result, QStringLiteral("Echo: hi"));
  EXPECT_EQ(ok.toolName, QStringLiteral("echo"));

  // The arguments are wrong, with text for a number and the second one left out. The failure comes
  // back as a result with success false, not as an exception.
  const auto failed =
      resultOf(manager.executeTool(QStringLiteral("everything"), QStringLiteral("get-sum"), json{{"a", "x"}}));
  EXPECT_FALSE(failed.success);

  finish(manager.disconnectServer(QStringLiteral("everything")));
  // A requested disconnect withdraws the tools but keeps the server known, so its state can still
  // be asked for. After a lost connection the tools stay, as a later test shows.
  EXPECT_TRUE(sink.tools.empty());
  EXPECT_EQ(manager.state(QStringLiteral("everything"))->status, MCPServerStatus::disconnected);
  EXPECT_EQ(manager.totalToolCount(), 0);
}

TEST_F(McpManagerTest, FailuresReconnectTwiceOnTheSchedule) {
  REQUIRE_MCP_PEERS();
  // Node starts and exits at once with code 3, so the connection can never be set up and the code
  // has to show up in the error text.
  add(stdioServer(QStringLiteral("broken"), {QStringLiteral("-e"), QStringLiteral("process.exit(3)")}));
  EXPECT_FALSE(connect(QStringLiteral("broken")));
  auto state = manager.state(QStringLiteral("broken"));
  EXPECT_EQ(state->status, MCPServerStatus::error);
  // The counter counts failures, not retries. Failure 1 schedules a retry after 5000 ms, failure 2
  // one after 10000 ms, and failure 3 brings the counter to 3 and schedules nothing.
  EXPECT_EQ(state->reconnectAttempts, 1);
  EXPECT_EQ(state->lastError, clock);
  EXPECT_TRUE(state->errorMessage->contains(QStringLiteral("exited with code 3")))
      << state->errorMessage->toStdString();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].delayMs, 5000);

  scheduled[0].action();
  // The action only starts the connect, so the test has to wait for the failure to be counted
  // before it looks at the schedule.
  ASSERT_TRUE(waitUntil([&] { return manager.state(QStringLiteral("broken"))->reconnectAttempts == 2; }));
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[1].delayMs, 10000);

  scheduled[1].action();
  ASSERT_TRUE(waitUntil([&] { return manager.state(QStringLiteral("broken"))->reconnectAttempts == 3; }));
  EXPECT_EQ(scheduled.size(), 2u);  // no third reconnect

  // A reconnect that finds the server no longer in error does nothing.
  finish(manager.disconnectServer(QStringLiteral("broken")));
  statuses.clear();
  // Stands for a timer that fires late: the action was stored while the server was in error, and
  // the server has been disconnected since.
  scheduled[0].action();
  EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(McpManagerTest, RefusalsOfConfigurationAndCommand) {
  EXPECT_THROW(resultOf(manager.connectServer(QStringLiteral("nope"))), MCPServerNotFoundException);
  EXPECT_THROW(resultOf(manager.executeTool(QStringLiteral("nope"), QStringLiteral("x"), json::object())),
               MCPServerNotFoundException);

  auto needsKey = stdioServer(QStringLiteral("keyed"), {});
  needsKey.requiredEnvKeys = {QStringLiteral("API_KEY")};
  add(needsKey);
  // The missing key is noticed when the server is added, before anyone tries to connect.
  EXPECT_EQ(manager.state(QStringLiteral("keyed"))->status, MCPServerStatus::requiresConfiguration);
  try {
    connect(QStringLiteral("keyed"));
    // Reached only if connect returned normally, which would mean that the missing key went
    // unnoticed.
    ADD_FAILURE();
  } catch (const MCPConfigurationException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Server requires configuration. Missing: API_KEY"));
  }

  // A shell is never started; the reason lands in the state.
  auto shell = stdioServer(QStringLiteral("shell"), {QStringLiteral("-c"), QStringLiteral("true")});
  shell.command = QStringLiteral("/bin/sh");
  // This command is approved like the others and still refused, so an approval does not stand in
  // for the allowed list. The message says "sh" for "/bin/sh": the directory is left out.
  add(shell);
  EXPECT_FALSE(connect(QStringLiteral("shell")));
  EXPECT_EQ(*manager.state(QStringLiteral("shell"))->errorMessage,
            QStringLiteral("MCPConfigurationException: Command \"sh\" is not in the allowed list: npx, node, python, "
                           "python3, uvx, uv, docker, deno, bun"));

  // A command nobody agreed to does not run, and changing it asks again.
  if (nodeProgram().isEmpty()) return;
  const auto server = stdioServer(QStringLiteral("unasked"), {QStringLiteral("-e"), QStringLiteral("1")});
  add(server, false);
  EXPECT_TRUE(manager.needsCommandApproval(QStringLiteral("unasked")));
  EXPECT_FALSE(connect(QStringLiteral("unasked")));
  EXPECT_TRUE(manager.state(QStringLiteral("unasked"))->errorMessage->contains(QStringLiteral("not been approved")));
  manager.approveCommand(QStringLiteral("unasked"));
  EXPECT_FALSE(manager.needsCommandApproval(QStringLiteral("unasked")));
  auto changed = server;
  changed.arguments = QStringList{QStringLiteral("-e"), QStringLiteral("2")};
  // Same id, other arguments: the new record replaces the old one, and the approval given for "-e
  // 1" does not carry over to "-e 2".
  finish(manager.addServer(changed));
  EXPECT_TRUE(manager.needsCommandApproval(QStringLiteral("unasked")));
  EXPECT_EQ(MCPManager::commandLine(changed), nodeProgram() + QStringLiteral(" -e 2"));
}

// An approval covers the program, its arguments and its environment values, and only the
// credential store can hold one: a digest written into the preferences (by a restored
// backup, say) is not an approval.
TEST_F(McpManagerTest, ApprovalCoversArgumentsAndEnvironmentAndLivesInTheCredentialStore) {
  const QString id = QStringLiteral("approved");
  const QString key = QStringLiteral("mcp_approved_command_") + id;
  auto server = stdioServer(id, {QStringLiteral("-e"), QStringLiteral("1")});
  // A bare name will do, because nothing is started in this test. Only the approval is looked at.
  server.command = QStringLiteral("node");
  server.env = MCPEnv{{QStringLiteral("TOKEN"), QStringLiteral("a")}};
  add(server);
  EXPECT_FALSE(manager.needsCommandApproval(id));

  struct Change {
    const char* name;
    std::function<void(MCPServerConfig&)> apply;
  };
  const Change changes[] = {
      {"command", [](MCPServerConfig& c) { c.command = QStringLiteral("python3"); }},
      {"arguments",
       [](MCPServerConfig& c) {
         c.arguments = QStringList{QStringLiteral("-e"), QStringLiteral("2")};
       }},
      {"environment value", [](MCPServerConfig& c) { (*c.env)[QStringLiteral("TOKEN")] = QStringLiteral("b"); }},
      {"environment name",
       [](MCPServerConfig& c) { c.env->insert(QStringLiteral("NODE_OPTIONS"), QStringLiteral("-r x")); }},
  };
  // Each pass starts from the approved record and alters one part of it, so a part left out of the
  // approval shows up under its own name.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto changed = server;
    change.apply(changed);
    finish(manager.addServer(changed));
    EXPECT_TRUE(manager.needsCommandApproval(id));
    // Putting the approved record back needs no new approval. The stored one outlives the
    // replacement and is matched by content, not dropped on change.
    finish(manager.addServer(server));
    EXPECT_FALSE(manager.needsCommandApproval(id));
  }

  // The stored approval is not the digest in clear, and a digest in clear is refused.
  auto& prefs = corvelle::platform::Preferences::instance();
  const QString stored = prefs.getString(key, QString());
  ASSERT_FALSE(stored.isEmpty());
  // The first text is a plain SHA-256 of the command line, which can be worked out without any
  // secret. The second is no digest of it at all.
  for (const QString& forged :
       {QString::fromLatin1(
            QCryptographicHash::hash(MCPManager::commandLine(server).toUtf8(), QCryptographicHash::Sha256).toHex()),
        QStringLiteral("0123")}) {
    EXPECT_NE(stored, forged);
    // This overwrites the genuine entry, so the answer below depends on the planted text alone.
    prefs.setString(key, forged);
    EXPECT_TRUE(manager.needsCommandApproval(id));
  }
}

// Tool names go to cloud providers as "mcp__<server>__<tool>", which must stay within
// their rule (letters, digits, "_", "-", 64 long): a server whose names break it is told.
TEST_F(McpManagerTest, ToolNamesOutsideTheProvidersRuleAreNotOffered) {
  REQUIRE_MCP_PEERS();
  // The id has 56 characters. With "mcp__" and "__" that makes 63, which leaves one for the tool
  // name, and "echo" would bring it to 67.
  const QString id = QStringLiteral("a-server-id-so-long-that-no-tool-name-fits-in-sixty-four");
  add(stdioServer(id, {everythingServer(), QStringLiteral("stdio")}));
  // The connection itself succeeds. The names affect just what is offered.
  ASSERT_TRUE(connect(id));
  EXPECT_TRUE(sink.tools.empty());
  const auto state = manager.state(id);
  // Here errorMessage is set on a server that did connect, so its presence alone does not mean
  // that the connection failed.
  ASSERT_TRUE(state && state->errorMessage);
  EXPECT_TRUE(state->errorMessage->contains(QStringLiteral("not offered"))) << state->errorMessage->toStdString();
  EXPECT_TRUE(state->errorMessage->contains(QStringLiteral("echo"))) << state->errorMessage->toStdString();
}

TEST_F(McpManagerTest, ReplacingAServerEndsItsOldProcess) {
  REQUIRE_MCP_PEERS();
  const auto config = stdioServer(QStringLiteral("everything"), {everythingServer(), QStringLiteral("stdio")});
  add(config);
  ASSERT_TRUE(connect(QStringLiteral("everything")));
  // The server's pid, from its own environment tool would need a capability; read it
  // from the process table instead: the node child of this test running the server.
  QProcess ps;
  auto pids = [&] {
    // Lists the children of the test process, one pid per line. pgrep leaves itself out, so the
    // helper is not counted.
    ps.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(QCoreApplication::applicationPid())});
    ps.waitForFinished();
    return QString::fromLatin1(ps.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  };
  const QStringList before = pids();
  ASSERT_FALSE(before.isEmpty());
  // The very same configuration is added again, and even that must stop the running process and
  // withdraw its tools.
  finish(manager.addServer(config));
  EXPECT_TRUE(sink.tools.empty());
  // The process may take a moment to go, so the check repeats for up to 5 seconds. It expects no
  // children at all, so any other child process of the test would make it fail.
  EXPECT_TRUE(waitUntil([&] { return pids().isEmpty(); }, 5000)) << pids().join(',').toStdString();
  EXPECT_EQ(manager.state(QStringLiteral("everything"))->status, MCPServerStatus::disconnected);
}

TEST_F(McpManagerTest, AServerThatDiesIsNoticedAndItsToolsReconnect) {
  REQUIRE_MCP_PEERS();
  HttpPeer peer(QStringLiteral("streamableHttp"));
  ASSERT_TRUE(peer.ready);
  MCPServerConfig remote;
  remote.id = QStringLiteral("remote");
  remote.name = QStringLiteral("Remote");
  remote.transportType = MCPTransportType::http;
  // The address has no scheme, and the connect below has to succeed all the same.
  remote.url = QStringLiteral("127.0.0.1:%1/mcp").arg(peer.port);
  add(remote);
  ASSERT_TRUE(connect(QStringLiteral("remote")));

  // The probe passes while the server lives.
  finish(manager.runHealthCheck());
  EXPECT_EQ(manager.state(QStringLiteral("remote"))->status, MCPServerStatus::connected);

  // Stopping the peer does not by itself bring the state checked below. It is the health check run
  // next that has to notice.
  peer.stop();
  finish(manager.runHealthCheck());
  const auto state = manager.state(QStringLiteral("remote"));
  EXPECT_EQ(state->status, MCPServerStatus::error);
  EXPECT_TRUE(state->errorMessage->startsWith(QStringLiteral("Health check failed: ")))
      << state->errorMessage->toStdString();
  EXPECT_TRUE(sink.hasTool(QStringLiteral("mcp__remote__echo")));  // tools stay

  // Calling a tool reconnects first; with the server gone that fails.
  const auto call =
      resultOf(manager.executeTool(QStringLiteral("remote"), QStringLiteral("echo"), json{{"message", "x"}}));
  EXPECT_FALSE(call.success);
  EXPECT_EQ(call.error, QStringLiteral("MCP server not connected: remote"));
  EXPECT_TRUE(call.result.isEmpty());
}

TEST_F(McpManagerTest, LongResultsAreCutAndSlowCallsTimeOut) {
  REQUIRE_MCP_PEERS();
  QTemporaryDir folder;
  // One file exactly at the limit and one a single character over it.
  for (int size : {8000, 8001}) {
    QFile f(folder.filePath(QStringLiteral("f%1.txt").arg(size)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
  }
  // The temporary folder is passed as the directory the file server may read from.
  add(stdioServer(QStringLiteral("files"), {filesystemServer(), folder.path()}));
  auto read = [&](int size) {
    const json args{{"path", folder.filePath(QStringLiteral("f%1.txt").arg(size)).toStdString()}};
    // Nothing has connected this server yet: executeTool does that itself before the call.
    return resultOf(manager.executeTool(QStringLiteral("files"), QStringLiteral("read_text_file"), args));
  };
  EXPECT_EQ(read(8000).result, QString(8000, 'x'));
  // The first 8000 characters are kept and the notice is added after them, so a cut result is 8051
  // characters long, more than the limit itself.
  EXPECT_EQ(read(8001).result,
            QString(8000, 'x') + QStringLiteral("\n\n...[truncated: response exceeded 8000 characters]"));

  add(stdioServer(QStringLiteral("everything"), {everythingServer(), QStringLiteral("stdio")}));
  // A new Timing replaces the one from SetUp as a whole, so connectMs goes back to its default
  // along with the shorter call limit.
  MCPManager::Timing timing;
  timing.callMs = 1000;
  manager.setTiming(timing);
  // The operation is asked to run for 4 seconds against a limit of 1000 ms, which the message
  // gives in whole seconds.
  const auto slow =
      resultOf(manager.executeTool(QStringLiteral("everything"), QStringLiteral("trigger-long-running-operation"),
                                   json{{"duration", 4}, {"steps", 1}}));
  EXPECT_FALSE(slow.success);
  EXPECT_EQ(slow.error, QStringLiteral("Tool execution timed out after 1 seconds"));
}

TEST_F(McpManagerTest, InitializeLoadsAndConnectsEnabledServersOnce) {
  REQUIRE_MCP_PEERS();
  auto on = stdioServer(QStringLiteral("on"), {everythingServer(), QStringLiteral("stdio")});
  // off and keyed are copies of on that differ in their id and in one setting, so that setting
  // accounts for their different states.
  auto off = on;
  off.id = QStringLiteral("off");
  off.enabled = false;
  auto keyed = on;
  keyed.id = QStringLiteral("keyed");
  keyed.requiredEnvKeys = {QStringLiteral("TOKEN")};
  MCPPersistence::saveServerConfigs({on, off, keyed});
  // A second manager, which has none of the fixture's sink, clock, scheduler or timing. It learns
  // about the servers from the saved list alone.
  MCPManager fresh;
  fresh.setClientOptions(McpClientOptions{.connectAttempts = 1});
  fresh.approveCommand(QStringLiteral("on"));  // not configured yet: nothing happens
  EXPECT_TRUE(fresh.servers().isEmpty());
  finish(fresh.initialize());
  // The disabled server is loaded like the others. Being disabled just keeps it from being
  // connected.
  ASSERT_EQ(fresh.servers().size(), 3);
  EXPECT_EQ(fresh.state(QStringLiteral("keyed"))->status, MCPServerStatus::requiresConfiguration);
  fresh.approveCommand(QStringLiteral("on"));
  // "on" was started before it was approved in this run and failed; approved, it connects.
  EXPECT_TRUE(resultOf(fresh.connectServer(QStringLiteral("on"))));
  EXPECT_EQ(fresh.state(QStringLiteral("off"))->status, MCPServerStatus::disconnected);
  finish(fresh.initialize());
  // A second initialize must not load the list again on top of the first: still three servers, not
  // six.
  EXPECT_EQ(fresh.servers().size(), 3);
  finish(fresh.removeServer(QStringLiteral("on")));
  // Removal reaches the saved list as well as the running manager, so three records become two and
  // the server would not return on the next start.
  EXPECT_EQ(MCPPersistence::loadServerConfigs().size(), 2);
  EXPECT_FALSE(fresh.state(QStringLiteral("on")));
}

/*
 * Connects the MCP manager with the app's tool registry in both directions. Discovered tools
 * arrive through MCPRegistrySink and are registered as MCPTool objects, whose calls go back to the
 * manager and from there to the server. Switch changes in the registry come back through an
 * observer and are stored in the preferences, which registerTool() reads again when a tool
 * returns. installMcpTools() ties these parts together.
 */
#include "mcp/mcp_tool.h"

#include "platform/detach.h"
#include "platform/preferences.h"
#include "tools/tool_http.h"
#include "tools/tools_init.h"

#include <QDebug>

namespace corvelle::app {

// The function given to the base class only throws, since the work is done by the overridden
// call(). Confirmation and network are required for every MCP tool, whatever its record says.
MCPTool::MCPTool(const MCPToolRecord& record, MCPManager* manager)
    : Tool(
          record.name, record.description, record.parameters,
          [](ToolArgs) -> QCoro::Task<QString> { throw ToolError::general(QStringLiteral("Use executeMCP instead")); },
          ToolCategory::mcp, /*requiresConfirmation=*/true,
          record.icon.isEmpty() ? std::optional<QString>() : std::optional<QString>(record.icon),
          /*requiresNetwork=*/true),
      serverId(record.serverId),
      serverToolName(record.serverToolName),
      _manager(manager) {}

QString MCPTool::toString() const {
  return QStringLiteral("MCPTool(name: %1, server: %2, original: %3)").arg(name, serverId, serverToolName);
}

QCoro::Task<ToolResult> MCPTool::executeMCP(ToolArgs arguments) const {
  // The call's token is current only until the first suspension (connecting may suspend).
  auto cancel = ToolCancelToken::current();
  // The manager may be gone (a test's, or the app closing): the call cannot reach a server.
  if (!_manager) co_return ToolResult::failure(serverToolName, arguments, QStringLiteral("MCP tool execution failed"));
  // Copies held by the coroutine stay valid if this tool is destroyed while the call waits.
  // Nothing after the co_await may touch a member for the same reason.
  const QString server = serverId;
  const QString tool = serverToolName;
  auto running = _manager->executeTool(server, tool, arguments, cancel);
  const MCPToolOutcome outcome = co_await std::move(running);
  ToolResult result;
  result.toolName = outcome.toolName;
  result.arguments = outcome.arguments;
  result.result = outcome.result;
  result.success = outcome.success;
  result.error = outcome.error;
  result.timestamp = outcome.timestamp.isValid() ? outcome.timestamp : QDateTime::currentDateTime();
  co_return result;
}

// executeMCP() reports a failed outcome as a result; this turns it into an exception for callers
// that expect only text.
QCoro::Task<QString> MCPTool::call(ToolArgs arguments) const {
  auto running = executeMCP(std::move(arguments));
  const ToolResult result = co_await std::move(running);
  if (!result.success) throw ToolError::general(result.error.value_or(QStringLiteral("MCP tool execution failed")));
  co_return result.result;
}

// The observer captures this object, so the destructor has to clear it. The registry is held by
// plain pointer and must outlive the sink.
MCPRegistrySink::MCPRegistrySink(MCPManager* manager, ToolRegistry* registry) : _manager(manager), _registry(registry) {
  _registry->setSwitchObserver([this](const QString& name, bool enabled) { switched(name, enabled); });
}

MCPRegistrySink::~MCPRegistrySink() { _registry->setSwitchObserver({}); }

QStringList MCPRegistrySink::switchedOffNames() {
  return platform::Preferences::instance().getStringList(kDisabledToolsKey).value_or(QStringList{});
}

void MCPRegistrySink::switched(const QString& name, bool enabled) {
  const auto tool = _registry->getTool(name);
  if (!tool || tool->category != ToolCategory::mcp) return;
  QStringList off = switchedOffNames();
  const bool listed = off.contains(name);
  // Stops when the stored list already agrees. Switching off a name that is already listed
  // compares false with false and returns, so nothing is written twice.
  if (enabled == !listed) return;
  if (enabled) {
    off.removeAll(name);
  } else {
    off << name;
  }
  // A failed write is only logged: the switch holds for this run but is not remembered.
  if (!platform::Preferences::instance().setStringList(kDisabledToolsKey, off))
    qWarning().noquote() << "MCP tools: could not store the switched-off tools";
}

// The tool is registered first because the switch is looked up by its name in the registry.
void MCPRegistrySink::registerTool(const MCPToolRecord& tool) {
  _registry->registerTool(std::make_shared<const MCPTool>(tool, _manager.data()));
  if (switchedOffNames().contains(tool.name) && _registry->isToolEnabled(tool.name)) {
    // No awaits inside: the switch is off before the next line runs.
    platform::detach(_registry->setToolEnabled(tool.name, false), "MCP tool switch");
  }
}

void MCPRegistrySink::removeTool(const QString& name) { _registry->removeTool(name); }

bool MCPRegistrySink::hasTool(const QString& name) const { return _registry->getTool(name) != nullptr; }

// Can be called again without creating a second sink. The sink is never deleted, so its observer
// stays in place until the process ends. initialize() runs only when the starter is called, not
// here.
void installMcpTools() {
  static MCPRegistrySink* sink = nullptr;
  if (!sink) sink = new MCPRegistrySink(&MCPManager::instance());
  MCPManager::instance().setToolSink(sink);
  setMcpStarter([] { return MCPManager::instance().initialize(); });
}

}  // namespace corvelle::app

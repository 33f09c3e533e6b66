#pragma once

#include "mcp/mcp_manager.h"
#include "tools/tool_registry.h"

#include <QPointer>
#include <QStringList>

namespace corvelle::app {

// A server's tool in the app's tool registry. A call goes to the server through the manager;
// the executor asks before each one, since the arguments leave the app.
class MCPTool : public Tool {
 public:
  MCPTool(const MCPToolRecord& record, MCPManager* manager);

  QString serverId;
  QString serverToolName;

  // The server's text; a failed call throws a general ToolError with the manager's reason.
  QCoro::Task<QString> call(ToolArgs arguments) const override;
  QCoro::Task<ToolResult> executeMCP(ToolArgs arguments) const;
  // "MCPTool(name: …, server: …, original: …)".
  QString toString() const;

 private:
  QPointer<MCPManager> _manager;
};

// Puts the manager's discovered tools into the tool registry and takes them out again. The
// registry forgets a tool's switch when the tool goes; this sink keeps the names the person
// switched off in the preference "mcp_disabled_tools", so they start switched off whenever
// their server connects again, in this run or the next.
class MCPRegistrySink : public MCPToolSink {
 public:
  static inline const QString kDisabledToolsKey = QStringLiteral("mcp_disabled_tools");

  explicit MCPRegistrySink(MCPManager* manager, ToolRegistry* registry = &ToolRegistry::instance());
  ~MCPRegistrySink() override;
  MCPRegistrySink(const MCPRegistrySink&) = delete;
  MCPRegistrySink& operator=(const MCPRegistrySink&) = delete;

  void registerTool(const MCPToolRecord& tool) override;
  void removeTool(const QString& name) override;
  bool hasTool(const QString& name) const override;

  // The MCP tool names the person switched off.
  static QStringList switchedOffNames();

 private:
  void switched(const QString& name, bool enabled);

  QPointer<MCPManager> _manager;
  ToolRegistry* _registry;
};

// Start-up: the process-wide manager hands its tools to the registry, and the tools start-up
// starts the manager once the built-in tools and their switches are in place.
void installMcpTools();

}  // namespace corvelle::app

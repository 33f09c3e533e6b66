#pragma once

#include "tools/tool_registry.h"

#include <QCoroTask>

#include <functional>

namespace corvelle::app {

// Fills the tool registry once at app start: the 15 built-in tools in their fixed order, the
// person's switches, the agent-tool switches, then the MCP servers (through the starter set
// below, when one is set). A failure of the MCP start is ignored.
QCoro::Task<> initializeTools();

// How initializeTools starts the MCP servers; the MCP area sets it at start-up.
void setMcpStarter(std::function<QCoro::Task<>()> starter);

// The built-in tools, in registration order (new records each call).
QList<ToolPtr> builtinTools();

}  // namespace corvelle::app

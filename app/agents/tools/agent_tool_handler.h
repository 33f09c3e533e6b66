#pragma once

// What every agent tool is: a handler over the call's argument map that returns one text
// (usually a compact JSON object). A handler fails by throwing AgentToolError; its text is
// what the model reads as the observation's error.

#include <QString>
#include <functional>

#include <QCoroTask>

#include "tools/tool_error.h"
#include "tools/tool_registry.h"

namespace corvelle::app {

using AgentToolHandler = std::function<QCoro::Task<QString>(const ToolArgs& args)>;

}  // namespace corvelle::app

#pragma once

#include "tools/tool_registry.h"

namespace corvelle::app {

// "get_current_datetime" and "calculate_date", on the local clock.
std::shared_ptr<Tool> createDateTimeTool();
std::shared_ptr<Tool> createDateCalculatorTool();

}  // namespace corvelle::app

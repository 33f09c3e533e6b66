#pragma once

#include "tools/tool_registry.h"

namespace corvelle::app {

// "calculator" and "advanced_calculator": expressions evaluated with muparser.
std::shared_ptr<Tool> createCalculatorTool();
std::shared_ptr<Tool> createAdvancedCalculatorTool();

// Whether the "calculator" tool would read the expression (its value may still be one the
// tool refuses, such as a division by zero). False when the parser cannot be opened.
bool calculatorAccepts(const QString& expression);

// 4 for 4.0; otherwise 10 decimals without trailing zeros. Throws ToolError for a value that
// is not finite.
QString formatCalculatorValue(double value);

}  // namespace corvelle::app

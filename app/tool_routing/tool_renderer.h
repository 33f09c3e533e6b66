#pragma once

// Writes the reply of one tool step without asking a model: fixed sentences for device
// actions, short lists or sentences for the JSON of the personal-data tools, the plain output
// of the lookup tools. A rendering exists only when every result of the step renders.

#include "tools/tool_registry.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

class ToolRenderer {
 public:
  // The renderings joined by a blank line; none for an empty list or when any result has no
  // rendering (the caller then keeps the model's own text).
  static std::optional<QString> render(const QList<ToolResult>& results);
  static std::optional<QString> renderOne(const ToolResult& result);
};

}  // namespace corvelle::app

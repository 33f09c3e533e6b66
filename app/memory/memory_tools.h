#pragma once

// The agent tools over the facts remembered on this device: memory_remember, memory_search and
// memory_list. Each answers one compact JSON text; a bad argument or a store failure throws
// AgentToolError with the text the model reads.

#include "tools/tool_error.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace corvelle::app {

class MemoryTools {
 public:
  static QCoro::Task<QString> remember(ToolArgs args);
  static QCoro::Task<QString> search(ToolArgs args);
  static QCoro::Task<QString> list(ToolArgs args);

  static const QStringList& toolNames();
  // The handler of one tool by name; null for other names.
  static ToolFunction handler(const QString& toolName);
};

}  // namespace corvelle::app

#pragma once

// The agent tools over the knowledge bases: kb_list, kb_search, kb_get_chunk and kb_add_chunk.
// Each answers one compact JSON text; a bad argument or a store failure throws AgentToolError
// with the text the model reads, except kb_add_chunk, which reports every failure in its answer.

#include "tools/tool_error.h"
#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace corvelle::app {

class RagTools {
 public:
  static constexpr int kSearchContentCap = 600;

  static QCoro::Task<QString> list(ToolArgs args);
  static QCoro::Task<QString> search(ToolArgs args);
  static QCoro::Task<QString> getChunk(ToolArgs args);
  static QCoro::Task<QString> addChunk(ToolArgs args);

  static const QStringList& toolNames();
  // The handler of one tool by name; null for other names.
  static ToolFunction handler(const QString& toolName);
};

}  // namespace corvelle::app

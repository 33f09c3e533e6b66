#pragma once

#include "agents/tools/agent_tool_handler.h"

#include <optional>

namespace corvelle::app {

// extract_text and summarize_file: the whole text of a .txt, .md/.markdown or .pdf file as
// {"path", "format", "text"}. The caller has judged the path against the task's folders.
class DocTools {
 public:
  static QCoro::Task<QString> extractText(ToolArgs args);
  static std::optional<AgentToolHandler> handlerFor(const QString& name);
};

// convert_units and currency_convert through the tool framework's UnitTools and CurrencyTools,
// their failures in the text the model reads.
std::optional<AgentToolHandler> conversionToolHandlerFor(const QString& name);

}  // namespace corvelle::app

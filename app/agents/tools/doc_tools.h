#pragma once

#include "agents/tools/agent_tool_handler.h"
#include "agents/tools/fs_scope.h"

#include <optional>

namespace corvelle::app {

// extract_text and summarize_file: the text of a .txt, .md/.markdown or .pdf file as
// {"path", "format", "text"}; past 1 MiB it is cut, marked by "truncated" and a "note" before
// the text. A PDF over 64 MB is refused. The caller has judged the path against the task's
// folders; with `judged`, the file is read from that judgement's root descriptor, never
// reopened by name.
class DocTools {
 public:
  static QCoro::Task<QString> extractText(ToolArgs args, std::optional<ScopeDecision> judged = std::nullopt);
  static std::optional<AgentToolHandler> handlerFor(const QString& name,
                                                    std::optional<ScopeDecision> judged = std::nullopt);
};

// convert_units and currency_convert through the tool framework's UnitTools and CurrencyTools,
// their failures in the text the model reads.
std::optional<AgentToolHandler> conversionToolHandlerFor(const QString& name);

}  // namespace corvelle::app

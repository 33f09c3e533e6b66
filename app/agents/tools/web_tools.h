#pragma once

#include "agents/tools/agent_tool_handler.h"

#include <optional>

namespace corvelle::app {

// read_url (through the page reader named by the preference "chat.page_reader_base_url"),
// http_get and http_post. Every outside address passes UrlGuard on every hop.
class WebTools {
 public:
  static QCoro::Task<QString> readUrl(ToolArgs args);
  static QCoro::Task<QString> httpGet(ToolArgs args);
  static QCoro::Task<QString> httpPost(ToolArgs args);

  // The handler of one of the three names; none for any other.
  static std::optional<AgentToolHandler> handlerFor(const QString& name);

  static constexpr qsizetype kReadUrlCap = 4000;
  static constexpr qsizetype kHttpBodyCap = 524288;
};

}  // namespace corvelle::app

#pragma once

#include "tools/tool_registry.h"

namespace corvelle::app {

// "web_search" (the search page's HTML results) and "wikipedia_search" (the REST summary).
// Base addresses: the preferences "tools.web_search_base_url" and "tools.wikipedia_base_url".
std::shared_ptr<Tool> createWebSearchTool();
std::shared_ptr<Tool> createWikipediaSearchTool();

}  // namespace corvelle::app

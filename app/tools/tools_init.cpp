#include "tools/tools_init.h"

#include "platform/preferences.h"
#include "tools/builtin/calculator_tool.h"
#include "tools/builtin/conversion_tools.h"
#include "tools/builtin/datetime_tool.h"
#include "tools/builtin/mem0.h"
#include "tools/builtin/search_tool.h"
#include "tools/builtin/weather_tool.h"
#include "tools/tool_prefs.h"
#include "tools/tool_registry.h"

namespace corvelle::app {

namespace {
std::function<QCoro::Task<>()>& mcpStarter() {
  static std::function<QCoro::Task<>()> starter;
  return starter;
}

const QStringList kMemoryTools = {QStringLiteral("mem0_add_memory"), QStringLiteral("mem0_search_memory"),
                                  QStringLiteral("mem0_list_memories"), QStringLiteral("mem0_delete_memory")};
}  // namespace

void setMcpStarter(std::function<QCoro::Task<>()> starter) { mcpStarter() = std::move(starter); }

QList<ToolPtr> builtinTools() {
  return {createCalculatorTool(),       createAdvancedCalculatorTool(), createDateTimeTool(),
          createDateCalculatorTool(),   createWebSearchTool(),          createWikipediaSearchTool(),
          createWeatherTool(),          createWeatherForecastTool(),    createAirQualityTool(),
          createCurrencyConvertTool(),  createConvertUnitsTool(),       createMem0AddMemoryTool(),
          createMem0SearchMemoryTool(), createMem0ListMemoriesTool(),   createMem0DeleteMemoryTool()};
}

QCoro::Task<> initializeTools() {
  auto& registry = ToolRegistry::instance();
  for (const auto& tool : builtinTools()) registry.registerTool(tool);

  // The memory tools send what the person says to a cloud service: on a first run they start
  // switched on only when the service already has a key (saving a key switches them on).
  const bool firstRun = !platform::Preferences::instance().containsKey(QStringLiteral("enabled_tools"));
  auto load = registry.loadEnabledState();
  co_await std::move(load);
  if (firstRun) {
    auto configured = Mem0Config::isConfigured();
    if (!co_await std::move(configured)) {
      for (const QString& name : kMemoryTools) {
        auto off = registry.setToolEnabled(name, false);
        co_await std::move(off);
      }
    }
  } else {
    // Known before the first turn asks, without holding up the start.
    Mem0Config::checkKeyInBackground();
  }

  auto agentPrefs = AgentToolPrefs::load();
  co_await std::move(agentPrefs);

  if (auto starter = mcpStarter()) {
    try {
      auto start = starter();
      co_await std::move(start);
    } catch (...) {
      // The built-in tools stay usable whatever the servers do.
    }
  }
}

}  // namespace corvelle::app

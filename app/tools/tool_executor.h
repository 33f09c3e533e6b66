#pragma once

#include "tools/tool_registry.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>

namespace corvelle::app {

// Asks the person whether a tool may run with these arguments; anything but yes is no.
using ToolConfirmation = std::function<QCoro::Task<bool>(QString toolName, ToolArgs arguments)>;

// The one gate through which a chat turn runs a registry tool: it finds the tool, refuses
// switched-off tools, spaces calls of one tool by half a second, admits at most 100 calls an
// hour, asks before tools that need confirmation or the network (unless always allowed),
// stops a call after 30 s and counts successes. It never throws: every outcome is a ToolResult. UI thread only.
class ToolExecutor {
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};
  static constexpr int kHourlyLimit = 100;
  static constexpr std::chrono::milliseconds kSpacing{500};

  static QCoro::Task<ToolResult> executeTool(QString name, ToolArgs arguments, ToolConfirmation confirm);

  // {"total_executions", "tools_executed", "executions_by_tool", "last_execution_times"}.
  static nlohmann::ordered_json getStatistics();
  // Removes every "tool_always_allow_…" preference.
  static QCoro::Task<> clearAllAlwaysAllow();

  // Tests only.
  static void resetForTesting();
  static void setTimeLimitForTesting(std::chrono::milliseconds limit);
  static void setClockForTesting(std::function<QDateTime()> clock);
  static int admittedInWindowForTesting();
};

}  // namespace corvelle::app

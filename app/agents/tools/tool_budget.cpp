/*
 * Turns a context window into character limits by arithmetic alone, keeping nothing between calls.
 */
#include "agents/tools/tool_budget.h"

#include <algorithm>
#include <cmath>

namespace corvelle::app {

std::optional<int> ToolBudget::observationCharsFor(std::optional<int> contextWindow) {
  if (!contextWindow || *contextWindow <= 0) return std::nullopt;
  // Thirty per cent of the window, half of that for one observation.
  const double chars = std::round(double(*contextWindow) * 4 * 0.3 / 2);
  // 4096 tokens give 2458 characters; 500 tokens give 300, raised to the floor of 400.
  return int(std::clamp(chars, 400.0, 4000.0));
}

std::optional<int> ToolBudget::preambleCharsFor(std::optional<int> contextWindow, int promptLength) {
  if (!contextWindow || *contextWindow <= 0) return std::nullopt;
  const long long available = (static_cast<long long>(*contextWindow) - 512) * 4 - promptLength;
  if (available <= 0) return 0;
  // For 2048 tokens and a prompt of 1000, available is 5144, the reserve 1543 and the result 3601.
  const long long reserve = std::max<long long>(1200, std::llround(double(available) * 0.3));
  const long long rest = available - reserve;
  if (rest < 900) return 0;
  return int(std::min<long long>(rest, 0x7fffffff));
}

}  // namespace corvelle::app

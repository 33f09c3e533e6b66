#pragma once

#include <optional>

namespace corvelle::app {

// How many characters a chat turn may spend on the tool preamble and on one tool
// observation, from the model's context window in tokens (four characters a token).
class ToolBudget {
 public:
  // None when the window is unknown (absent, zero or negative): no limit.
  static std::optional<int> observationCharsFor(std::optional<int> contextWindow);
  // None when the window is unknown; 0 when it is known but no preamble fits.
  static std::optional<int> preambleCharsFor(std::optional<int> contextWindow, int promptLength);
};

}  // namespace corvelle::app

#include "tool_routing/snorrel_response.h"

#include <stdexcept>

namespace corvelle::app {

// Placeholder until the engine binding lands: every reply is refused.
SnorrelResponse SnorrelResponse::fromJson(const nlohmann::ordered_json&) {
  throw std::invalid_argument("router replies are not read in this build");
}

}  // namespace corvelle::app

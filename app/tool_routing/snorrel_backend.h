#pragma once

#include "tool_routing/snorrel_response.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace corvelle::app {

// What the planner asks of the router engine. Every answer arrives once, on the caller's
// thread; `error` set means the operation failed with that text.
class SnorrelBackend {
 public:
  virtual ~SnorrelBackend() = default;
  virtual bool isAvailable() = 0;
  // Binds the facts line and the tool schemas (a JSON array) for the next queries.
  virtual void bind(QString facts, nlohmann::ordered_json tools,
                    std::function<void(std::optional<QString> error)> done) = 0;
  virtual void complete(
      QString query,
      std::function<void(std::optional<SnorrelResponse> response, std::optional<QString> error)> done) = 0;
  virtual void reset(std::function<void()> done) = 0;
};

}  // namespace corvelle::app

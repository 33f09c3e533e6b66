#pragma once

#include "tool_routing/snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"

#include <optional>

namespace corvelle::app {

// The planner's backend over the router engine: binds with the cached tool index path.
class LiveSnorrelBackend : public SnorrelBackend {
 public:
  explicit LiveSnorrelBackend(SnorrelEngine& engine = SnorrelEngine::instance()) : _engine(engine) {}

  bool isAvailable() override;
  void bind(QString facts, nlohmann::ordered_json tools,
            std::function<void(std::optional<QString> error)> done) override;
  void complete(
      QString query,
      std::function<void(std::optional<SnorrelResponse> response, std::optional<QString> error)> done) override;
  void reset(std::function<void()> done) override;

  // The router's tool index file in the app's data folder, worked out on the first call and
  // kept for the run; none when the folder cannot be had. Start-up calls it once.
  static std::optional<QString> toolIndexPath();
  // What toolIndexPath() has worked out so far; none before its first call.
  static std::optional<QString> cachedToolIndexPath();

 private:
  SnorrelEngine& _engine;
};

}  // namespace corvelle::app

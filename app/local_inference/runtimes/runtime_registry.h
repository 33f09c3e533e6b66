#pragma once

#include "local_inference/runtimes/inference_runtime.h"

#include <QList>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace corvelle::app {

// The runtimes of the process by id, in registration order. UI thread only.
class RuntimeRegistry {
 public:
  static RuntimeRegistry& instance();

  // Stores the runtime under its id; an id registered again keeps its first position.
  void registerRuntime(std::shared_ptr<InferenceRuntime> runtime);
  std::shared_ptr<InferenceRuntime> getRuntime(const QString& runtimeId) const;
  // Among the available runtimes that list the format, those whose primary format it
  // is come first; ties keep registration order. Null when none qualifies.
  std::shared_ptr<InferenceRuntime> selectRuntime(ModelFormat format) const;
  QList<std::shared_ptr<InferenceRuntime>> runtimes() const;

  // Tests start from an empty registry.
  void clearForTesting();

 private:
  std::vector<std::pair<QString, std::shared_ptr<InferenceRuntime>>> _runtimes;
};

// Registers the text runtimes in the app's order: Tamsel, LiteRT-LM, MLX, Haldrin,
// then the prism runtime when its factory is part of the build.
void registerDefaultRuntimes(RuntimeRegistry& registry);

// The prism runtime's factory. The prism runtime's own source defines it; until then a
// weak default answers null and no prism runtime is registered.
std::shared_ptr<InferenceRuntime> makePrismRuntime();

}  // namespace corvelle::app

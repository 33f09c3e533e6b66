/*
 * Fills the registry with the app's five engine runtimes in a fixed order; Tamsel goes in ahead of
 * Haldrin, which also lists GGUF, and comes from its shared accessor rather than being built here.
 */
#include "local_inference/runtimes/haldrin_runtime.h"
#include "local_inference/runtimes/litert_runtime.h"
#include "local_inference/runtimes/mlx_runtime.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"

namespace corvelle::app {

void registerDefaultRuntimes(RuntimeRegistry& registry) {
  registry.registerRuntime(TamselRuntime::shared());
  registry.registerRuntime(std::make_shared<LiteRTRuntime>());
  registry.registerRuntime(std::make_shared<MlxRuntime>());
  registry.registerRuntime(std::make_shared<HaldrinRuntime>());
  registry.registerRuntime(makePrismRuntime());
}

}  // namespace corvelle::app

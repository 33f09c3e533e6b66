/*
 * Fills the caller's registry with five runtimes in a fixed order; Tamsel's comes from its
 * shared() accessor, while the next three are created anew per call.
 */
#include "haldrin_runtime.h"
#include "litert_runtime.h"
#include "mlx_runtime.h"
#include "runtime_registry.h"
#include "tamsel_runtime.h"

namespace corvelle::app {

void registerDefaultRuntimes(RuntimeRegistry& registry) {
  registry.registerRuntime(TamselRuntime::shared());
  registry.registerRuntime(std::make_shared<LiteRTRuntime>());
  registry.registerRuntime(std::make_shared<MlxRuntime>());
  registry.registerRuntime(std::make_shared<HaldrinRuntime>());
  registry.registerRuntime(makePrismRuntime());
}

}  // namespace corvelle::app

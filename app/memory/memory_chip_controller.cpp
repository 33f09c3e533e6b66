/*
 * Holds the one process-wide controller, created on the first call.
 */
#include "memory/memory_chip_controller.h"

namespace corvelle::app {

MemoryChipController& MemoryChipController::instance() {
  static MemoryChipController controller;
  return controller;
}

}  // namespace corvelle::app

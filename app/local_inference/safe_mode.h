#pragma once

#include "local_inference/inference_config.h"

namespace corvelle::app {

// CPU safe mode: after the local engine crashed the app, loads run without GPU offload,
// without KV-cache compression and on at most half of the cores.
class SafeMode {
 public:
  static constexpr const char* kPreferenceKey = "safe_mode_enabled";

  static bool isEnabled();
  static void setEnabled(bool enabled);
  // A copy of `config` with the safe-mode limits for a machine with `cpuCores` cores.
  static InferenceConfig apply(const InferenceConfig& config, int cpuCores);
};

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

// The MLX plug-in's channels; MlxRuntime speaks them.
struct BriscaLm {
  static constexpr const char* kMethods = "com.example.brisca/methods";
  static constexpr const char* kStream = "com.example.brisca/stream";
};

}  // namespace corvelle::app

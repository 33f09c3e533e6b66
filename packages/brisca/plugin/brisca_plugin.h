#pragma once

#include "platform/plugin_registry.h"

namespace corvelle::brisca {

inline constexpr const char* kMethodsChannel = "com.example.brisca/methods";
inline constexpr const char* kStreamChannel = "com.example.brisca/stream";

// The Brisca plug-in's entry: opens its channels on the registrar's messenger.
class BriscaPlugin {
 public:
  static void registerWithRegistrar(platform::PluginRegistrar& registrar);
};

}  // namespace corvelle::brisca

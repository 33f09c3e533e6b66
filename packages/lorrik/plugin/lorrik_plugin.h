#pragma once

#include "platform/plugin_registry.h"

namespace corvelle::lorrik {

inline constexpr const char* kMethodsChannel = "com.example.lorrik/methods";
inline constexpr const char* kStreamChannel = "com.example.lorrik/stream";

// The Lorrik plug-in's entry: opens its channels on the registrar's messenger.
class LorrikPlugin {
 public:
  static void registerWithRegistrar(platform::PluginRegistrar& registrar);
};

}  // namespace corvelle::lorrik

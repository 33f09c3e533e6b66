#pragma once

#include "platform/plugin_registry.h"

namespace corvelle::host {

// Registers every native plug-in of this build with the registry, in a fixed order.
void registerGeneratedPlugins(platform::PluginRegistry& registry);

}  // namespace corvelle::host

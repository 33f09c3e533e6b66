#include "snorrel_plugin.h"

namespace corvelle::snorrel {

// Nothing to open: no host registers this plug-in, and registering it changes nothing.
void SnorrelPlugin::registerWithRegistrar(platform::PluginRegistrar&) {}

}  // namespace corvelle::snorrel

#include "plugin_registrant.h"

#include "brisca_plugin.h"
#include "lorrik_plugin.h"

namespace corvelle::host {

void registerGeneratedPlugins(platform::PluginRegistry& registry) {
  // The platform facilities (preferences, keychain, window chrome, paths) are built into
  // the platform library and need no registration; only the engine plug-ins remain.
  {
    auto registrar = registry.registrarFor(QStringLiteral("LorrikPlugin"));
    lorrik::LorrikPlugin::registerWithRegistrar(registrar);
  }
  {
    auto registrar = registry.registrarFor(QStringLiteral("BriscaPlugin"));
    brisca::BriscaPlugin::registerWithRegistrar(registrar);
  }
}

}  // namespace corvelle::host

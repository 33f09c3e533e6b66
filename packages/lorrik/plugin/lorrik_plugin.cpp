#include "lorrik_plugin.h"

#include "platform/method_channel.h"

namespace corvelle::lorrik {

void LorrikPlugin::registerWithRegistrar(platform::PluginRegistrar& registrar) {
  // The engine behind this plug-in is not part of this build: every method answers
  // "not implemented", which the app's runtime reads as "unavailable".
  platform::MethodChannel channel(QString::fromLatin1(kMethodsChannel), &registrar.messenger());
  channel.setMethodCallHandler(
      [](const platform::MethodCall&, platform::MethodResult result) { result.notImplemented(); });
}

}  // namespace corvelle::lorrik

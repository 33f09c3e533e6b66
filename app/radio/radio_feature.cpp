/*
 * Holds one process-wide on/off flag that starts out false, takes the remote config value when a
 * refresh succeeds, and can be read at any time without waiting.
 */
#include "radio/radio_feature.h"

#include "cloud_services/remote_config_gate.h"

#include <QDebug>

#include <exception>

namespace corvelle::app {

namespace {
bool& radioFlag() {
  static bool value = false;
  return value;
}
}  // namespace

QCoro::Task<> RadioFeature::refresh() {
  auto& config = RemoteConfig::instance();
  config.setDefaults({{QString::fromLatin1(kFlag), false}});
  try {
    auto fetching = RemoteConfigGate::ensureFetched();
    co_await std::move(fetching);
    radioFlag() = config.getBool(QString::fromLatin1(kFlag));
  } catch (const std::exception& e) {
    // An exception skips the assignment above, so the flag keeps its previous value.
    qWarning().noquote() << "Radio: the feature flag was not refreshed -" << e.what();
  }
}

bool RadioFeature::enabled() { return radioFlag(); }

void RadioFeature::setEnabledForTesting(bool value) { radioFlag() = value; }

}  // namespace corvelle::app

/*
 * Keeps the switch in the app's preferences, off until it is set, and derives a limited copy of a
 * configuration on request.
 */
#include "local_inference/safe_mode.h"

#include "platform/preferences.h"

#include <algorithm>

namespace corvelle::app {

bool SafeMode::isEnabled() {
  return platform::Preferences::instance().getBool(QString::fromLatin1(kPreferenceKey), false);
}

void SafeMode::setEnabled(bool enabled) {
  platform::Preferences::instance().setBool(QString::fromLatin1(kPreferenceKey), enabled);
}

InferenceConfig SafeMode::apply(const InferenceConfig& config, int cpuCores) {
  // Rounds up: 7 cores allow 4 threads, and even 0 cores leave 1.
  const qint64 cap = std::max<qint64>(1, (qint64(cpuCores) + 1) / 2);
  InferenceConfig safe = config;
  safe.gpuLayers = 0;
  safe.kvCacheCompression = QStringLiteral("off");
  safe.threads = std::min(config.threads, cap);
  return safe;
}

}  // namespace corvelle::app

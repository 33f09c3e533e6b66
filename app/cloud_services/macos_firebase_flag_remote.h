#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The build settings the flag fetch needs. They come from the environment
// (CORVELLE_REMOTE_CONFIG_HOST, CORVELLE_CLOUD_PROJECT_NUMBER, CORVELLE_CLOUD_APP_ID,
// CORVELLE_CLOUD_API_KEY); none is in the repository. Without all four the cloud services
// are off and nothing is fetched. The key is a credential and never logged.
struct CloudServiceSettings {
  QString restHost;  // "https://host[:port]"; plain http only for a loopback host
  QString projectNumber;
  QString appId;
  QString apiKey;

  bool isConfigured() const;
  static CloudServiceSettings fromEnvironment();
};

inline constexpr const char* kMacosRcInstanceIdKey = "macos_rc_instance_id";
inline constexpr const char* kMacosRcLastFailKey = "macos_rc_last_fail_ms";
inline constexpr std::chrono::milliseconds kStartupFetchTimeout{1500};
inline constexpr std::chrono::milliseconds kBackgroundFetchTimeout{20000};
inline constexpr qint64 kFailureBackoffMs = 21600000;

// Whether the cloud services run this run. A mirror from an earlier fetch answers at once
// (a background fetch refreshes it for the next start); only a first start without a
// recent failure waits for the network, at most 1500 ms. Never fails.
QCoro::Task<bool> resolveMacosFirebaseEnabled(platform::Preferences& prefs);
QCoro::Task<bool> resolveMacosFirebaseEnabled(platform::Preferences& prefs, CloudServiceSettings settings);

// The steps, exposed for the start-up tests.
QCoro::Task<std::optional<bool>> _fetchRemoteFlag(platform::Preferences& prefs, CloudServiceSettings settings,
                                                  std::chrono::milliseconds timeout);
bool _applyFetchResult(platform::Preferences& prefs, std::optional<bool> result);
QString _instanceId(platform::Preferences& prefs);
bool _failedRecently(platform::Preferences& prefs);
// Background refreshes still running (tests wait for them).
int macosFlagRefreshesInFlight();

}  // namespace corvelle::app

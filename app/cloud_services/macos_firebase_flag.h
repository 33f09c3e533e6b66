#pragma once

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The mirror of the cloud-services flag: its value from the last successful fetch.
inline constexpr const char* kMacosFirebaseEnabledKey = "macos_firebase_enabled";

// The mirrored value; false when there is none.
bool macosFirebaseEnabled(platform::Preferences& prefs);
bool hasMacosFirebaseFlagMirror(platform::Preferences& prefs);
// Returns whether the value reached the store.
bool mirrorMacosFirebaseFlag(platform::Preferences& prefs, bool enabled);

}  // namespace corvelle::app

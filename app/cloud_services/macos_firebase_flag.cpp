/*
 * Keeps the flag's mirror in the preferences under one key; an unset flag reads as false, so a
 * separate check tells it from a stored false.
 */
#include "cloud_services/macos_firebase_flag.h"

#include "platform/preferences.h"

namespace corvelle::app {

namespace {
QString key() { return QString::fromLatin1(kMacosFirebaseEnabledKey); }
}  // namespace

bool macosFirebaseEnabled(platform::Preferences& prefs) { return prefs.getBool(key()).value_or(false); }

bool hasMacosFirebaseFlagMirror(platform::Preferences& prefs) { return prefs.containsKey(key()); }

bool mirrorMacosFirebaseFlag(platform::Preferences& prefs, bool enabled) { return prefs.setBool(key(), enabled); }

}  // namespace corvelle::app

#include "macos_firebase_flag_remote.h"

#include "platform/preferences.h"

namespace corvelle::app {

QCoro::Task<bool> resolveMacosFirebaseEnabled(platform::Preferences& prefs) {
  // This build has no cloud service configured: the services stay off, with no network call.
  Q_UNUSED(prefs);
  co_return false;
}

}  // namespace corvelle::app

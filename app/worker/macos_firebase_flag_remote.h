#pragma once

#include <QCoroTask>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// Whether the cloud services are switched on for this run. Never fails.
QCoro::Task<bool> resolveMacosFirebaseEnabled(platform::Preferences& prefs);

}  // namespace corvelle::app

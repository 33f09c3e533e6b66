/*
 * Treats the run as desktop unless the test variable is set, even empty.
 */
#include "app_services/desktop_mode.h"

#include <QtGlobal>

namespace corvelle::app {

bool desktopFeature() { return !qEnvironmentVariableIsSet(kWidgetTestEnvVar); }

}  // namespace corvelle::app

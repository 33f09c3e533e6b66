#pragma once

namespace corvelle::app {

// Set by the widget test runner; under it the desktop-only steps are off.
inline constexpr const char* kWidgetTestEnvVar = "CORVELLE_WIDGET_TEST";

// Whether this run is the desktop app (false under the widget test runner).
bool desktopFeature();

}  // namespace corvelle::app

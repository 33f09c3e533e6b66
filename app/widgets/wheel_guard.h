#pragma once

class QObject;

namespace corvelle::app {

// The mouse wheel over a slider, spin box or combo box inside a scrolling page scrolls the
// page; the control's value changes by the wheel only while it has keyboard focus (a click
// or Tab gives it). Installs one filter on the application; calling it again does nothing.
void installWheelGuard();

// Whether a wheel turn over `control` is kept from it (for tests and the filter).
bool wheelGoesToPage(const QObject* control);

}  // namespace corvelle::app

#pragma once

class QWidget;

namespace corvelle::app {

// A ring around the widget that has the keyboard focus, drawn over it in the highlight
// colour while the focus moves by the keyboard (Tab, Shift+Tab, a shortcut), whatever style
// sheet the widget has. A click hides it. One for the application; calling again does nothing.
void installFocusRing();

// The ring while it is shown (for tests), else nullptr.
QWidget* shownFocusRing();

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

// Gives the device tools their desktop forms: "gallery" opens a file dialog for an image, and
// text shared through the clipboard is announced in a snack bar of the active window.
void installDesktopDeviceTools();

}  // namespace corvelle::app

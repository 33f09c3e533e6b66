#pragma once

#include <QCoroTask>
#include <QSizeF>

#include <optional>

namespace corvelle::platform {
class WindowChrome;
}

namespace corvelle::app {

inline constexpr QSize kMinimumWindowSize{600, 450};
inline constexpr QSizeF kFallbackWindowSize{1600, 1000};

// The entry of the app logic, on the UI thread: opens the preferences, decides on the
// cloud services, shows the root view in the window of `WindowChrome::instance()` and
// starts the deferred tail and the window placement without waiting for them.
QCoro::Task<> appMain();

// The start-up tail nobody waits for: engine-state pruning, the local API server.
QCoro::Task<> deferredInit();

// Shows the main window once, when it is placed or at the latest after 3 s.
QCoro::Task<> showDesktopWindow();

// Finishes once the shown window has drawn its first frame (at once without a window;
// at the latest after 4 s).
QCoro::Task<> waitForFirstFrame();

// The placement: minimum size, initial size, centred, maximised unless the person said no.
void placeWindow(platform::WindowChrome& chrome);

// The initial window size for a display's logical size (nullopt: unknown).
QSizeF initialWindowSize(std::optional<QSizeF> display);

// What the first frame reads that needs no UI thread, read ahead on the thread that loaded the
// library: the built-in personas. Failures are left to the UI thread, which meets them again.
void prepareOffUiThread();

}  // namespace corvelle::app

// The entry the host looks up once it has opened the app library: starts appMain() and
// returns at its first wait, as a call to appMain() does.
extern "C" Q_DECL_EXPORT void corvelle_app_main();

// Looked up and called by the host on the thread that opened the library, before it asks for
// the entry: prepareOffUiThread().
extern "C" Q_DECL_EXPORT void corvelle_app_prepare();

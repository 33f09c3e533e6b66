#pragma once

namespace corvelle::app {

// The first run's links to the rest of the app: the managed provider reads the onboarding
// service's configuration, the welcome slides end in the instant start, and the chat turn
// counts hosted replies and opens the recovery sheet through its hooks.
void installFirstRunHooks();

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

// Drops every chat-store registry and the open list so that the next use reads the files
// again, as a new start of the app would; tests only.
void resetChatStoresForTesting();

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

// Memory at start-up: the fact store's embedder, the consolidation run and the vector
// back-fill (both in the background), the post-turn work of the chat turns, the usage
// profile and its feedback observer.
void wireMemory();

}  // namespace corvelle::app

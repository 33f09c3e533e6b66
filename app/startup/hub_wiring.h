#pragma once

namespace corvelle::app {

// The local models screen opens the model hub's screens through its hooks; they are filled here
// because the hub sits above the model library.
void wireModelHub();

}  // namespace corvelle::app

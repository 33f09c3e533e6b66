#pragma once

namespace corvelle::app {

// Hands the code blocks the tools area's code runner: interpreter detection (looked up once
// at start, so a block's Run control can be decided while it is drawn) and one executor per run.
void wireCodeRunning();

}  // namespace corvelle::app

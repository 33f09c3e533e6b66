#pragma once

namespace corvelle::app {

// Hands the message views what sits in areas above theirs: naming and saving a reply's code
// files (export) and the reactions of the open chat.
void wireMessageRendering();

}  // namespace corvelle::app

#pragma once

namespace corvelle::app {

// How deep any reader of a reply goes: list and quote nesting, emphasis, formula groups and
// HTML elements. Past it the rest is read as plain text, so no reply decides how deep a
// recursion runs or how many boxes nest in a layout.
inline constexpr int kMaxReplyDepth = 16;

}  // namespace corvelle::app

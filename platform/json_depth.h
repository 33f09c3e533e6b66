#pragma once

#include <cstddef>
#include <string_view>

namespace corvelle::platform {

// Whether an array or object in JSON text opens deeper than `maxDepth`, in one pass (strings
// and their escapes are skipped; the text need not be valid JSON). Checked before parsing so
// that nothing downstream recurses deeper than the bound.
inline bool jsonNestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > maxDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace corvelle::platform

#pragma once

// UTF-8 helpers of the session interface: reply text goes out in whole characters.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace quarrow {

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Copies `text` into buf as a NUL-terminated string of at most cap - 1 bytes, cut
// before a character that does not fit whole. Nothing is written when buf is null
// or cap < 1; what does not fit is dropped.
inline void copyUtf8(std::string_view text, char* buf, int cap) {
  if (!buf || cap < 1) return;
  size_t n = static_cast<size_t>(cap - 1);
  if (text.size() <= n) {
    n = text.size();
  } else {
    while (n > 0 && isContinuation(static_cast<unsigned char>(text[n]))) --n;
  }
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// How many trailing bytes of `text` form an unfinished UTF-8 sequence (0 to 3).
inline size_t incompleteTail(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = text.size() - 1;
  size_t seen = 1;
  while (isContinuation(static_cast<unsigned char>(text[i]))) {
    if (seen == 4 || i == 0) return 0;
    --i;
    ++seen;
  }
  const size_t k = text.size() - i;
  const auto lead = static_cast<unsigned char>(text[i]);
  if ((lead & 0xE0) == 0xC0) return k < 2 ? k : 0;
  if ((lead & 0xF0) == 0xE0) return k < 3 ? k : 0;
  if ((lead & 0xF8) == 0xF0) return k < 4 ? k : 0;
  return 0;
}

}  // namespace quarrow

#pragma once

// Token pieces in, whole UTF-8 characters out. A token may end inside a character (byte
// tokens carry one byte each) or hold bytes that are no UTF-8 at all; the reader of the
// text must never see either. An unfinished sequence waits for the next piece; a byte
// run that cannot become a character turns into one U+FFFD per maximal run (as the
// Unicode standard recommends), so no byte of the model's output is silently dropped.

#include <string>
#include <string_view>

namespace corvelle::engine {

class Utf8Stream {
 public:
  // The text that is complete after `bytes`; an unfinished tail is held back.
  std::string push(std::string_view bytes) {
    std::string data = std::move(_held);
    _held.clear();
    data.append(bytes);
    std::string out;
    out.reserve(data.size());
    size_t i = 0;
    while (i < data.size()) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == 0) {
        // The text leaves as C strings, where a NUL would end it and take the rest along.
        out += kReplacement;
        ++i;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      const size_t need = sequenceLength(c);
      if (need == 0) {
        out += kReplacement;
        ++i;
        continue;
      }
      size_t k = 1;
      for (; k < need && i + k < data.size(); ++k) {
        if (!continues(c, k, static_cast<unsigned char>(data[i + k]))) break;
      }
      if (k == need) {
        out.append(data, i, need);
        i += need;
      } else if (i + k == data.size()) {
        _held.assign(data, i, std::string::npos);  // may still complete
        break;
      } else {
        out += kReplacement;  // the valid start of a sequence, then a byte that cannot follow
        i += k;
      }
    }
    return out;
  }

  // The end of the output: a sequence still unfinished is a broken character.
  std::string finish() {
    const bool broken = !_held.empty();
    _held.clear();
    return broken ? std::string(kReplacement) : std::string();
  }

  bool holding() const { return !_held.empty(); }

  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

 private:
  static size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
  }

  // Whether `b` may stand at position k (1-based after the lead) of a sequence led by
  // `lead`: the second byte's range excludes overlong forms, surrogates and values
  // beyond U+10FFFF.
  static bool continues(unsigned char lead, size_t k, unsigned char b) {
    if (k == 1) {
      if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
      if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
      if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
      if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return b >= 0x80 && b <= 0xBF;
  }

  std::string _held;
};

}  // namespace corvelle::engine

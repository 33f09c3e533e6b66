#include "clip_tokenizer.h"

#include <algorithm>
#include <climits>
#include <cwctype>

#include <locale.h>
#include <wctype.h>

namespace daubrey {

namespace {

constexpr std::string_view kStart = "<|startoftext|>";
constexpr std::string_view kEnd = "<|endoftext|>";
// Longer pieces are cut: a word of thousands of letters would make the merge loop
// quadratic, and only 75 tokens are kept anyway.
constexpr std::size_t kMaxPieceBytes = 256;
constexpr std::size_t kMaxTextBytes = 64 * 1024;

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Decodes UTF-8; a malformed byte becomes U+FFFD and counts one byte.
std::vector<uint32_t> codepoints(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

// Unicode classes from the C.UTF-8 locale, which glibc fills for every code point.
struct Classes {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  bool letter(uint32_t c) const {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return loc && iswalpha_l(static_cast<wint_t>(c), loc) && !iswdigit_l(static_cast<wint_t>(c), loc);
  }
  bool digit(uint32_t c) const {
    if (c < 0x80) return c >= '0' && c <= '9';
    // glibc counts other scripts' digits as alphabetic; they are numbers here.
    return loc && iswalnum_l(static_cast<wint_t>(c), loc) && !iswalpha_l(static_cast<wint_t>(c), loc);
  }
  bool space(uint32_t c) const {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return loc && iswspace_l(static_cast<wint_t>(c), loc);
  }
  uint32_t lower(uint32_t c) const {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
  }
};

const Classes& classes() {
  static const Classes c;
  return c;
}

}  // namespace

std::optional<ClipTokenizer> ClipTokenizer::fromMergesText(std::string_view text, std::string* error) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (first && (line.starts_with("#") || line.find("#version") != std::string_view::npos)) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty()) continue;
    if (lines.size() >= kMaxMerges) {
      if (error) *error = "too many merges";
      return std::nullopt;
    }
    lines.emplace_back(line);
  }
  return fromMerges(lines, error);
}

std::optional<ClipTokenizer> ClipTokenizer::fromMerges(const std::vector<std::string>& merges, std::string* error) {
  if (merges.size() > kMaxMerges) {
    if (error) *error = "too many merges";
    return std::nullopt;
  }
  ClipTokenizer t;
  std::vector<int> order;
  for (int b = '!'; b <= '~'; ++b) order.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) order.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) order.push_back(b);
  std::vector<uint32_t> cps(order.begin(), order.end());
  uint32_t extra = 0;
  for (int b = 0; b < 256; ++b) {
    if (std::find(order.begin(), order.end(), b) == order.end()) {
      order.push_back(b);
      cps.push_back(256 + extra++);
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i) t.byteSymbol_[order[i]] = utf8(cps[i]);
  t.vocab_.reserve(512 + merges.size() + 2);
  for (int b : order) t.vocab_.push_back(t.byteSymbol_[b]);
  for (int b : order) t.vocab_.push_back(t.byteSymbol_[b] + "</w>");
  int32_t rank = 0;
  for (const std::string& m : merges) {
    const std::size_t space = m.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= m.size() ||
        m.find(' ', space + 1) != std::string::npos || m.size() > 512) {
      if (error) *error = "malformed merge line: " + m.substr(0, 64);
      return std::nullopt;
    }
    t.ranks_.emplace(m, rank++);
    t.vocab_.push_back(m.substr(0, space) + m.substr(space + 1));
  }
  t.vocab_.emplace_back(kStart);
  t.vocab_.emplace_back(kEnd);
  // A later duplicate keeps the first id, as the encoder's lookup does.
  for (std::size_t i = 0; i < t.vocab_.size(); ++i) t.ids_.emplace(t.vocab_[i], static_cast<int32_t>(i));
  return t;
}

std::vector<std::string> ClipTokenizer::bpe(const std::string& word) const {
  // word is the piece's byte symbols joined; split it back into symbols.
  std::vector<std::string> symbols;
  for (uint32_t cp : codepoints(word)) symbols.push_back(utf8(cp));
  if (symbols.empty()) return symbols;
  symbols.back() += "</w>";
  while (symbols.size() > 1) {
    int best = INT_MAX;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto it = ranks_.find(symbols[i] + " " + symbols[i + 1]);
      if (it != ranks_.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == INT_MAX) break;
    const std::string first = symbols[at];
    const std::string second = symbols[at + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
        merged.push_back(first + second);
        ++i;
      } else {
        merged.push_back(symbols[i]);
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

std::vector<int32_t> ClipTokenizer::encode(std::string_view text) const {
  const Classes& cls = classes();
  // 75 tokens never need more text than this; the rest is not read.
  std::vector<uint32_t> cps = codepoints(text.substr(0, kMaxTextBytes));
  // Lower-case, and whitespace runs become one space.
  for (uint32_t& c : cps) c = cls.space(c) ? ' ' : cls.lower(c);

  std::vector<int32_t> out;
  const auto emitPiece = [&](const std::vector<uint32_t>& piece) {
    std::string bytes;
    for (uint32_t c : piece) bytes += utf8(c);
    for (std::size_t off = 0; off < bytes.size(); off += kMaxPieceBytes) {
      std::string word;
      for (char ch : bytes.substr(off, kMaxPieceBytes)) word += byteSymbol_[static_cast<unsigned char>(ch)];
      for (const std::string& s : bpe(word)) {
        const auto it = ids_.find(s);
        if (it != ids_.end()) out.push_back(it->second);
      }
    }
  };
  const auto startsWith = [&](std::size_t i, std::string_view lit) {
    if (i + lit.size() > cps.size()) return false;
    for (std::size_t k = 0; k < lit.size(); ++k)
      if (cps[i + k] != static_cast<unsigned char>(lit[k])) return false;
    return true;
  };
  // Enough pieces for the 75 tokens kept: each piece gives at least one token.
  const std::size_t limit = 4 * kContextLength;
  std::size_t i = 0;
  while (i < cps.size() && out.size() < limit) {
    const uint32_t c = cps[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (startsWith(i, kStart)) {
      out.push_back(startToken());
      i += kStart.size();
      continue;
    }
    if (startsWith(i, kEnd)) {
      out.push_back(endToken());
      i += kEnd.size();
      continue;
    }
    std::vector<uint32_t> piece;
    if (c == '\'') {
      for (std::string_view suffix : {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"}) {
        if (startsWith(i, suffix)) {
          for (char ch : suffix) piece.push_back(static_cast<unsigned char>(ch));
          break;
        }
      }
    }
    if (piece.empty()) {
      if (cls.letter(c)) {
        while (i < cps.size() && cls.letter(cps[i])) piece.push_back(cps[i++]);
      } else if (cls.digit(c)) {
        piece.push_back(cps[i++]);
      } else {
        while (i < cps.size() && cps[i] != ' ' && !cls.letter(cps[i]) && !cls.digit(cps[i]) && !startsWith(i, kStart) &&
               !startsWith(i, kEnd))
          piece.push_back(cps[i++]);
      }
    } else {
      i += piece.size();
    }
    emitPiece(piece);
  }
  return out;
}

namespace {

std::vector<int32_t> window(int32_t start, int32_t end, const int32_t* body, std::size_t n) {
  std::vector<int32_t> ids;
  ids.reserve(ClipTokenizer::kContextLength);
  ids.push_back(start);
  ids.insert(ids.end(), body, body + n);
  while (ids.size() < ClipTokenizer::kContextLength) ids.push_back(end);
  return ids;
}

}  // namespace

std::vector<int32_t> ClipTokenizer::tokenize77(std::string_view text) const {
  const std::vector<int32_t> body = encode(text);
  return window(startToken(), endToken(), body.data(), std::min<std::size_t>(body.size(), kContextLength - 2));
}

std::vector<std::vector<int32_t>> ClipTokenizer::tokenizeWindows(std::string_view text, std::size_t maxWindows) const {
  const std::vector<int32_t> body = encode(text);
  constexpr std::size_t kPerWindow = kContextLength - 2;
  std::vector<std::vector<int32_t>> out;
  for (std::size_t at = 0; out.empty() || (at < body.size() && out.size() < maxWindows); at += kPerWindow)
    out.push_back(window(startToken(), endToken(), body.data() + at, std::min(kPerWindow, body.size() - at)));
  return out;
}

}  // namespace daubrey

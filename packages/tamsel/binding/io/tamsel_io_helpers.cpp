/*
 * Converts between QString and the C strings the library takes, and checks UTF-8 strictly when
 * reading text back. Strings made here come from calloc and go back through free. Decoding first
 * measures the valid prefix, then either requires it to cover the whole text or keeps just that
 * part.
 */
#include "tamsel_io_helpers.h"

#include <cstdlib>
#include <cstring>

namespace corvelle::tamsel {

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when it is invalid or cut off.
int sequenceAt(const QByteArray& s, qsizetype i) {
  const auto byte = [&](qsizetype k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned min = 0, cp = 0;
  if ((c & 0xE0) == 0xC0)
    need = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    need = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    need = 4, min = 0x10000, cp = c & 0x07;
  else
    return 0;
  if (i + need > s.size()) return 0;
  for (int k = 1; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need;
}

// For "ab" followed by E2 82, the last sequence needs 3 bytes and has 2, so the result is 2.
qsizetype validPrefixLength(const QByteArray& s) {
  qsizetype i = 0;
  while (i < s.size()) {
    const int n = sequenceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

char* stringToPointerChar(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  char* p = static_cast<char*>(std::calloc(size_t(utf8.size()) + 1, 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, utf8.constData(), size_t(utf8.size()));
  return p;
}

char* optionalPointerChar(const QString& text) { return text.isEmpty() ? nullptr : stringToPointerChar(text); }

// Accepts null, as free does, so results of optionalPointerChar need no check.
void freePointerChar(char* p) { std::free(p); }

QString pointerCharToString(const char* p) {
  if (!p) return {};
  const QByteArray bytes(p);
  if (validPrefixLength(bytes) != bytes.size()) return {};
  return QString::fromUtf8(bytes);
}

QString decodeUtf8Prefix(const QByteArray& bytes) {
  return QString::fromUtf8(bytes.constData(), validPrefixLength(bytes));
}

}  // namespace corvelle::tamsel

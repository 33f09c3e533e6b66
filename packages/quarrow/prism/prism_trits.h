#pragma once

// The trit packing of a PTQ1_0 block (128 weights: 24 bytes of 5 trits, 2 bytes of 4).
//
// Weight e lives in:
//   e  0..79   qs byte e % 16,              trit position e / 16
//   e 80..119  qs byte 16 + (e - 80) % 8,   trit position (e - 80) / 8
//   e 120..127 qh byte (e - 120) % 2,       trit position (e - 120) / 2
// Position 0 is the most significant. A byte stores its trits as the ceiling of
// v * 256 / 243, the base-3 fraction of 256, so that decoding position n is
// ((q * 3^n) mod 256) * 3 / 256: one 8-bit multiply and a high-byte read.

#include <cstdint>

namespace prism {

inline constexpr int kPtq1Weights = 128;

struct TritSlot {
  uint8_t byte;  // 0..23 in qs, 24..25 for qh bytes 0..1
  uint8_t pos;   // 0..4 (0..3 in qh)
};

constexpr TritSlot tritSlot(int e) {
  if (e < 80) return {static_cast<uint8_t>(e % 16), static_cast<uint8_t>(e / 16)};
  if (e < 120) return {static_cast<uint8_t>(16 + (e - 80) % 8), static_cast<uint8_t>((e - 80) / 8)};
  return {static_cast<uint8_t>(24 + (e - 120) % 2), static_cast<uint8_t>((e - 120) / 2)};
}

constexpr uint8_t pow3(int n) {
  uint8_t p = 1;
  for (int i = 0; i < n; ++i) p = static_cast<uint8_t>(p * 3);
  return p;
}

// Trit at position n of an encoded byte.
constexpr uint8_t decodeTrit(uint8_t q, int n) {
  const uint8_t m = static_cast<uint8_t>(q * pow3(n));
  return static_cast<uint8_t>((static_cast<uint16_t>(m) * 3) >> 8);
}

// Encoded byte of `count` trits (5 for qs, 4 for qh), t[0] most significant.
constexpr uint8_t encodeTrits(const uint8_t* t, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = v * 3 + t[i];
  if (count == 4) v *= 3;  // the fifth position of a qh byte is 0
  return static_cast<uint8_t>((v * 256 + 242) / 243);
}

inline void packTrits(const uint8_t trits[kPtq1Weights], uint8_t qs[24], uint8_t qh[2]) {
  uint8_t slots[26][5] = {};
  for (int e = 0; e < kPtq1Weights; ++e) {
    const TritSlot s = tritSlot(e);
    slots[s.byte][s.pos] = trits[e];
  }
  for (int b = 0; b < 24; ++b) qs[b] = encodeTrits(slots[b], 5);
  for (int b = 0; b < 2; ++b) qh[b] = encodeTrits(slots[24 + b], 4);
}

inline void unpackTrits(const uint8_t qs[24], const uint8_t qh[2], uint8_t trits[kPtq1Weights]) {
  for (int e = 0; e < kPtq1Weights; ++e) {
    const TritSlot s = tritSlot(e);
    const uint8_t q = s.byte < 24 ? qs[s.byte] : qh[s.byte - 24];
    trits[e] = decodeTrit(q, s.pos);
  }
}

}  // namespace prism

// Byte-level helpers shared by the reader and the writer: word-at-a-time
// scans for the bytes of a string that need attention, and UTF-8 sequences.
// Internal to apm/json.

#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace apm::json::detail {

// Word-at-a-time scans for the next byte of a string that needs attention.
// In each mask below a flag can be wrong only above a byte that is rightly
// flagged (a borrow runs upwards), so the lowest flag is always exact.
inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

constexpr std::uint64_t ZeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t BytesEqual(std::uint64_t w, unsigned char c) { return ZeroBytes(w ^ (kOnes * c)); }
// Bytes below 0x20 or from 0x80 up.
constexpr std::uint64_t ControlOrHigh(std::uint64_t w) { return ((w - kOnes * 0x20) | w) & kHighs; }

template <std::uint64_t (*Special)(std::uint64_t), const std::array<bool, 256>& Plain>
[[gnu::always_inline]] inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t m = Special(w); m != 0) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && Plain[*p]) ++p;
  return p;
}

// Length of the valid UTF-8 sequence at p (2..4), or 0 when the bytes there do
// not start one. Surrogates, overlong forms and values above U+10FFFF are invalid.
inline int Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  auto cont = [&](int i, unsigned lo = 0x80, unsigned hi = 0xBF) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace apm::json::detail

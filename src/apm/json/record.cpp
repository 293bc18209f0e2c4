#include "apm/json/record.h"

#include "apm/json/scan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace apm::json {
namespace {

using detail::Utf8Length;

char32_t DecodeUtf8(const unsigned char* p, int n) {
  switch (n) {
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

// Member keys are short: a byte loop beats a call to memcmp.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Simple case folding of the runes that fold onto ASCII letters; member keys
// are ASCII, so no other rune can match them.
char32_t FoldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return c;
}

char32_t NextRune(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[i] < 0x80) return p[i++];
  const int n = Utf8Length(p + i, p + s.size());
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  const char32_t c = DecodeUtf8(p + i, n);
  i += static_cast<std::size_t>(n);
  return c;
}

}  // namespace

namespace detail {

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldRune(NextRune(a, i)) != FoldRune(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

const ReadEntry* FindEntry(std::span<const ReadEntry> table, std::string_view key, std::size_t& hint) {
  const std::size_t n = table.size();
  if (n == 0) return nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t idx = hint + k < n ? hint + k : hint + k - n;
    if (SameKey(table[idx].pattern.key, key)) {
      hint = idx + 1 < n ? idx + 1 : 0;
      return &table[idx];
    }
  }
  // Member keys are ASCII, and folding keeps an ASCII key's length: keys of
  // other daemons' members are mostly turned away by their length alone.
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (const ReadEntry& e : table)
    if ((!ascii || e.pattern.key.size() == key.size()) && EqualFold(e.pattern.key, key)) return &e;
  return nullptr;
}

void KeyNeedsEscaping() {
  std::fputs("json: a described member's key needs escaping in JSON\n", stderr);
  std::abort();
}

void EmbeddingTooDeep() {
  std::fputs("json: records embedded more than 4 levels deep\n", stderr);
  std::abort();
}

}  // namespace detail

}  // namespace apm::json

#include "proxy/version.h"

#include <algorithm>
#include <charconv>

namespace proxy {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPieceChar(char c) { return IsDigit(c) || IsLetter(c) || c == '-' || c == '~'; }

// Consumes pieces of [0-9A-Za-z-~]+ separated by dots, the first already
// known to start at pos. Returns false on an empty piece.
bool ReadPieces(std::string_view s, size_t& pos) {
  for (;;) {
    const size_t start = pos;
    while (pos < s.size() && IsPieceChar(s[pos])) ++pos;
    if (pos == start) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      continue;
    }
    return true;
  }
}

}  // namespace

std::optional<DaemonVersion> ParseDaemonVersion(std::string_view s) {
  DaemonVersion v;
  size_t pos = 0;
  if (pos < s.size() && s[pos] == 'v') ++pos;
  for (;;) {
    const size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == start) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + pos, n);
    if (ec != std::errc() || end != s.data() + pos) return std::nullopt;
    v.numbers.push_back(n);
    // A dot continues the numbers only when a digit follows it.
    if (pos + 1 < s.size() && s[pos] == '.' && IsDigit(s[pos + 1])) {
      ++pos;
      continue;
    }
    break;
  }
  if (pos < s.size()) {
    const char c = s[pos];
    if (c == '-' && pos + 1 < s.size() && IsDigit(s[pos + 1])) {
      const size_t start = ++pos;
      if (!ReadPieces(s, pos)) return std::nullopt;
      v.preRelease = s.substr(start, pos - start);
    } else if (IsLetter(c) || c == '-' || c == '~') {
      // The optional "-" belongs to the syntax, not the pre-release, unless
      // it is all there is: "1.0-" has the pre-release "-".
      size_t start = pos;
      if (c == '-' && pos + 1 < s.size() && (IsLetter(s[pos + 1]) || s[pos + 1] == '-' || s[pos + 1] == '~')) ++start;
      pos = start;
      if (!ReadPieces(s, pos)) return std::nullopt;
      v.preRelease = s.substr(start, pos - start);
    }
  }
  if (pos < s.size() && s[pos] == '+') {
    const size_t start = ++pos;
    if (pos >= s.size() || !IsPieceChar(s[pos]) || !ReadPieces(s, pos)) return std::nullopt;
    v.metadata = s.substr(start, pos - start);
  }
  if (pos != s.size()) return std::nullopt;
  v.count = std::max<size_t>(v.numbers.size(), 3);
  v.numbers.resize(v.count, 0);
  return v;
}

int CompareDaemonVersions(const DaemonVersion& a, const DaemonVersion& b) {
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const int64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.count != b.count) return 0;
  const bool ap = !a.preRelease.empty(), bp = !b.preRelease.empty();
  if (ap == bp) return 0;
  return ap ? -1 : 1;
}

}  // namespace proxy

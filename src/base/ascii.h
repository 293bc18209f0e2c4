#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII-only character helpers: protocol text (header names, hex escapes) is
// ASCII whatever the process locale says.
namespace base {

// a and b are equal when ASCII letters are compared without case; other bytes,
// those above 0x7F included, must match exactly.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of one hex digit (either case), or -1 when c is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Canonical MIME header key: first letter and each letter after '-' upper
// case, the rest lower case. Keys holding a blank are left unchanged. Both
// multipart part headers and the sender's request headers are keyed this way.
inline std::string CanonicalMimeHeaderKey(std::string_view key) {
  std::string a(key);
  for (char c : a)
    if (c == ' ') return a;
  bool upper = true;
  for (char& c : a) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return a;
}

}  // namespace base

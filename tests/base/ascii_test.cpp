#include "base/ascii.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

// Usable in constant expressions, so tables and switch labels may use them.
static_assert(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
static_assert(HexDigitValue('f') == 15);

TEST(EqualsIgnoreCase, Cases) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"TRANSFER-ENCODING", "transfer-encoding", true},
      {"x-Api-Key", "X-API-KEY", true},
      {"Host", "Hosts", false},  // a prefix is not equal
      {"Host", "", false},
      {"Host", "Hist", false},
      // Neighbours of the letter ranges differ from their letters only in bit
      // 0x20, which a careless fold would ignore.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      // Bytes above 0x7F are not letters in any locale-free sense: Latin-1
      // A-umlaut and a-umlaut stay different, equal bytes stay equal.
      {"\xC4", "\xE4", false},
      {"\xC4", "\xC4", true},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "A\0C"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "' (swapped)";
  }
}

TEST(HexDigitValue, Cases) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      {'c', 12},
      {'D', 13},
      // The bytes just outside each range.
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      // Not digits in any base that matters here, nor negative chars.
      {'x', -1},
      {' ', -1},
      {'\0', -1},
      {'\xB0', -1},
      {'\xFF', -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HexDigitValue(c.c), c.value) << "byte 0x" << std::hex << (static_cast<int>(c.c) & 0xFF);
}

TEST(CanonicalMimeHeaderKey, Cases) {
  struct Case {
    std::string_view key, canonical;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"quorvane-request-delay", "Quorvane-Request-Delay"},
      {"Content-Disposition", "Content-Disposition"},
      {"", ""},
      {"-a", "-A"},
      {"a--b-", "A--B-"},
      // Only a letter right after '-' (or first) is raised; digits and other
      // bytes break the word and are kept.
      {"1abc", "1abc"},
      {"x_y-z", "X_y-Z"},
      {"\xE4-x", "\xE4-X"},
      // A key with a blank is not a header name: it is left exactly as it is.
      {"content type", "content type"},
      {"X-api key", "X-api key"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalMimeHeaderKey(c.key), c.canonical) << "'" << c.key << "'";
}

}  // namespace
}  // namespace base

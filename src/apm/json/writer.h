// The writer: compact JSON appended to a string.

#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "apm/json/error.h"
#include "apm/json/time.h"
#include "apm/json/value.h"

namespace apm::json {

// Writer: appends compact JSON to a string. Failures (NaN, infinities, times
// that cannot be written) are recorded; the caller checks ok() at the end.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Raw(std::string_view s) {
    const std::size_t start = out_.size();
    out_.resize_and_overwrite(start + s.size(), [&](char* buf, std::size_t) {
      std::memcpy(buf + start, s.data(), s.size());
      return start + s.size();
    });
  }
  void Char(char c) { out_.push_back(c); }
  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  // A JSON string with HTML-safe escaping; invalid UTF-8 bytes become \ufffd.
  void String(std::string_view s);
  // An object member's key with its punctuation: ,"key": (no comma before
  // the first member).
  void Key(std::string_view key, bool first);
  template <std::integral I>
  void Integer(I v) {
    const std::size_t start = out_.size();
    // The size argument is ignored: libstdc++ 12 may pass the capacity there.
    out_.resize_and_overwrite(start + kIntegerRoom, [&](char* buf, std::size_t) {
      char* end;
      if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
        end = PutInteger(buf + start, static_cast<std::int64_t>(v));
      } else {
        end = std::to_chars(buf + start, buf + start + kIntegerRoom, v).ptr;
      }
      return static_cast<std::size_t>(end - buf);
    });
  }
  // Writes the decimal text of v at p, which must have room for
  // kIntegerRoom bytes (more than the text: whole words are stored), and
  // returns the end of the text.
  static constexpr std::size_t kIntegerRoom = 28;
  static char* PutInteger(char* p, std::int64_t v) {
    // Below 10^8, the common case, without a branch on the sign or the
    // number of digits: eight digits are made at once with multiplications,
    // stored as one word, and the leading zeros skipped.
    const bool neg = v < 0;
    const std::uint64_t mag = neg ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (mag >= 100000000) return std::to_chars(p, p + kIntegerRoom, v).ptr;
    *p = '-';
    p += neg;
    // Lanes of 32, then 16, then 8 bits hold halves, pairs and then single
    // digits, the most significant first (at the lowest address).
    const std::uint64_t halves = (mag / 10000) | ((mag % 10000) << 32);
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;
    const std::uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;
    const std::uint64_t digits = tens | ((pairs - tens * 10) << 8);
    // Leading zero digits; zero itself keeps one.
    const unsigned zeros = std::min(static_cast<unsigned>(std::countr_zero(digits | (std::uint64_t{1} << 63))) / 8, 7u);
    const std::uint64_t text = (digits + 0x3030303030303030) >> (8 * zeros);
    std::memcpy(p, &text, sizeof text);
    return p + (8 - zeros);
  }
  void Double(double d);
  void Float(float f);
  void WriteTime(const Time& t);
  void WriteValue(const Value& root);

  void Fail(ErrorCode code, std::string message);
  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool failed_ = false;
  Error error_;
};

}  // namespace apm::json

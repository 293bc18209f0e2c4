// Errors of reading and writing, and the memory budget of a document.

#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>

namespace apm::json {

enum class ErrorCode {
  kSyntax,        // not JSON, or the input ends inside a value
  kWrongKind,     // a JSON value of another kind than the member's type
  kNotInteger,    // a fraction or exponent given to an integer member
  kOutOfRange,    // a number outside the member's range (negative for unsigned)
  kBadMapKey,     // an integer-keyed map with a key that is not a decimal integer in range
  kTooDeep,       // nesting deeper than kMaxDepth
  kTrailingData,  // something other than white space after the document's value
  kBadTime,       // a time text that is not RFC 3339, or a year the writer cannot write
  kNotFinite,     // writing NaN or an infinity
  kRefused,       // a member's own codec refused the value
  kTooLarge,      // reading the document would allocate more than its memory budget
};

struct Error {
  ErrorCode code = ErrorCode::kSyntax;
  std::string message;
  std::size_t offset = 0;  // byte offset in the input where reading stopped
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr int kMaxDepth = 10000;

// The memory budget of a document of `inputBytes` bytes: 64 MiB, or 16 bytes
// per input byte for larger documents, never more than 1 GiB. Real documents
// are charged 2.2 to 2.9 times their size (the decode benchmark's uploads of
// either layout, generated and sample trace lists), so none comes near it:
// the floor alone holds a 20 MiB upload, where real ones are a few MiB; up to
// 64 MiB of input the budget keeps five times the room they need; and the
// ceiling still holds a real-shaped document of the 256 MiB a gunzipped
// upload may reach. What a hostile document can make out of little JSON
// (hundreds of bytes per "{}") stops at 64 MiB for inputs up to 4 MiB, and
// never passes 1 GiB, where it was tens of gigabytes.
inline constexpr std::size_t kMinMemoryBudget = std::size_t{64} << 20;
inline constexpr std::size_t kMemoryBudgetPerInputByte = 16;
inline constexpr std::size_t kMaxMemoryBudget = std::size_t{1} << 30;
constexpr std::size_t DefaultMemoryBudget(std::size_t inputBytes) {
  const std::size_t scaled = inputBytes > kMaxMemoryBudget / kMemoryBudgetPerInputByte
                                 ? kMaxMemoryBudget
                                 : inputBytes * kMemoryBudgetPerInputByte;
  return std::clamp(scaled, kMinMemoryBudget, kMaxMemoryBudget);
}

}  // namespace apm::json

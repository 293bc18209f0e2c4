// The one JSON codec of the proxy: a reader, a writer and record descriptions.
//
// A record declares its members once, in a DescribeJson function found by
// argument-dependent lookup, and that one description drives both reading and
// writing. Members are written in the order given.
//
//   namespace apm::records {
//   struct OperationConfig {
//     apm::json::Time LastCollected;
//     std::int64_t Flags = 0;
//     std::int64_t ResponseTimeTarget = 0;
//     bool isFetched = false;
//   };
//   constexpr auto DescribeJson(apm::json::Tag<OperationConfig>) {
//     using T = OperationConfig;
//     using namespace apm::json;
//     return Record(Member(&T::LastCollected, "lc"),
//                   Member(&T::Flags, "f", kOmitEmpty),
//                   Member(&T::ResponseTimeTarget, "rtt"),
//                   NotTransmitted(&T::isFetched));
//   }
//   }  // namespace apm::records
//
//   auto cfg = apm::json::Decode<apm::records::OperationConfig>(text);   // Result<T>
//   if (!cfg) log(cfg.error().message);
//   auto out = apm::json::Encode(*cfg);                                   // Result<std::string>
//
// Member types and their JSON form:
//   bool, every integer width (range-checked; enums as their integer), float,
//   double, std::string, Time (RFC 3339 with its own offset), Value (any JSON
//   value), described records (nested objects), Embedded(&T::m) (a record whose
//   members stand in place of the outer record's), std::vector (a list, never
//   absent: null reads as empty, written as []), std::map / std::unordered_map
//   with text or integer keys (an object, keys sorted byte by byte on write,
//   never absent: written as {}), std::optional / std::unique_ptr /
//   std::shared_ptr (a reference: null reads as absent and absent writes null).
//   An absent-or-present list or map is a std::optional<std::vector<...>> or
//   std::optional<std::map<...>>: absent is null, present and empty is [] or {}.
//   Member<MyCodec>(&T::m, "key") replaces the codec of one member; a codec is a
//   type with static Read(Reader&, V&) -> bool, Write(Writer&, const V&) and
//   IsEmpty(const V&) -> bool (see Codec<bool> below for the smallest one).
//   RecordMember<MyCodec, T>("key") gives the codec the whole record instead.
//
// Reading: exact key first, else case-insensitive; unknown keys are skipped;
// a repeated key's later value replaces the earlier one; null leaves texts,
// numbers, flags, times and records unchanged and makes lists, maps,
// references and Values absent. Kind mismatches, fractions or exponents for
// integers, numbers out of range, bad integer map keys, nesting deeper than
// kMaxDepth and anything but white space after the value fail the document.
//
// Memory: a few bytes of JSON can stand for a large record ("{}" in a list of
// records makes a whole default record), so each document has a budget of
// bytes its reading may allocate, DefaultMemoryBudget(input size) unless the
// caller gives one. List growth, map entries, referenced records and texts
// are charged before they are allocated; past the budget the document fails
// (kTooLarge). Memory freed while reading (a repeated key's earlier value) is
// not given back, so the budget also bounds the work of such documents.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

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

// A point in time with the UTC offset it was given in. The default value is the
// zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;                      // 0..999999999
  std::int32_t offsetMinutes = 0;               // local time = UTC + offset

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  std::chrono::sys_seconds Seconds() const { return std::chrono::sys_seconds{std::chrono::seconds{unixSeconds}}; }
  static Time FromSeconds(std::chrono::sys_seconds t, std::uint32_t nanos = 0, std::int32_t offsetMinutes = 0) {
    return Time{t.time_since_epoch().count(), nanos, offsetMinutes};
  }
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 text of a time with its own offset and a trimmed fraction; nullopt
// when the local year is outside 0..9999.
std::optional<std::string> FormatTime(const Time& t);
// Strict RFC 3339: "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"; fraction
// digits beyond the ninth are ignored.
std::optional<Time> ParseTime(std::string_view text);

// A JSON value of any kind, for members of free type. Numbers are held as
// doubles; objects keep their keys sorted, which is also the written order.
// Reading, writing, copying and destroying walk the tree with explicit stacks,
// so a value nested kMaxDepth levels deep costs no call stack.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  std::variant<std::monostate, bool, double, std::string, Array, Object> v;

  Value() = default;
  Value(const Value& other) { CopyFrom(other); }
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (v.index() >= 4) Release();
  }

  bool IsNull() const { return v.index() == 0; }

 private:
  void CopyFrom(const Value& other);
  void Release() noexcept;
};

// ---------------------------------------------------------------------------
// Reader: a pull reader over one buffer. Every operation returns false after
// recording the first error; callers stop at the first false.

class Reader {
 public:
  explicit Reader(std::string_view text) : Reader(text, DefaultMemoryBudget(text.size())) {}
  // `memoryBudget`: the bytes reading this document may allocate.
  Reader(std::string_view text, std::size_t memoryBudget)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), budget_(memoryBudget) {}

  // Counts `bytes` about to be allocated for the document against its budget;
  // fails the document (kTooLarge) when they do not fit.
  [[gnu::always_inline]] bool Charge(std::size_t bytes) {
    if (bytes > budget_) [[unlikely]]
      return OverBudget(bytes);
    budget_ -= bytes;
    return true;
  }
  std::size_t BudgetLeft() const { return budget_; }
  // Room in `v` for `n` more elements: growth (doubling, as push_back grows)
  // is charged, then reserved, so that the next n appends allocate nothing.
  template <class V>
  [[gnu::always_inline]] bool Room(V& v, std::size_t n = 1) {
    if (v.capacity() - v.size() >= n) [[likely]]
      return true;
    return Grow(v, n);
  }

  // The first byte of the next value (after white space), or '\0' at the end.
  [[gnu::always_inline]] char Peek() {
    SkipWhiteSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() {
    SkipWhiteSpace();
    return p_ == end_;
  }
  // Consumes a null literal when one comes next.
  [[gnu::always_inline]] bool TryNull() {
    SkipWhiteSpace();
    if (end_ - p_ >= 4 && p_[0] == 'n' && p_[1] == 'u' && p_[2] == 'l' && p_[3] == 'l') {
      p_ += 4;
      return true;
    }
    return false;  // the caller's kind check reports a bad literal
  }
  bool ReadBool(bool& out);
  bool ReadString(std::string& out);
  // The size of the text ReadString would give, read the same way (with the
  // same errors) without keeping it.
  bool MeasureString(std::size_t& size);
  // A text of printable ASCII without escapes, consumed without being copied,
  // with its size (what ReadString would hold); false, with nothing consumed
  // and nothing recorded, for any other value.
  bool TryPlainString(std::size_t& size);
  // A number token as written; fails unless the next value is a valid number.
  bool ReadNumberToken(std::string_view& token);
  bool ReadDouble(double& out);
  // An integer token: fails on a non-number, a fraction or exponent, or a
  // magnitude beyond 64 bits.
  bool ReadIntegerParts(bool& negative, std::uint64_t& magnitude) {
    // One pass over the common case: at most 19 digits, which cannot
    // overflow, followed by a byte that does not continue the number.
    // Anything else (a fraction, an exponent, 20 digits or more, a digit after
    // a leading zero, no number at all) is read again from the start by the
    // checking path, so errors and their offsets stay the same.
    SkipWhiteSpace();
    const char* q = p_;
    const bool neg = q < end_ && *q == '-';
    if (neg) ++q;
    if (q < end_ && IsDigit(*q)) {
      std::uint64_t m = static_cast<std::uint64_t>(*q - '0');
      ++q;
      if (m != 0) {
        const char* last = end_ - q > 18 ? q + 18 : end_;
        while (q < last && IsDigit(*q)) m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
      }
      if (q == end_ || !(IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E')) {
        p_ = q;
        negative = neg;
        magnitude = m;
        return true;
      }
    }
    return ReadIntegerChecked(negative, magnitude);
  }
  template <std::integral I>
  bool ReadInteger(I& out);
  // A list of int64 integers (null elements read as 0), replacing `out`.
  // Compact lists of plain integers are read in one tight loop; anything else
  // (white space, null, numbers of 19 digits or more, errors) is read again
  // by the general path, so results and errors are the same either way.
  bool ReadIntegerList(std::vector<std::int64_t>& out);

  // A key as compact input holds it: its bytes and the closing quotation mark
  // in two words, with masks, so that a guessed key is checked without a loop.
  // Keys of 16 bytes or more have empty masks and are compared byte by byte.
  struct KeyPattern {
    std::string_view key;
    std::array<std::uint64_t, 2> word{};
    std::array<std::uint64_t, 2> mask{};
    static KeyPattern Of(std::string_view key) {
      KeyPattern k{key};
      if (key.size() >= 16) return k;
      unsigned char bytes[16] = {};
      unsigned char ones[16] = {};
      std::memcpy(bytes, key.data(), key.size());
      bytes[key.size()] = '"';
      std::memset(ones, 0xFF, key.size() + 1);
      std::memcpy(k.word.data(), bytes, 16);
      std::memcpy(k.mask.data(), ones, 16);
      return k;
    }
  };

  // Reads an object; onMember(std::string_view key) must consume the member's
  // value. The key view is valid only until the value is read.
  template <class F>
  bool ReadObject(F&& onMember);
  // ReadObject for records, whose keys mostly come in a known order: when the
  // next key is exactly a guessed one (a view that outlives the call), it is
  // consumed without being scanned; any other key goes to onMember(key) as in
  // ReadObject.
  // guess(i) for i below `guesses` gives the KeyPattern of candidates in order
  // of likelihood; onGuessed(i) reads the value of the one that matched.
  template <class G, class F1, class F2>
  bool ReadObjectGuessing(std::size_t guesses, G&& guess, F1&& onGuessed, F2&& onMember);
  // Reads a list; onElement() must consume one element.
  template <class F>
  bool ReadArray(F&& onElement);
  // Skips one value of any kind, checking its syntax.
  bool SkipValue();
  bool ReadValue(Value& out);

  bool Fail(ErrorCode code, std::string message);
  // Fails with a message naming the kind found and the kind expected.
  bool WrongKind(std::string_view expected);
  const Error& error() const { return error_; }
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // The unread input, for codecs that recognise a compact layout by its
  // bytes: Skip consumes n of them, Rewind goes back to an earlier Offset().
  std::string_view Rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }
  void Skip(std::size_t n) { p_ += n; }
  void Rewind(std::size_t offset) { p_ = begin_ + offset; }

  // A reading state to come back to, for codecs that try a quicker reading of
  // a value and give up on anything unusual: going back restores the
  // position, the nesting and the budget, and forgets an error recorded since
  // (the reading that follows reports its own). Only valid while no error had
  // been recorded when the mark was taken.
  struct Mark {
    const char* p;
    int depth;
    std::size_t budget;
  };
  Mark Here() const { return {p_, depth_, budget_}; }
  void GoBack(const Mark& m) {
    p_ = m.p;
    depth_ = m.depth;
    budget_ = m.budget;
    error_ = Error{};
  }

  // Digits eight bytes at a time, also for codecs that read numbers by their bytes.
  // Number of leading decimal digits in the 8 bytes of w (first byte lowest).
  // A byte is a digit when its high nibble is 3 before and after adding 6; a
  // carry out of a non-digit byte can only spoil bytes above it, so the lowest
  // flag is exact.
  static unsigned DigitRun(std::uint64_t w) {
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t kThrees = 0x3030303030303030;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const std::uint64_t bad = ((w & kHighNibbles) ^ kThrees) | (((w + 0x0606060606060606) & kHighNibbles) ^ kThrees);
    const std::uint64_t flags = (((bad & ~kHighs) + ~kHighs) | bad) & kHighs;
    return flags == 0 ? 8 : static_cast<unsigned>(std::countr_zero(flags)) >> 3;
  }
  // The value of the first n (1..8) digit bytes of w, without a branch per digit.
  static std::uint64_t DigitsValue(std::uint64_t w, unsigned n) {
    w <<= 8 * (8 - n);  // the digits move to the top; the zeros below read as leading zeros
    w = ((w & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FF) * 6553601) >> 16;
    return ((w & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
  }
  // The same for 1..4 digits in the low bytes of w, in two steps instead of three.
  static std::uint32_t ShortDigitsValue(std::uint32_t w, unsigned n) {
    w <<= 8 * (4 - n);
    w = ((w & 0x0F0F0F0F) * 2561) >> 8;
    return ((w & 0x00FF00FF) * 6553601) >> 16;
  }

 private:
  static bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }
  // Member keys are short: an inline loop beats a call to memcmp.
  static bool SameBytes(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  // Compact documents have no white space at all: the check is inlined
  // everywhere and the loop is not.
  [[gnu::always_inline]] void SkipWhiteSpace() {
    // Every white space byte is at most ' '.
    if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return;
    SkipWhiteSpaceRun();
  }
  [[gnu::noinline]] void SkipWhiteSpaceRun() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool ReadIntegerChecked(bool& negative, std::uint64_t& magnitude);
  template <class Out>
  bool ReadStringTo(Out& out);
  // Every object and list passes through these two: inlined, with the
  // failures out of line.
  [[gnu::always_inline]] bool Expect(char c, const char* what) {
    if (Peek() != c) return WrongKind(what);
    return true;
  }
  [[gnu::always_inline]] bool Enter() {
    if (++depth_ > kMaxDepth) return TooDeep();
    ++p_;
    return true;
  }
  bool TooDeep();
  bool OverBudget(std::size_t bytes);
  // A failure found ahead of the reading position: reported at q.
  bool StoppedAt(const char* q) {
    p_ = q;
    error_.offset = Offset();
    return false;
  }
  template <class V>
  [[gnu::noinline]] bool Grow(V& v, std::size_t n) {
    const std::size_t cap = v.capacity();
    const std::size_t next = std::max(v.size() + n, cap == 0 ? std::size_t{1} : 2 * cap);
    if (!Charge((next - cap) * sizeof(typename V::value_type))) return false;
    v.reserve(next);
    return true;
  }
  void Leave() { --depth_; }
  bool ReadKey(std::string_view& key);
  bool ScanString();  // skips a string, checking escapes and control bytes
  bool ScanNumber(bool& integer);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::size_t budget_;  // bytes the document may still allocate
  std::string keyScratch_;
  Error error_;
};

template <std::integral I>
bool Reader::ReadInteger(I& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!ReadIntegerParts(negative, magnitude)) return false;
  if constexpr (std::is_unsigned_v<I>) {
    if (negative || magnitude > std::numeric_limits<I>::max())
      return Fail(ErrorCode::kOutOfRange, "number out of range for an unsigned member");
    out = static_cast<I>(magnitude);
  } else {
    using U = std::make_unsigned_t<I>;
    const auto limit = static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max()));
    if (negative) {
      if (magnitude > limit + 1) return Fail(ErrorCode::kOutOfRange, "number out of range");
      out = magnitude == limit + 1 ? std::numeric_limits<I>::min() : static_cast<I>(-static_cast<I>(magnitude));
    } else {
      if (magnitude > limit) return Fail(ErrorCode::kOutOfRange, "number out of range");
      out = static_cast<I>(magnitude);
    }
  }
  return true;
}

template <class F>
bool Reader::ReadObject(F&& onMember) {
  return ReadObjectGuessing(
      0, [](std::size_t) -> const KeyPattern& { std::abort(); }, [](std::size_t) { return false; },
      std::forward<F>(onMember));
}

template <class G, class F1, class F2>
bool Reader::ReadObjectGuessing(std::size_t guesses, G&& guess, F1&& onGuessed, F2&& onMember) {
  if (!Expect('{', "object")) return false;
  if (!Enter()) return false;
  if (Peek() == '}') {
    ++p_;
    Leave();
    return true;
  }
  for (;;) {
    SkipWhiteSpace();
    std::size_t matched = guesses;
    if (guesses != 0 && p_ < end_ && *p_ == '"') {
      const std::size_t avail = static_cast<std::size_t>(end_ - p_);
      // The sixteen bytes after the opening quotation mark, when the input
      // has them and one more for a colon.
      std::uint64_t a0 = 0, a1 = 0;
      const bool words = avail > 17;
      if (words) {
        std::memcpy(&a0, p_ + 1, sizeof a0);
        std::memcpy(&a1, p_ + 9, sizeof a1);
      }
      for (std::size_t i = 0; i < guesses; ++i) {
        const KeyPattern& g = guess(i);
        const std::size_t n = g.key.size();
        // The key's bytes and its closing quotation mark, with room for a colon.
        const bool same = words && g.mask[0] != 0
                              ? (((a0 ^ g.word[0]) & g.mask[0]) | ((a1 ^ g.word[1]) & g.mask[1])) == 0
                              : avail > n + 2 && p_[n + 1] == '"' && SameBytes(p_ + 1, g.key.data(), n);
        if (same) {
          matched = i;
          p_ += n + 2;
          break;
        }
      }
    }
    if (matched < guesses) {
      if (Peek() != ':') return Fail(ErrorCode::kSyntax, "expected ':' after object key");
      ++p_;
      if (!onGuessed(matched)) return false;
    } else {
      std::string_view key;
      if (!ReadKey(key)) return false;
      if (Peek() != ':') return Fail(ErrorCode::kSyntax, "expected ':' after object key");
      ++p_;
      if (!onMember(key)) return false;
    }
    const char c = Peek();
    if (c == ',') {
      ++p_;
      continue;
    }
    if (c == '}') {
      ++p_;
      Leave();
      return true;
    }
    return Fail(ErrorCode::kSyntax, "expected ',' or '}' in object");
  }
}

template <class F>
bool Reader::ReadArray(F&& onElement) {
  if (!Expect('[', "list")) return false;
  if (!Enter()) return false;
  if (Peek() == ']') {
    ++p_;
    Leave();
    return true;
  }
  for (;;) {
    if (!onElement()) return false;
    const char c = Peek();
    if (c == ',') {
      ++p_;
      continue;
    }
    if (c == ']') {
      ++p_;
      Leave();
      return true;
    }
    return Fail(ErrorCode::kSyntax, "expected ',' or ']' in list");
  }
}

// ---------------------------------------------------------------------------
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
  void WriteValue(const Value& v);

  void Fail(ErrorCode code, std::string message);
  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool failed_ = false;
  Error error_;
};

// ---------------------------------------------------------------------------
// Record descriptions.

template <class T>
struct Tag {};

enum MemberFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,       // left out when false, zero, "", absent, or an empty list or map
  kNotTransmitted = 2,  // never read and never written
};

template <class V, class Enable = void>
struct Codec;

template <class T>
concept Described = requires { DescribeJson(Tag<T>{}); };

struct NoCodec {};

template <class T, class V, class C, bool IsEmbedded>
struct MemberDesc {
  using Record = T;
  using Type = V;
  using CodecType = C;
  static constexpr bool kEmbedded = IsEmbedded;
  V T::*ptr;
  std::string_view key;
  unsigned flags;
};

template <class C = void, class T, class V>
constexpr auto Member(V T::*ptr, std::string_view key, unsigned flags = kNoFlags) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  return MemberDesc<T, V, Cd, false>{ptr, key, flags};
}

// A member whose codec gets the whole record, for a key whose reading fills
// more than one field: C::Read(Reader&, T&), C::Write(Writer&, const T&) and
// C::IsEmpty(const T&).
template <class T, class C>
struct RecordMemberDesc {
  using Record = T;
  using CodecType = C;
  static constexpr bool kEmbedded = false;
  static constexpr bool kWholeRecord = true;
  std::string_view key;
  unsigned flags;
};

template <class C, class T>
constexpr auto RecordMember(std::string_view key, unsigned flags = kNoFlags) {
  return RecordMemberDesc<T, C>{key, flags};
}

// A member that stays in memory only.
template <class T, class V>
constexpr auto NotTransmitted(V T::*ptr) {
  return MemberDesc<T, V, NoCodec, false>{ptr, {}, kNotTransmitted};
}

// A described record whose members are read and written as the outer record's own.
template <class T, class V>
constexpr auto Embedded(V T::*ptr) {
  return MemberDesc<T, V, NoCodec, true>{ptr, {}, kNoFlags};
}

template <class... M>
constexpr auto Record(M... members) {
  return std::tuple<M...>{members...};
}

namespace detail {

template <class T>
struct Desc {
  static constexpr auto value = DescribeJson(Tag<T>{});
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(value)>>;
};

// One readable key of a record, embedded records flattened. `path` leads from
// the outer record to the record that holds the member.
struct ReadEntry {
  Reader::KeyPattern pattern;  // the key, and its form for guessing
  bool (*read)(Reader&, void*);
  std::array<void* (*)(void*), 4> path{};
  std::uint8_t depth = 0;
};

// Finds the entry for a key: exact first (trying `hint` first, since members
// usually arrive in declared order), else by simple case folding.
const ReadEntry* FindEntry(std::span<const ReadEntry> table, std::string_view key, std::size_t& hint);
// Whether two keys are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
[[noreturn]] void EmbeddingTooDeep();
[[noreturn]] void KeyNeedsEscaping();

template <class T, std::size_t I>
bool ReadMemberAt(Reader& r, void* rec) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (requires { M::kWholeRecord; }) {
    return M::CodecType::Read(r, *static_cast<T*>(rec));
  } else {
    return M::CodecType::Read(r, static_cast<T*>(rec)->*(m.ptr));
  }
}

template <class T, std::size_t I>
void* ProjectAt(void* rec) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  return &(static_cast<T*>(rec)->*(m.ptr));
}

template <class T>
const std::vector<ReadEntry>& ReadTable();

template <class T, std::size_t I>
void AddEntries(std::vector<ReadEntry>& table) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    for (ReadEntry e : ReadTable<typename M::Type>()) {
      if (e.depth + 1u > e.path.size()) EmbeddingTooDeep();
      std::move_backward(e.path.begin(), e.path.begin() + e.depth, e.path.begin() + e.depth + 1);
      e.path[0] = &ProjectAt<T, I>;
      ++e.depth;
      table.push_back(e);
    }
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    // Keys are matched against the raw input when guessed, so they must read
    // the same escaped and unescaped.
    for (char c : m.key)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) KeyNeedsEscaping();
    table.push_back(ReadEntry{Reader::KeyPattern::Of(m.key), &ReadMemberAt<T, I>});
  }
}

template <class T>
const std::vector<ReadEntry>& ReadTable() {
  static const std::vector<ReadEntry> table = [] {
    std::vector<ReadEntry> t;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (AddEntries<T, I>(t), ...);
    }(std::make_index_sequence<Desc<T>::size>{});
    return t;
  }();
  return table;
}

// Reads a record's object, handing each member whose key matches an entry of
// `table` to onEntry(entry), which must consume its value; other members are
// skipped.
template <class F>
bool ReadMembersWith(Reader& r, const std::vector<ReadEntry>& table, F&& onEntry) {
  const std::size_t n = table.size();
  std::size_t hint = 0;  // the entry after the last one read: usually the next key
  if (n == 0) return r.ReadObject([&](std::string_view) { return r.SkipValue(); });
  // Every entry is guessed, the next one first: members left out for being
  // empty come between, and members of other writers come in any order. A
  // guess costs a masked compare of words already loaded, much less than
  // scanning the key and looking it up. hint < n and i <= n, so one
  // subtraction wraps around (no division).
  const auto at = [&](std::size_t i) {
    const std::size_t k = hint + i;
    return k < n ? k : k - n;
  };
  return r.ReadObjectGuessing(
      n, [&](std::size_t i) -> const Reader::KeyPattern& { return table[at(i)].pattern; },
      [&](std::size_t i) {
        const ReadEntry* e = &table[at(i)];
        hint = at(i + 1);
        return onEntry(e);
      },
      [&](std::string_view key) {
        const ReadEntry* e = FindEntry(table, key, hint);
        return e == nullptr ? r.SkipValue() : onEntry(e);
      });
}

// Reads the member of `entry` into the record of its table at `rec`.
inline bool ReadEntryInto(Reader& r, const ReadEntry* entry, void* rec) {
  for (std::uint8_t i = 0; i < entry->depth; ++i) rec = entry->path[i](rec);
  return entry->read(r, rec);
}

template <class T>
bool ReadMembers(Reader& r, T& rec) {
  return ReadMembersWith(r, ReadTable<T>(), [&](const ReadEntry* e) { return ReadEntryInto(r, e, &rec); });
}

// ---------------------------------------------------------------------------
// Skimming: Skim<V>::Read consumes a value as Codec<V>::Read would, with the
// same errors and the same charges to the budget, but keeps nothing. For
// values that are checked and then dropped: plain texts are not copied, and
// records and lists are never made. Types without a skimming of their own are
// read into a temporary. One difference: a plain (not optional) list member
// given twice in one record is charged its growth again, where reading reuses
// the room of the first list.

template <class V>
struct Skim {
  static bool Read(Reader& r) {
    V v{};
    return Codec<V>::Read(r, v);
  }
};

template <class T>
const std::vector<bool (*)(Reader&)>& SkimTable();

template <class T, std::size_t I>
bool SkimMemberAt(Reader& r) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (requires { M::kWholeRecord; }) {
    T rec{};
    return M::CodecType::Read(r, rec);
  } else if constexpr (std::is_same_v<typename M::CodecType, Codec<typename M::Type>>) {
    return Skim<typename M::Type>::Read(r);
  } else {
    typename M::Type v{};
    return M::CodecType::Read(r, v);
  }
}

// Parallel to ReadTable<T>(): the same entries in the same order.
template <class T, std::size_t I>
void AddSkims(std::vector<bool (*)(Reader&)>& table) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    for (auto f : SkimTable<typename M::Type>()) table.push_back(f);
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    table.push_back(&SkimMemberAt<T, I>);
  }
}

template <class T>
const std::vector<bool (*)(Reader&)>& SkimTable() {
  static const std::vector<bool (*)(Reader&)> table = [] {
    std::vector<bool (*)(Reader&)> t;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (AddSkims<T, I>(t), ...);
    }(std::make_index_sequence<Desc<T>::size>{});
    return t;
  }();
  return table;
}

// Skims the member of `entry` of T's ReadTable.
template <class T>
bool SkimEntry(Reader& r, const ReadEntry* entry) {
  return SkimTable<T>()[static_cast<std::size_t>(entry - ReadTable<T>().data())](r);
}

template <class T>
bool SkimMembers(Reader& r) {
  return ReadMembersWith(r, ReadTable<T>(), [&](const ReadEntry* e) { return SkimEntry<T>(r, e); });
}

template <class T>
void WriteMembers(Writer& w, const T& rec, bool& first);

// The escaped key of member I with its punctuation, ,"key": (the comma
// dropped for the first member), made once.
template <class T, std::size_t I>
std::string_view MemberKeyText(bool first) {
  static const std::string text = [] {
    std::string s;
    Writer w(s);
    w.Key(std::get<I>(Desc<T>::value).key, false);
    return s;
  }();
  return first ? std::string_view(text).substr(1) : std::string_view(text);
}

template <class T, std::size_t I>
void WriteMemberAt(Writer& w, const T& rec, bool& first) {
  constexpr const auto& m = std::get<I>(Desc<T>::value);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (M::kEmbedded) {
    WriteMembers(w, rec.*(m.ptr), first);
  } else if constexpr (!std::is_same_v<typename M::CodecType, NoCodec>) {
    if (m.flags & kNotTransmitted) return;
    const auto& value = [&]() -> const auto& {
      if constexpr (requires { M::kWholeRecord; }) {
        return rec;
      } else {
        return rec.*(m.ptr);
      }
    }();
    if ((m.flags & kOmitEmpty) && M::CodecType::IsEmpty(value)) return;
    w.Raw(MemberKeyText<T, I>(first));
    first = false;
    M::CodecType::Write(w, value);
  }
}

template <class T>
void WriteMembers(Writer& w, const T& rec, bool& first) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (WriteMemberAt<T, I>(w, rec, first), ...);
  }(std::make_index_sequence<Desc<T>::size>{});
}

template <class T>
inline constexpr bool kIsCollection = false;

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs of the member types.

template <>
struct Codec<bool> {
  static bool Read(Reader& r, bool& v) { return r.TryNull() || r.ReadBool(v); }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static bool Read(Reader& r, I& v) { return r.TryNull() || r.ReadInteger(v); }
  static void Write(Writer& w, I v) { w.Integer(v); }
  static bool IsEmpty(I v) { return v == 0; }
};

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static bool Read(Reader& r, E& v) {
    U u = static_cast<U>(v);
    if (!Codec<U>::Read(r, u)) return false;
    v = static_cast<E>(u);
    return true;
  }
  static void Write(Writer& w, E v) { w.Integer(static_cast<U>(v)); }
  static bool IsEmpty(E v) { return static_cast<U>(v) == 0; }
};

template <>
struct Codec<double> {
  static bool Read(Reader& r, double& v) { return r.TryNull() || r.ReadDouble(v); }
  static void Write(Writer& w, double v) { w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<float> {
  static bool Read(Reader& r, float& v);
  static void Write(Writer& w, float v) { w.Float(v); }
  static bool IsEmpty(float v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  // A text is charged once read: it holds at most three bytes per input byte
  // (an invalid byte becomes U+FFFD), so the input bounds it until then.
  static bool Read(Reader& r, std::string& v) { return r.TryNull() || (r.ReadString(v) && r.Charge(v.size())); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Time> {
  static bool Read(Reader& r, Time& v);
  static void Write(Writer& w, const Time& v) { w.WriteTime(v); }
  static bool IsEmpty(const Time&) { return false; }  // times are never left out
};

template <>
struct Codec<Value> {
  static bool Read(Reader& r, Value& v) { return r.ReadValue(v); }
  static void Write(Writer& w, const Value& v) { w.WriteValue(v); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

template <Described T>
struct Codec<T> {
  static bool Read(Reader& r, T& v) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    v = T{};  // a repeated key: the later object replaces the earlier one
    return detail::ReadMembers(r, v);
  }
  static void Write(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    detail::WriteMembers(w, v, first);
    w.Char('}');
  }
  static bool IsEmpty(const T&) { return false; }  // records are never left out
};

namespace detail {
// Reads into a freshly made element, so records skip the reset that a repeated
// key needs.
template <class E>
bool ReadFresh(Reader& r, E& v) {
  if constexpr (Described<E>) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    return ReadMembers(r, v);
  } else {
    return Codec<E>::Read(r, v);
  }
}
}  // namespace detail

// References. Reading a non-null value always starts from a fresh target.
template <class E>
struct Codec<std::optional<E>> {
  static bool Read(Reader& r, std::optional<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    v.emplace();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::optional<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::optional<E>& v) {
    if constexpr (detail::kIsCollection<E>)
      return !v || v->empty();
    else
      return !v;
  }
};

template <class E>
struct Codec<std::unique_ptr<E>> {
  static bool Read(Reader& r, std::unique_ptr<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    if (!r.Charge(sizeof(E))) return false;
    v = std::make_unique<E>();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::unique_ptr<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::unique_ptr<E>& v) { return !v; }
};

template <class E>
struct Codec<std::shared_ptr<E>> {
  static bool Read(Reader& r, std::shared_ptr<E>& v) {
    if (r.TryNull()) {
      v.reset();
      return true;
    }
    // make_shared puts a control block of two counts and a vtable pointer before E.
    if (!r.Charge(sizeof(E) + 2 * sizeof(void*))) return false;
    v = std::make_shared<E>();
    return detail::ReadFresh(r, *v);
  }
  static void Write(Writer& w, const std::shared_ptr<E>& v) {
    if (v)
      Codec<E>::Write(w, *v);
    else
      w.Null();
  }
  static bool IsEmpty(const std::shared_ptr<E>& v) { return !v; }
};

namespace detail {
template <class E, class A>
inline constexpr bool kIsCollection<std::vector<E, A>> = true;
template <class K, class V, class C, class A>
inline constexpr bool kIsCollection<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class Q, class A>
inline constexpr bool kIsCollection<std::unordered_map<K, V, H, Q, A>> = true;

template <class Seq>
void WriteList(Writer& w, const Seq& s) {
  using E = std::remove_cvref_t<decltype(*std::begin(s))>;
  w.Char('[');
  bool first = true;
  for (const auto& e : s) {
    if (!first) w.Char(',');
    first = false;
    Codec<E>::Write(w, e);
  }
  w.Char(']');
}
}  // namespace detail

template <class E, class A>
struct Codec<std::vector<E, A>> {
  using V = std::vector<E, A>;
  static bool Read(Reader& r, V& v) {
    v.clear();
    if (r.TryNull()) return true;
    if (r.Peek() != '[') return r.WrongKind("list");
    return r.ReadArray([&] {
      if (!r.Room(v)) return false;
      v.emplace_back();
      return detail::ReadFresh(r, v.back());
    });
  }
  static void Write(Writer& w, const V& v) { detail::WriteList(w, v); }
  static bool IsEmpty(const V& v) { return v.empty(); }
};

// Write-only: a slice of a list (for example a batch of a longer list).
template <class E, std::size_t N>
struct Codec<std::span<E, N>> {
  static void Write(Writer& w, std::span<E, N> v) { detail::WriteList(w, v); }
  static bool IsEmpty(std::span<E, N> v) { return v.empty(); }
};

// Map keys: texts as they are; integers as decimal texts (an optional sign for
// signed keys, as strconv-style parsers accept).
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static bool Parse(Reader&, std::string_view text, std::string& k) {
    k.assign(text);
    return true;
  }
  static std::string_view Text(const std::string& k, std::string&) { return k; }
};

bool ParseIntegerKey(std::string_view text, bool allowSign, bool& negative, std::uint64_t& magnitude);

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct MapKey<I> {
  static bool Parse(Reader& r, std::string_view text, I& k) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!ParseIntegerKey(text, std::is_signed_v<I>, negative, magnitude))
      return r.Fail(ErrorCode::kBadMapKey,
                    "map key is not a decimal integer: \"" + std::string(text.substr(0, 64)) + "\"");
    if constexpr (std::is_unsigned_v<I>) {
      if (negative && magnitude != 0) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      if (magnitude > std::numeric_limits<I>::max()) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      k = static_cast<I>(magnitude);
    } else {
      using U = std::make_unsigned_t<I>;
      const auto limit = static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max()));
      if (magnitude > limit + (negative ? 1 : 0)) return r.Fail(ErrorCode::kBadMapKey, "map key out of range");
      k = negative
              ? (magnitude == limit + 1 ? std::numeric_limits<I>::min() : static_cast<I>(-static_cast<I>(magnitude)))
              : static_cast<I>(magnitude);
    }
    return true;
  }
  static std::string_view Text(I k, std::string& scratch) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, k);
    scratch.assign(buf, res.ptr);
    return scratch;
  }
};

namespace detail {
// What one map entry costs beside its key's text: the key and value, and the
// node's links (a tree node's colour and three pointers; a hash node's link,
// cached hash and bucket slot).
template <class M>
inline constexpr std::size_t kMapEntryBytes = sizeof(typename M::value_type) + 4 * sizeof(void*);

template <class M>
bool ReadMap(Reader& r, M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  m.clear();
  if (r.TryNull()) return true;
  if (r.Peek() != '{') return r.WrongKind("object");
  return r.ReadObject([&](std::string_view keyText) {
    // Charged per entry read: a repeated key's entry too, though it replaces
    // one.
    if (!r.Charge(kMapEntryBytes<M> + (std::is_same_v<K, std::string> ? keyText.size() : 0))) return false;
    K key{};
    if (!MapKey<K>::Parse(r, keyText, key)) return false;
    V value{};
    if (!ReadFresh(r, value)) return false;
    if constexpr (requires { m.rbegin(); }) {
      // Writers sort their keys, so a key usually belongs at the end: the
      // hint costs one comparison with the last key, and a key that is there
      // already (a repeated one) keeps its place and takes the later value.
      const std::size_t before = m.size();
      const auto at = m.try_emplace(m.end(), std::move(key), std::move(value));
      if (m.size() == before) at->second = std::move(value);
      return true;
    }
    m.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

template <class M>
void WriteMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  w.Char('{');
  constexpr bool kSorted = std::is_same_v<M, std::map<std::string, V>>;
  if constexpr (kSorted) {
    // std::string compares as unsigned bytes: already the written order.
    bool first = true;
    for (const auto& [k, v] : m) {
      w.Key(k, first);
      first = false;
      Codec<V>::Write(w, v);
    }
  } else {
    std::vector<std::pair<std::string, const V*>> entries;
    entries.reserve(m.size());
    std::string scratch;
    for (const auto& [k, v] : m) entries.emplace_back(std::string(MapKey<K>::Text(k, scratch)), &v);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, v] : entries) {
      w.Key(k, first);
      first = false;
      Codec<V>::Write(w, *v);
    }
  }
  w.Char('}');
}
}  // namespace detail

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  using M = std::map<K, V, C, A>;
  static bool Read(Reader& r, M& m) { return detail::ReadMap(r, m); }
  static void Write(Writer& w, const M& m) { detail::WriteMap(w, m); }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <class K, class V, class H, class Q, class A>
struct Codec<std::unordered_map<K, V, H, Q, A>> {
  using M = std::unordered_map<K, V, H, Q, A>;
  static bool Read(Reader& r, M& m) { return detail::ReadMap(r, m); }
  static void Write(Writer& w, const M& m) { detail::WriteMap(w, m); }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

// ---------------------------------------------------------------------------
// Skimming of the types that can be checked without being made.

namespace detail {

template <>
struct Skim<std::string> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    std::size_t size = 0;
    return (r.TryPlainString(size) || r.MeasureString(size)) && r.Charge(size);
  }
};

template <Described T>
struct Skim<T> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    if (r.Peek() != '{') return r.WrongKind("object");
    return SkimMembers<T>(r);
  }
};

template <class E>
struct Skim<std::optional<E>> {
  static bool Read(Reader& r) { return r.TryNull() || Skim<E>::Read(r); }
};

template <class E>
struct Skim<std::unique_ptr<E>> {
  static bool Read(Reader& r) { return r.TryNull() || (r.Charge(sizeof(E)) && Skim<E>::Read(r)); }
};

template <class E, class A>
struct Skim<std::vector<E, A>> {
  static bool Read(Reader& r) {
    if (r.TryNull()) return true;
    if (r.Peek() != '[') return r.WrongKind("list");
    // The growth a vector would go through, charged as Reader::Room does.
    std::size_t size = 0, capacity = 0;
    return r.ReadArray([&] {
      if (size == capacity) {
        const std::size_t next = capacity == 0 ? 1 : 2 * capacity;
        if (!r.Charge((next - capacity) * sizeof(E))) return false;
        capacity = next;
      }
      ++size;
      return Skim<E>::Read(r);
    });
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Documents.

namespace detail {
Error ErrorAt(const Reader& r);
Status FinishDocument(Reader& r);
}  // namespace detail

// Reads a whole document into `out`: exactly one value, then only white space.
// Without `memoryBudget`, the default for the input's size.
template <class T>
Status DecodeInto(std::string_view text, T& out, std::size_t memoryBudget) {
  Reader r(text, memoryBudget);
  if (r.AtEnd()) {
    r.Fail(ErrorCode::kSyntax, "unexpected end of JSON input");
    return std::unexpected(detail::ErrorAt(r));
  }
  if (!Codec<T>::Read(r, out)) return std::unexpected(detail::ErrorAt(r));
  return detail::FinishDocument(r);
}

template <class T>
Status DecodeInto(std::string_view text, T& out) {
  return DecodeInto(text, out, DefaultMemoryBudget(text.size()));
}

template <class T>
Result<T> Decode(std::string_view text, std::size_t memoryBudget) {
  T out{};
  if (auto s = DecodeInto(text, out, memoryBudget); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> Decode(std::string_view text) {
  return Decode<T>(text, DefaultMemoryBudget(text.size()));
}

// Reads the first value of a stream and ignores whatever follows it.
template <class T>
Result<T> DecodeFirst(std::string_view text, std::size_t memoryBudget) {
  T out{};
  Reader r(text, memoryBudget);
  if (r.AtEnd()) {
    r.Fail(ErrorCode::kSyntax, "unexpected end of JSON input");
    return std::unexpected(detail::ErrorAt(r));
  }
  if (!Codec<T>::Read(r, out)) return std::unexpected(detail::ErrorAt(r));
  return out;
}

template <class T>
Result<T> DecodeFirst(std::string_view text) {
  return DecodeFirst<T>(text, DefaultMemoryBudget(text.size()));
}

// Appends the JSON of `value` to `out`; on failure `out` holds a partial text.
template <class T>
Status EncodeAppend(const T& value, std::string& out) {
  Writer w(out);
  Codec<T>::Write(w, value);
  if (!w.ok()) return std::unexpected(w.error());
  return {};
}

template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  if (auto s = EncodeAppend(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace apm::json

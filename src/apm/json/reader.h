// The reader: a pull reader over one buffer that every decoding goes through.

#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apm/json/error.h"
#include "apm/json/value.h"

namespace apm::json {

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
  bool ReadValue(Value& root);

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

}  // namespace apm::json

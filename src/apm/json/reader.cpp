#include "apm/json/reader.h"

#include "apm/json/codec.h"
#include "apm/json/document.h"
#include "apm/json/scan.h"
#include "apm/json/time.h"
#include "base/ascii.h"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace apm::json {
namespace {

// Bytes of a string that need no attention while reading: printable ASCII
// other than the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainRead = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Whether m * 10 + d exceeds 64 bits, by comparison rather than division.
bool WouldOverflow(std::uint64_t m, unsigned d) {
  constexpr std::uint64_t kTenth = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr unsigned kLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;
  return m > kTenth || (m == kTenth && d > kLastDigit);
}

using detail::BytesEqual;
using detail::ControlOrHigh;
using detail::SkipPlain;
using detail::Utf8Length;

constexpr std::uint64_t SpecialForRead(std::uint64_t w) {
  return ControlOrHigh(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
}

// The first byte at or after p that is not kPlainRead (or end).
const char* SkipPlainRead(const char* p, const char* end) {
  return reinterpret_cast<const char*>(SkipPlain<SpecialForRead, kPlainRead>(
      reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

template <class Out>
void AppendUtf8(Out& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The four hex digits after "\u" at p, or -1.
int ReadHex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = base::HexDigitValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

const char* KindName(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "list";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    case '\0':
      return "end of input";
    default:
      return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "invalid character";
  }
}

// Whether an out-of-range number token is too small rather than too large:
// the decimal exponent of its first significant digit is negative. The sign of
// the written exponent alone does not tell ("1000...0e-1" is large,
// "0.000...01" small without any exponent). The token is a valid JSON number
// with at least one non-zero digit.
bool TooSmall(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool found = false;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (found)
      ++magnitude;
    else if (token[i] != '0')
      found = true;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (found) continue;
      --magnitude;
      if (token[i] != '0') found = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    // Saturate: anything beyond this is far outside every floating-point range.
    for (; i < token.size(); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

}  // namespace

bool Reader::Fail(ErrorCode code, std::string message) {
  if (error_.message.empty()) {
    error_.code = code;
    error_.message = std::move(message);
    error_.offset = Offset();
  }
  return false;
}

bool Reader::WrongKind(std::string_view expected) {
  const char c = Peek();
  if (c != '\0' && std::strchr("{[\"tfn-0123456789", c) == nullptr)
    return Fail(ErrorCode::kSyntax, std::string("invalid character '") + c + "' looking for a value");
  if (c == '\0') return Fail(ErrorCode::kSyntax, "unexpected end of JSON input");
  return Fail(ErrorCode::kWrongKind, std::string("cannot read ") + KindName(c) + " into " + std::string(expected));
}

bool Reader::TooDeep() { return Fail(ErrorCode::kTooDeep, "exceeded max depth"); }

bool Reader::OverBudget(std::size_t bytes) {
  return Fail(ErrorCode::kTooLarge, "document exceeds its memory budget (" + std::to_string(bytes) +
                                        " more bytes wanted, " + std::to_string(budget_) + " left)");
}

bool Reader::ReadBool(bool& out) {
  const char c = Peek();
  if (c == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (c == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') return Fail(ErrorCode::kSyntax, "invalid literal");
  return WrongKind("bool");
}

namespace {
// What ReadString would append, counted instead of kept.
struct ByteCount {
  std::size_t n = 0;
  void clear() { n = 0; }
  void append(const char*, std::size_t k) { n += k; }
  void append(std::string_view s) { n += s.size(); }
  void push_back(char) { ++n; }
};
}  // namespace

template <class Out>
bool Reader::ReadStringTo(Out& out) {
  if (Peek() != '"') {
    if (Peek() == 'n') return Fail(ErrorCode::kSyntax, "invalid literal");
    return WrongKind("text");
  }
  ++p_;
  out.clear();
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  for (;;) {
    const char* q = SkipPlainRead(p_, end_);
    out.append(p_, static_cast<std::size_t>(q - p_));
    p_ = q;
    if (p_ == end_) return Fail(ErrorCode::kSyntax, "unexpected end of JSON input in string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (end_ - p_ < 2) return Fail(ErrorCode::kSyntax, "unexpected end of JSON input in string");
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const int u = ReadHex4(p_, end_);
          if (u < 0) return Fail(ErrorCode::kSyntax, "invalid \\u escape in string");
          p_ += 4;
          char32_t rune = static_cast<char32_t>(u);
          if (u >= 0xD800 && u < 0xE000) {
            // A high surrogate takes a following low one; anything else is U+FFFD
            // and the next escape is read on its own.
            rune = 0xFFFD;
            if (u < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const int lo = ReadHex4(p_ + 2, end_);
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                p_ += 6;
              }
            }
          }
          AppendUtf8(out, rune);
          break;
        }
        default:
          p_ -= 1;
          return Fail(ErrorCode::kSyntax, "invalid escape in string");
      }
    } else if (c < 0x20) {
      return Fail(ErrorCode::kSyntax, "invalid control character in string");
    } else {
      const int n = Utf8Length(reinterpret_cast<const unsigned char*>(p_), end);
      if (n == 0) {
        // Texts hold valid UTF-8 only: each invalid byte becomes U+FFFD.
        out.append(kReplacement);
        ++p_;
      } else {
        out.append(p_, static_cast<std::size_t>(n));
        p_ += n;
      }
    }
  }
}

bool Reader::ReadString(std::string& out) { return ReadStringTo(out); }

bool Reader::MeasureString(std::size_t& size) {
  ByteCount count;
  if (!ReadStringTo(count)) return false;
  size = count.n;
  return true;
}

bool Reader::TryPlainString(std::size_t& size) {
  if (Peek() != '"') return false;
  const char* q = SkipPlainRead(p_ + 1, end_);
  if (q == end_ || *q != '"') return false;
  size = static_cast<std::size_t>(q - p_ - 1);
  p_ = q + 1;
  return true;
}

bool Reader::ReadKey(std::string_view& key) {
  if (Peek() != '"') return Fail(ErrorCode::kSyntax, "expected string as object key");
  // Most keys are plain ASCII: hand out a view of the input.
  const char* q = SkipPlainRead(p_ + 1, end_);
  if (q < end_ && *q == '"') {
    key = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
    p_ = q + 1;
    return true;
  }
  if (!ReadString(keyScratch_)) return false;
  key = keyScratch_;
  return true;
}

bool Reader::ScanString() {
  ++p_;  // the opening quotation mark
  for (;;) {
    // Plain ASCII sixteen bytes at a time; other bytes one by one.
    p_ = SkipPlainRead(p_, end_);
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ == end_) return Fail(ErrorCode::kSyntax, "unexpected end of JSON input in string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (end_ - p_ < 2) return Fail(ErrorCode::kSyntax, "unexpected end of JSON input in string");
      const char e = p_[1];
      if (e == 'u') {
        if (ReadHex4(p_ + 2, end_) < 0) return Fail(ErrorCode::kSyntax, "invalid \\u escape in string");
        p_ += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        p_ += 2;
      } else {
        return Fail(ErrorCode::kSyntax, "invalid escape in string");
      }
    } else {
      return Fail(ErrorCode::kSyntax, "invalid control character in string");
    }
  }
}

bool Reader::ScanNumber(bool& integer) {
  const char* q = p_;
  if (q < end_ && *q == '-') ++q;
  if (q == end_ || *q < '0' || *q > '9') {
    p_ = q;
    return Fail(ErrorCode::kSyntax, "invalid number");
  }
  if (*q == '0') {
    ++q;
  } else {
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  integer = true;
  if (q < end_ && *q == '.') {
    integer = false;
    ++q;
    if (q == end_ || *q < '0' || *q > '9') {
      p_ = q;
      return Fail(ErrorCode::kSyntax, "invalid number: no digit after the decimal point");
    }
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    integer = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || *q < '0' || *q > '9') {
      p_ = q;
      return Fail(ErrorCode::kSyntax, "invalid number: no digit in the exponent");
    }
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  p_ = q;
  return true;
}

bool Reader::ReadNumberToken(std::string_view& token) {
  const char c = Peek();
  if (c != '-' && (c < '0' || c > '9')) {
    if (c == 'n' || c == 't' || c == 'f') {
      // Distinguish a bad literal from a literal of the wrong kind.
      bool b;
      if (c != 'n' && !ReadBool(b)) return false;
      if (c == 'n' && !TryNull()) return Fail(ErrorCode::kSyntax, "invalid literal");
      return Fail(ErrorCode::kWrongKind, std::string("cannot read ") + KindName(c) + " into number");
    }
    return WrongKind("number");
  }
  const char* start = p_;
  bool integer;
  if (!ScanNumber(integer)) return false;
  token = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// The exact reading of any number given to an integer member.
bool Reader::ReadIntegerChecked(bool& negative, std::uint64_t& magnitude) {
  std::string_view token;
  if (!ReadNumberToken(token)) return false;
  std::size_t i = 0;
  negative = token[0] == '-';
  if (negative) ++i;
  std::uint64_t m = 0;
  bool overflow = false;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (!IsDigit(c)) {
      return Fail(ErrorCode::kNotInteger, "number " + std::string(token.substr(0, 64)) + " is not an integer");
    }
    const auto d = static_cast<unsigned>(c - '0');
    if (overflow || WouldOverflow(m, d)) {
      overflow = true;
      continue;
    }
    m = m * 10 + d;
  }
  if (overflow) return Fail(ErrorCode::kOutOfRange, "number " + std::string(token.substr(0, 64)) + " out of range");
  magnitude = m;
  return true;
}

bool Reader::ReadIntegerList(std::vector<std::int64_t>& out) {
  out.clear();
  if (Peek() != '[') return WrongKind("list");
  const char* q = p_ + 1;
  if (depth_ < kMaxDepth && q < end_) {
    if (*q == ']') {
      p_ = q + 1;
      return true;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time: masks of digits, minus signs and separators
    // check every number of the block at once and give each one's extent
    // without a loop per byte. Numbers are taken here when they are an
    // optional '-' and 1 to 8 digits without a leading zero; at anything else
    // the loop below goes on from the start of the block. The margin of 24
    // bytes keeps the 8-byte load of a number's digits in bounds.
    const __m128i eightZeros = _mm_set1_epi16(static_cast<short>(',' << 8 | '0'));  // "0,0,0,0,0,0,0,0,"
    while (end_ - q >= 24) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // Dense histogram counts are mostly long runs of zeros: a block of
      // eight is taken whole, as the loop below would take it.
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(c, eightZeros)) == 0xFFFF) {
        if (!Room(out, 8)) return StoppedAt(q);
        out.resize(out.size() + 8);
        q += 16;
        continue;
      }
      const __m128i x = _mm_sub_epi8(c, _mm_set1_epi8('0'));
      const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
      const unsigned digits = mask(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x));
      const unsigned zeros = mask(_mm_cmpeq_epi8(x, _mm_setzero_si128()));
      const unsigned minus = mask(_mm_cmpeq_epi8(c, _mm_set1_epi8('-')));
      const unsigned close = mask(_mm_cmpeq_epi8(c, _mm_set1_epi8(']')));
      unsigned seps = mask(_mm_cmpeq_epi8(c, _mm_set1_epi8(','))) | close;
      if (seps == 0) break;  // one token fills the block
      // The bytes up to the list's end or the block's last separator.
      const unsigned last = close != 0 ? static_cast<unsigned>(std::countr_zero(close))
                                       : 31u - static_cast<unsigned>(std::countl_zero(seps));
      const unsigned upto = (2u << last) - 1;
      seps &= upto;
      const unsigned starts = (seps << 1) | 1;
      const unsigned firstDigits = (starts & ~minus) | (minus << 1);
      const unsigned bad = (~(digits | seps | minus) | (minus & ~starts) | (firstDigits & ~digits) |
                            (firstDigits & zeros & (digits >> 1))) &
                           upto;
      if (bad != 0) break;
      // At most eight numbers end in a block of sixteen bytes.
      if (!Room(out, 8)) return StoppedAt(q);
      unsigned start = 0;
      bool longNumber = false;
      do {
        const unsigned sep = static_cast<unsigned>(std::countr_zero(seps));
        const unsigned neg = (minus >> start) & 1;
        const unsigned first = start + neg;
        const unsigned n = sep - first;
        if (n > 8) {
          longNumber = true;
          break;
        }
        std::uint64_t w;
        std::memcpy(&w, q + first, sizeof w);
        const auto m =
            static_cast<std::int64_t>(n <= 4 ? ShortDigitsValue(static_cast<std::uint32_t>(w), n) : DigitsValue(w, n));
        out.push_back(neg != 0 ? -m : m);
        start = sep + 1;
        seps &= seps - 1;
      } while (seps != 0);
      q += start;  // the next block begins with the first number not read
      if (longNumber) break;
      if (close != 0) {
        p_ = q;
        return true;
      }
    }
#endif
    for (;;) {
      const bool neg = *q == '-';
      q += neg;
      std::uint64_t m;
      if (end_ - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        const unsigned n = DigitRun(w);
        // No number, or a leading zero: one branch, computed without
        // branching on the digit count, which varies unpredictably.
        const unsigned leadingZero = static_cast<unsigned>((w & 0xFF) == '0') & static_cast<unsigned>(n > 1);
        if ((static_cast<unsigned>(n == 0) | leadingZero) != 0) break;
        m = DigitsValue(w, n);
        q += n;
        if (n == 8) {
          // 18 digits at most: below 2^63, so negation cannot overflow.
          const char* last = end_ - q > 10 ? q + 10 : end_;
          while (q < last && IsDigit(*q)) m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
        }
      } else {
        if (q == end_ || !IsDigit(*q)) break;
        m = static_cast<std::uint64_t>(*q++ - '0');
        if (m != 0) {
          const char* last = end_ - q > 17 ? q + 17 : end_;
          while (q < last && IsDigit(*q)) m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
        }
      }
      if (q == end_) break;
      const char c = *q++;
      if (c != ',' && c != ']') break;
      if (!Room(out)) return StoppedAt(q);
      out.push_back(neg ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m));
      if (c == ']') {
        p_ = q;
        return true;
      }
      if (q == end_) break;
    }
  }
  out.clear();
  return ReadArray([&] {
    std::int64_t n = 0;
    if (!TryNull() && !ReadInteger(n)) return false;
    if (!Room(out)) return false;
    out.push_back(n);
    return true;
  });
}

bool Reader::ReadDouble(double& out) {
  std::string_view token;
  if (!ReadNumberToken(token)) return false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as the nearest representable value (zero).
    if (!TooSmall(token))
      return Fail(ErrorCode::kOutOfRange, "number " + std::string(token.substr(0, 64)) + " out of range");
    d = token[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc{} || ptr != token.data() + token.size()) {
    return Fail(ErrorCode::kSyntax, "invalid number");
  }
  out = d;
  return true;
}

bool Codec<float>::Read(Reader& r, float& v) {
  if (r.TryNull()) return true;
  std::string_view token;
  if (!r.ReadNumberToken(token)) return false;
  float f = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), f);
  if (ec == std::errc::result_out_of_range) {
    if (!TooSmall(token)) return r.Fail(ErrorCode::kOutOfRange, "number out of range");
    f = token[0] == '-' ? -0.0f : 0.0f;
  } else if (ec != std::errc{} || ptr != token.data() + token.size()) {
    return r.Fail(ErrorCode::kSyntax, "invalid number");
  }
  v = f;
  return true;
}

bool Reader::SkipValue() {
  // Iterative, so that deep nesting in skipped members costs no stack.
  std::string stack;  // 'o' or 'a' per open container
  auto fail_depth = [&] {
    depth_ -= static_cast<int>(stack.size());
    return false;
  };
  // An object member's key and its colon.
  auto scanKey = [&] {
    if (Peek() != '"') {
      fail_depth();
      return Fail(ErrorCode::kSyntax, "expected string as object key");
    }
    if (!ScanString()) return fail_depth();
    if (Peek() != ':') {
      fail_depth();
      return Fail(ErrorCode::kSyntax, "expected ':' after object key");
    }
    ++p_;
    return true;
  };
  for (;;) {
    // A value is expected here.
    const char c = Peek();
    switch (c) {
      case '{':
      case '[':
        if (!Enter()) return fail_depth();
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++p_;
          Leave();
          break;
        }
        stack.push_back(c == '{' ? 'o' : 'a');
        if (c == '{' && !scanKey()) return false;
        continue;
      case '"':
        if (!ScanString()) return fail_depth();
        break;
      case 't':
      case 'f': {
        bool b;
        if (!ReadBool(b)) return fail_depth();
        break;
      }
      case 'n':
        if (!TryNull()) {
          fail_depth();
          return Fail(ErrorCode::kSyntax, "invalid literal");
        }
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) {
          fail_depth();
          return WrongKind("value");
        }
        bool integer;
        if (!ScanNumber(integer)) return fail_depth();
        break;
      }
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return true;
      const char d = Peek();
      const bool object = stack.back() == 'o';
      if (d == ',') {
        ++p_;
        if (object && !scanKey()) return false;
        break;
      }
      if (d == (object ? '}' : ']')) {
        ++p_;
        stack.pop_back();
        Leave();
        continue;
      }
      fail_depth();
      return Fail(ErrorCode::kSyntax, object ? "expected ',' or '}' in object" : "expected ',' or ']' in list");
    }
  }
}

bool Reader::ReadValue(Value& root) {
  // The containers being filled, innermost last. Only the innermost grows, so
  // pointers to the outer ones stay valid.
  std::vector<Value*> open;
  Value* target = &root;
  auto readMemberKey = [&](Value::Object& o) -> Value* {
    std::string_view key;
    if (!ReadKey(key)) return nullptr;
    if (Peek() != ':') {
      Fail(ErrorCode::kSyntax, "expected ':' after object key");
      return nullptr;
    }
    ++p_;
    if (!Charge(detail::kMapEntryBytes<Value::Object> + key.size())) return nullptr;
    Value& slot = o[std::string(key)];
    slot = Value();  // a repeated key: the later value wins
    return &slot;
  };
  for (;;) {
    const char c = Peek();
    bool descended = false;
    switch (c) {
      case 'n':
        if (!TryNull()) return Fail(ErrorCode::kSyntax, "invalid literal");
        target->v = std::monostate{};
        break;
      case 't':
      case 'f': {
        bool b = false;
        if (!ReadBool(b)) return false;
        target->v = b;
        break;
      }
      case '"': {
        std::string s;
        if (!ReadString(s) || !Charge(s.size())) return false;
        target->v = std::move(s);
        break;
      }
      case '[': {
        if (!Enter()) return false;
        auto& a = target->v.emplace<Value::Array>();
        if (Peek() == ']') {
          ++p_;
          Leave();
          break;
        }
        if (!Room(a)) return false;
        open.push_back(target);
        target = &a.emplace_back();
        descended = true;
        break;
      }
      case '{': {
        if (!Enter()) return false;
        auto& o = target->v.emplace<Value::Object>();
        if (Peek() == '}') {
          ++p_;
          Leave();
          break;
        }
        open.push_back(target);
        target = readMemberKey(o);
        if (target == nullptr) return false;
        descended = true;
        break;
      }
      default: {
        double d = 0;
        if (!ReadDouble(d)) return false;
        target->v = d;
      }
    }
    if (descended) continue;
    // After a value: close finished containers, or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      Value* node = open.back();
      auto* array = std::get_if<Value::Array>(&node->v);
      const char d = Peek();
      if (d == ',') {
        ++p_;
        if (array != nullptr) {
          if (!Room(*array)) return false;
          target = &array->emplace_back();
        } else {
          target = readMemberKey(std::get<Value::Object>(node->v));
          if (target == nullptr) return false;
        }
        break;
      }
      if (d == (array != nullptr ? ']' : '}')) {
        ++p_;
        Leave();
        open.pop_back();
        continue;
      }
      return Fail(ErrorCode::kSyntax,
                  array != nullptr ? "expected ',' or ']' in list" : "expected ',' or '}' in object");
    }
  }
}

bool Codec<Time>::Read(Reader& r, Time& v) {
  if (r.TryNull()) return true;
  std::string text;
  if (!r.ReadString(text)) return false;
  std::optional<Time> t = ParseTime(text);
  if (!t) {
    return r.Fail(ErrorCode::kBadTime, "time \"" + text.substr(0, 64) + "\" is not in RFC 3339 form");
  }
  v = *t;
  return true;
}

bool ParseIntegerKey(std::string_view text, bool allowSign, bool& negative, std::uint64_t& magnitude) {
  std::size_t i = 0;
  negative = false;
  if (allowSign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  std::uint64_t m = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<unsigned>(c - '0');
    if (WouldOverflow(m, d)) return false;
    m = m * 10 + d;
  }
  magnitude = m;
  return true;
}

namespace detail {

Error ErrorAt(const Reader& r) { return r.error(); }

Status FinishDocument(Reader& r) {
  if (!r.AtEnd()) {
    r.Fail(ErrorCode::kTrailingData, "invalid character after top-level value");
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace detail

}  // namespace apm::json

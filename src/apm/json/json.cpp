#include "apm/json/json.h"

#include "base/ascii.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Bytes written unchanged: printable ASCII except the quotation mark, the
// backslash and the HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kPlainWrite = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Whether m * 10 + d exceeds 64 bits, by comparison rather than division.
bool WouldOverflow(std::uint64_t m, unsigned d) {
  constexpr std::uint64_t kTenth = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr unsigned kLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;
  return m > kTenth || (m == kTenth && d > kLastDigit);
}

// Word-at-a-time scans for the next byte of a string that needs attention.
// In each mask below a flag can be wrong only above a byte that is rightly
// flagged (a borrow runs upwards), so the lowest flag is always exact.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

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

constexpr std::uint64_t SpecialForRead(std::uint64_t w) {
  return ControlOrHigh(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
}
constexpr std::uint64_t SpecialForWrite(std::uint64_t w) {
  return ControlOrHigh(w) | BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesEqual(w, '<') | BytesEqual(w, '>') |
         BytesEqual(w, '&');
}

// The first byte at or after p that is not kPlainRead (or end).
const char* SkipPlainRead(const char* p, const char* end) {
  return reinterpret_cast<const char*>(SkipPlain<SpecialForRead, kPlainRead>(
      reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (2..4), or 0 when the bytes there do
// not start one. Surrogates, overlong forms and values above U+10FFFF are invalid.
int Utf8Length(const unsigned char* p, const unsigned char* end) {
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

// ---------------------------------------------------------------------------
// Reader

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

void Value::CopyFrom(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (const auto* a = std::get_if<Array>(&from->v)) {
      auto& out = to->v.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &out[i]);
    } else if (const auto* o = std::get_if<Object>(&from->v)) {
      auto& out = to->v.emplace<Object>();
      for (const auto& [k, e] : *o) work.emplace_back(&e, &out[k]);
    } else {
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (!std::is_same_v<X, Array> && !std::is_same_v<X, Object>) to->v = x;
          },
          from->v);
    }
  }
}

void Value::Release() noexcept {
  // Depth first, one frame per open container, each emptied once its
  // children are: what freeing needs grows with the depth of the tree, never
  // with its width (a list of a million lists needs one frame, not a million).
  struct Frame {
    Value* node;
    std::size_t index;
    Object::iterator it;
  };
  const auto open = [](Value& x) -> std::optional<Frame> {
    if (auto* a = std::get_if<Array>(&x.v); a != nullptr && !a->empty()) return Frame{&x, 0, {}};
    if (auto* o = std::get_if<Object>(&x.v); o != nullptr && !o->empty()) return Frame{&x, 0, o->begin()};
    return std::nullopt;
  };
  std::vector<Frame> frames;
  if (auto f = open(*this)) frames.push_back(*f);
  while (!frames.empty()) {
    Frame& f = frames.back();
    Value* child = nullptr;
    if (auto* a = std::get_if<Array>(&f.node->v)) {
      if (f.index < a->size())
        child = &(*a)[f.index++];
      else
        a->clear();  // the children are empty by now: no recursion
    } else {
      auto& o = std::get<Object>(f.node->v);
      if (f.it != o.end())
        child = &(f.it++)->second;
      else
        o.clear();
    }
    if (child == nullptr) {
      frames.pop_back();
    } else if (auto c = open(*child)) {
      frames.push_back(*c);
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

// ---------------------------------------------------------------------------
// Writer

void Writer::Fail(ErrorCode code, std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.code = code;
    error_.message = std::move(message);
    error_.offset = out_.size();
  }
}

namespace {

// Escapes the bytes that start in [p, stop) into `o`, which has room for six
// bytes per input byte; returns the end of the output and advances p. A UTF-8
// sequence may run past `stop`, but never past `end`.
char* EscapeInto(char* o, const unsigned char*& p, const unsigned char* stop, const unsigned char* end) {
  while (p < stop) {
    const unsigned char* q = SkipPlain<SpecialForWrite, kPlainWrite>(p, stop);
    std::memcpy(o, p, static_cast<std::size_t>(q - p));
    o += q - p;
    p = q;
    if (p == stop) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      char esc = 0;
      switch (c) {
        case '"':
          esc = '"';
          break;
        case '\\':
          esc = '\\';
          break;
        case '\n':
          esc = 'n';
          break;
        case '\r':
          esc = 'r';
          break;
        case '\t':
          esc = 't';
          break;
        case '\b':
          esc = 'b';
          break;
        case '\f':
          esc = 'f';
          break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          std::memcpy(o, u, 6);
          o += 6;
        }
      }
      if (esc != 0) {
        *o++ = '\\';
        *o++ = esc;
      }
      ++p;
      continue;
    }
    const int n = Utf8Length(p, end);
    if (n == 0) {
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++p;
      continue;
    }
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
    } else {
      std::memcpy(o, p, static_cast<std::size_t>(n));
      o += n;
    }
    p += n;
  }
  return o;
}

// Appends [,]"escaped s"[:]. Long texts go in slices so that the room set
// aside for escapes stays small.
void AppendString(std::string& out, std::string_view s, bool comma, bool colon) {
  constexpr std::size_t kSlice = 4096;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  bool opened = false;
  do {
    const auto* stop = end - p > static_cast<std::ptrdiff_t>(kSlice) ? p + kSlice : end;
    const std::size_t start = out.size();
    // Six bytes per input byte at most, plus the comma, quotes and colon.
    const std::size_t room = 6 * static_cast<std::size_t>(stop - p) + 4;
    // The size argument is ignored: libstdc++ 12 may pass the capacity there.
    out.resize_and_overwrite(start + room, [&](char* buf, std::size_t) {
      char* o = buf + start;
      if (!opened) {
        if (comma) *o++ = ',';
        *o++ = '"';
        opened = true;
      }
      o = EscapeInto(o, p, stop, end);
      if (p == end) {
        *o++ = '"';
        if (colon) *o++ = ':';
      }
      return static_cast<std::size_t>(o - buf);
    });
  } while (p < end);
}

}  // namespace

void Writer::String(std::string_view s) { AppendString(out_, s, false, false); }

void Writer::Key(std::string_view key, bool first) { AppendString(out_, key, !first, true); }

namespace {
// Shortest round-trip digits, laid out without an exponent between 1e-6 and
// 1e21 and with one otherwise; a one-digit negative exponent loses its leading
// zero (1e-7). The digits come from the scientific form because the fixed form
// of to_chars prints large values exactly (123456789012345683968) rather than
// as their shortest digits padded with zeros (123456789012345680000).
template <class F>
void AppendFloat(std::string& out, F d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  const F a = std::fabs(d);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    out.append(sci.substr(0, epos + 2));  // mantissa, 'e' and the sign
    std::string_view exp = sci.substr(epos + 2);
    if (sci[epos + 1] == '-' && exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (a == 0) {
    out.push_back('0');
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    if (n <= exp10 + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp10 + 1));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}
}  // namespace

void Writer::Double(double d) {
  if (!std::isfinite(d)) {
    Fail(ErrorCode::kNotFinite, "unsupported value: " + std::string(std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    out_.append("null");
    return;
  }
  AppendFloat(out_, d);
}

void Writer::Float(float f) {
  if (!std::isfinite(f)) {
    Fail(ErrorCode::kNotFinite, "unsupported value: " + std::string(std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
    out_.append("null");
    return;
  }
  AppendFloat(out_, f);
}

void Writer::WriteTime(const Time& t) {
  std::optional<std::string> s = FormatTime(t);
  if (!s) {
    Fail(ErrorCode::kBadTime, "time year outside of range [0,9999]");
    out_.append("null");
    return;
  }
  out_.push_back('"');
  out_.append(*s);
  out_.push_back('"');
}

void Writer::WriteValue(const Value& root) {
  struct Frame {
    const Value* node;
    std::size_t index;
    Value::Object::const_iterator it;
  };
  std::vector<Frame> open;
  const Value* cur = &root;
  for (;;) {
    bool descended = false;
    if (const auto* a = std::get_if<Value::Array>(&cur->v)) {
      Char('[');
      if (a->empty()) {
        Char(']');
      } else {
        open.push_back({cur, 0, {}});
        cur = &a->front();
        descended = true;
      }
    } else if (const auto* o = std::get_if<Value::Object>(&cur->v)) {
      Char('{');
      if (o->empty()) {
        Char('}');
      } else {
        open.push_back({cur, 0, o->begin()});
        Key(o->begin()->first, true);
        cur = &o->begin()->second;
        descended = true;
      }
    } else if (const auto* b = std::get_if<bool>(&cur->v)) {
      Bool(*b);
    } else if (const auto* d = std::get_if<double>(&cur->v)) {
      Double(*d);
    } else if (const auto* s = std::get_if<std::string>(&cur->v)) {
      String(*s);
    } else {
      Null();
    }
    if (descended) continue;
    for (;;) {
      if (open.empty()) return;
      Frame& f = open.back();
      if (const auto* a = std::get_if<Value::Array>(&f.node->v)) {
        if (++f.index < a->size()) {
          Char(',');
          cur = &(*a)[f.index];
          break;
        }
        Char(']');
      } else {
        const auto& o = std::get<Value::Object>(f.node->v);
        if (++f.it != o.end()) {
          Key(f.it->first, false);
          cur = &f.it->second;
          break;
        }
        Char('}');
      }
      open.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------
// Times

std::optional<std::string> FormatTime(const Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.unixSeconds + std::int64_t{t.offsetMinutes} * 60;
  const sys_days days{std::chrono::days{local >= 0 ? local / 86400 : (local - 86399) / 86400}};
  const std::int64_t sod = local - days.time_since_epoch().count() * std::int64_t{86400};
  const year_month_day ymd{days};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999 || t.nanos > 999999999) return std::nullopt;
  char buf[40];
  char* p = buf;
  auto digits = [&p](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  digits(static_cast<unsigned>(year), 4);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  digits(static_cast<unsigned>(sod / 3600), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(sod / 60 % 60), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(sod % 60), 2);
  if (t.nanos != 0) {
    *p++ = '.';
    digits(t.nanos, 9);
    while (p[-1] == '0') --p;
  }
  if (t.offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offsetMinutes < 0 ? '-' : '+';
    const unsigned off = static_cast<unsigned>(t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes);
    digits(off / 60, 2);
    *p++ = ':';
    digits(off % 60, 2);
  }
  std::string out(buf, p);
  return out;
}

std::optional<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](std::size_t pos, std::size_t len, int lo, int hi, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return v >= lo && v <= hi;
  };
  if (s.size() < 20) return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!num(0, 4, 0, 9999, y) || s[4] != '-' || !num(5, 2, 1, 12, mo) || s[7] != '-' || !num(8, 2, 1, 31, d) ||
      s[10] != 'T' || !num(11, 2, 0, 23, h) || s[13] != ':' || !num(14, 2, 0, 59, mi) || s[16] != ':' ||
      !num(17, 2, 0, 59, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;  // digits past the ninth add zero
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  const std::string_view zone = s.substr(i);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !num(i + 1, 2, 0, 23, oh) ||
        !num(i + 4, 2, 0, 59, om))
      return std::nullopt;
    offset = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  }
  const std::int64_t local = sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * 3600 + mi * 60 + se;
  return Time{local - std::int64_t{offset} * 60, nanos, offset};
}

// ---------------------------------------------------------------------------
// Keys and documents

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

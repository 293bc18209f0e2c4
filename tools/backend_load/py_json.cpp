/*
 * Produces JSON text in the layout of Python's json.dumps. Strings are decoded from UTF-8 one code
 * point at a time and written back as escapes, or as clean UTF-8 by Utf8Replace, and floats are
 * rearranged from their shortest digits. PyJsonWriter appends to a string of the caller and keeps
 * just two flags, first_ and afterKey_, from which Item decides whether a separator is due.
 */
#include "py_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace backendload {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i], advancing i past it; a maximal invalid subsequence
// (as Python's decoder delimits it) gives U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // Through unsigned char, because a plain char may be negative for bytes from 0x80 on and the
  // range tests would fail.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int more = 0;
  // The range for the next continuation byte. Some lead bytes narrow it for the first one: E0 and
  // F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte (C0, C1, F5 and up) is replaced by
    // itself.
    ++i;
    return kReplacement;
  }
  size_t k = i + 1;
  for (int n = 0; n < more; ++n, ++k) {
    if (k >= s.size() || b(k) < lo || b(k) > hi) {
      // The byte that does not fit is not consumed. E2 82 41 gives one U+FFFD for the first two
      // bytes, and then 'A' is decoded as usual.
      i = k;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = k;
  return cp;
}

// Does not check cp; NextCodePoint returns neither surrogates nor values above U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendU(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Utf8Replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // NextCodePoint moves i by at least one byte, so the loop ends. The result can outgrow the
  // reserved size, as one invalid byte becomes three.
  for (size_t i = 0; i < bytes.size();) AppendUtf8(out, NextCodePoint(bytes, i));
  return out;
}

void AppendPyString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char32_t cp = NextCodePoint(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          AppendU(out, 0xD800 | (v >> 10));
          AppendU(out, 0xDC00 | (v & 0x3FF));
        } else {
          AppendU(out, cp);
        }
    }
  }
  out += '"';
}

std::string PyFloatRepr(double d) {
  // Handled first because to_chars would write "nan" and "inf", which have no exponent to take
  // apart below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // The shortest digits that read back as d, then Python's layout of them:
  // positional while the exponent is from -4 to 15, else scientific.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = sign;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // 0.00015 has the digits 15 and exponent -4, so three zeros go in between: "0.00015".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // The number of digits before the point. 1234.5 has exponent 3 and splits after four digits;
      // 100 has the single digit 1, gets two zeros and then ".0".
      const size_t point = static_cast<size_t>(exp) + 1;
      if (digits.size() <= point) {
        out += digits;
        out.append(point - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, point);
        out += '.';
        out += digits.substr(point);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int a = std::abs(exp);
  // Python writes at least two exponent digits, as in "1e-05".
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Runs before each value and key. The value after a key takes no comma, and neither does the first
// item of a container; other items do.
void PyJsonWriter::Item() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ", ";
  first_ = false;
}

void PyJsonWriter::Open(char c) {
  Item();
  out_ += c;
  first_ = true;
}

void PyJsonWriter::Close(char c) {
  out_ += c;
  // The closed container is itself an item of the one around it, so what follows there needs a
  // comma. This is why one flag does without a stack.
  first_ = false;
}

void PyJsonWriter::Key(std::string_view k) {
  Item();
  AppendPyString(out_, k);
  out_ += ": ";
  afterKey_ = true;
}

void PyJsonWriter::String(std::string_view s) {
  Item();
  AppendPyString(out_, s);
}

void PyJsonWriter::Int(int64_t v) {
  Item();
  out_ += std::to_string(v);
}

void PyJsonWriter::Float(double v) {
  Item();
  out_ += PyFloatRepr(v);
}

void PyJsonWriter::Bool(bool v) {
  Item();
  out_ += v ? "true" : "false";
}

void PyJsonWriter::Null() {
  Item();
  out_ += "null";
}

// The text is copied unchecked, so it has to be complete JSON.
void PyJsonWriter::Raw(std::string_view json) {
  Item();
  out_ += json;
}

}  // namespace backendload

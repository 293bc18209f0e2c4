#include "apm/json/writer.h"

#include "apm/json/scan.h"
#include "apm/json/time.h"
#include "apm/json/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apm::json {
namespace {

// Bytes written unchanged: printable ASCII except the quotation mark, the
// backslash and the HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kPlainWrite = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

using detail::BytesEqual;
using detail::ControlOrHigh;
using detail::SkipPlain;
using detail::Utf8Length;

constexpr std::uint64_t SpecialForWrite(std::uint64_t w) {
  return ControlOrHigh(w) | BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesEqual(w, '<') | BytesEqual(w, '>') |
         BytesEqual(w, '&');
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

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
      out.append(digits, 0, static_cast<std::size_t>(exp10) + 1);
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp10) + 1);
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

}  // namespace apm::json

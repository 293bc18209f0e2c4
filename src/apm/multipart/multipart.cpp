/*
 * Reads and writes multipart bodies held in memory, and parses the media types, queries and
 * quoted-printable data that go with them. On the way in, ParseMultipartForm gets the boundary
 * from the content type and ReadForm pulls parts from a MultipartReader, whose position only moves
 * forward: boundary line, header, then the data as a raw slice that is decoded when the part is
 * read. Reading failures come back as MultipartError values, while the writing side throws. On the
 * way out, MultipartWriter appends to one buffer, so calls must follow body order: create a part,
 * write its data, close after the last.
 */
#include "apm/multipart/multipart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/random.h>

#include "apm/util/quote.h"
#include "base/ascii.h"

namespace apm::multipart {
namespace {

constexpr size_t kPeekBufferSize = 4096;  // look-ahead window for boundary lines

MultipartError Err(MultipartErrc c, std::string msg) { return MultipartError{c, std::move(msg)}; }

MultipartError TooLarge() { return Err(MultipartErrc::TooLarge, "multipart: message too large"); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

using apm::util::Quote;
using base::CanonicalMimeHeaderKey;

// Stops at CR and LF, so callers can still compare what is left with the line end.
std::string_view SkipLWSP(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
  return b.substr(i);
}

// Leading white space as the Unicode "space" class sees it (ASCII set plus
// NEL and NBSP in UTF-8).
size_t SpacePrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (c == 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}
std::string_view TrimLeftSpace(std::string_view s) { return s.substr(SpacePrefix(s)); }
// The two-byte spaces are matched as pairs from the back. A final 0xA0 alone proves nothing: "à"
// is C3 A0 and must stay whole.
std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

// strchr also finds the terminating NUL of its list, so '\0' has to be excluded by hand.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// RFC 7230 tchar, the bytes of a header field name.
bool IsFieldByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
  return u != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Bytes from 0x80 up pass, so UTF-8 header values are accepted; control characters other than tab
// are not.
bool IsValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// Returns {value, rest, ok}; ok false leaves rest == v.
struct Consumed {
  std::string value;
  std::string_view rest;
};
// Failure has no flag of its own: the value is empty and rest equals v. A quoted empty string also
// gives an empty value but moves rest two bytes on, and ConsumeMediaParam relies on that
// difference.
Consumed ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {buf, v.substr(i + 1)};
    // An unneeded backslash escape is taken as a literal backslash (full
    // Windows paths in file names are sent unescaped by some clients).
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      buf += v[i + 1];
      ++i;
      continue;
    }
    // A line break inside the quotes fails the whole value, as does a missing closing quote below.
    if (r == '\r' || r == '\n') return {"", v};
    buf += r;
  }
  return {"", v};
}

struct Param {
  std::string key, value;
  std::string_view rest;
  bool ok = false;
};
// Takes one ";key=value" off the front of v. The key is lowercased and the value kept as sent;
// p.rest points into v's text. A missing piece leaves ok false, and the caller decides whether
// what remains is tolerable.
Param ConsumeMediaParam(std::string_view v) {
  Param p;
  std::string_view rest = TrimLeftSpace(v);
  if (!StartsWith(rest, ";")) return p;
  rest = TrimLeftSpace(rest.substr(1));
  auto [tok, r2] = ConsumeToken(rest);
  if (tok.empty()) return p;
  std::string key = ToLower(tok);
  rest = TrimLeftSpace(r2);
  if (!StartsWith(rest, "=")) return p;
  rest = TrimLeftSpace(rest.substr(1));
  Consumed c = ConsumeValue(rest);
  // Position and length are both compared, because an empty value alone may be a valid quoted "".
  if (c.value.empty() && c.rest.data() == rest.data() && c.rest.size() == rest.size()) return p;
  p.key = std::move(key);
  p.value = std::move(c.value);
  p.rest = c.rest;
  p.ok = true;
  return p;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All or nothing: one bad or cut-off escape drops the whole string. "a%20b" gives "a b", while
// "a%2" gives nullopt.
std::optional<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    i += 3;
  }
  return out;
}

// Splits charset'language'text at the first two quotes and ignores the language: utf-8'en'a%20b
// gives "a b". The bytes are not converted, which is why only these two charsets are accepted.
std::optional<std::string> Decode2231Enc(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = ToLower(v.substr(0, a));
  if (charset.empty()) return std::nullopt;
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentHexUnescape(v.substr(b + 1));
}

// A single token without a slash passes, since ParseMediaType also reads Content-Disposition
// values such as "form-data".
std::optional<MultipartError> CheckMediaType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return Err(MultipartErrc::NotMultipart, "mime: no media type");
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') return Err(MultipartErrc::NotMultipart, "mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return Err(MultipartErrc::NotMultipart, "mime: expected token after slash");
  if (!rest2.empty()) return Err(MultipartErrc::NotMultipart, "mime: unexpected content after media subtype");
  return std::nullopt;
}

// ---- quoted-printable, line by line as a 4096-byte buffered reader sees it

std::optional<MultipartError> QpDecodeInto(std::string_view in, std::string& out) {
  size_t pos = 0;
  // Geometric growth: callers append many parts to one buffer.
  if (out.capacity() < out.size() + in.size()) out.reserve(std::max(out.size() + in.size(), 2 * out.capacity()));
  // Each turn takes one line, cuts its trailing white space, puts the line end back unless the
  // line ends in a soft break, and decodes the rest into out.
  while (pos < in.size()) {
    // One buffered line: up to and including '\n', at most 4096 bytes.
    std::string_view window = in.substr(pos, kPeekBufferSize);
    size_t nl = window.find('\n');
    std::string_view whole;
    std::optional<MultipartError> rerr;
    bool at_eof = false;
    if (nl != std::string_view::npos) {
      whole = window.substr(0, nl + 1);
    } else if (in.size() - pos <= kPeekBufferSize) {
      whole = window;
      at_eof = true;
    } else {
      // 4096 bytes without a newline and more to come: the error is only noted here, so these
      // bytes are still decoded before it is returned.
      whole = window;
      rerr = Err(MultipartErrc::BadEncoding, "bufio: buffer full");
    }
    pos += whole.size();
    if (pos >= in.size() && !rerr) at_eof = true;

    bool has_lf = !whole.empty() && whole.back() == '\n';
    bool has_crlf = whole.size() >= 2 && whole.substr(whole.size() - 2) == "\r\n";
    size_t end = whole.size();
    while (end > 0 &&
           (whole[end - 1] == '\n' || whole[end - 1] == '\r' || whole[end - 1] == ' ' || whole[end - 1] == '\t'))
      --end;
    std::string line(whole.substr(0, end));
    // A final '=' is a soft break: "abc=\r\n" adds "abc" with no line end, so the next line joins
    // on. Nothing may stand between '=' and the line end. At the end of the input "abc=" is
    // accepted, but a lone "=" is an error.
    if (!line.empty() && line.back() == '=') {
      std::string_view stripped = whole.substr(end);
      line.pop_back();
      if (!StartsWith(stripped, "\n") && !StartsWith(stripped, "\r\n") &&
          !(stripped.empty() && !line.empty() && at_eof && !rerr)) {
        rerr = Err(MultipartErrc::BadEncoding, "quotedprintable: invalid bytes after =: " + Quote(stripped));
      }
    } else if (has_lf) {
      line += has_crlf ? "\r\n" : "\n";
    }
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(line[i]);
      if (b == '=') {
        // "=3D" becomes '='. The loop's own ++i steps over the third byte.
        if (i + 2 < line.size() && HexVal(line[i + 1]) >= 0 && HexVal(line[i + 2]) >= 0) {
          out += static_cast<char>(HexVal(line[i + 1]) * 16 + HexVal(line[i + 2]));
          i += 2;
          continue;
        }
        if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
          out += '=';  // not an escape: kept literally
          continue;
        }
        // Reached by a line such as "a==": the soft break took the last '=', and the one before it
        // now has nothing after it.
        if (i + 1 >= line.size()) return Err(MultipartErrc::BadEncoding, "unexpected EOF");
        char bad = line[i + 1];
        char msg[64];
        std::snprintf(msg, sizeof msg, "quotedprintable: invalid hex byte 0x%02x", static_cast<unsigned char>(bad));
        return Err(MultipartErrc::BadEncoding, msg);
      }
      // Bytes from 0x80 up are passed through raw, although strict encoders would escape them;
      // other control characters end the decoding.
      if (b == '\t' || b == '\r' || b == '\n' || b >= 0x80 || (b >= ' ' && b <= '~')) {
        out += static_cast<char>(b);
        continue;
      }
      char msg[64];
      std::snprintf(msg, sizeof msg, "quotedprintable: invalid unescaped byte 0x%02x in body", b);
      return Err(MultipartErrc::BadEncoding, msg);
    }
    // Returned only now, so out holds all that was decoded before the failure. Callers that reuse
    // out must expect such a partial tail.
    if (rerr) return rerr;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- headers

std::string MimeHeader::Get(std::string_view key) const {
  // A missing header and an empty one both give ""; Has tells them apart.
  auto it = map_.find(CanonicalMimeHeaderKey(key));
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool MimeHeader::Has(std::string_view key) const { return map_.count(CanonicalMimeHeaderKey(key)) != 0; }

// Unlike the lookups, this stores the key as given. Callers must pass it in canonical form, as
// readHeader does, or Get, Has and Del will not find it.
void MimeHeader::Add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }

void MimeHeader::Del(std::string_view key) { map_.erase(CanonicalMimeHeaderKey(key)); }

std::expected<MediaType, MultipartError> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi == std::string_view::npos ? v.size() : semi);
  MediaType mt;
  // The lowered string is a temporary that dies with this statement, so the trimmed view has to be
  // copied here.
  mt.type = std::string(TrimSpace(ToLower(base)));
  if (auto e = CheckMediaType(mt.type)) return std::unexpected(*e);

  // Collects names containing '*' under the part before the star, each with its full key:
  // "filename*0" is kept as continuation["filename"]["filename*0"]. They can only be joined once
  // all parameters are read, since pieces may come in any order.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  v = v.substr(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    if (!p.ok) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      return std::unexpected(Err(MultipartErrc::NotMultipart, "mime: invalid media parameter"));
    }
    std::map<std::string, std::string>* pmap = &mt.params;
    size_t star = p.key.find('*');
    if (star != std::string::npos) pmap = &continuation[p.key.substr(0, star)];
    auto it = pmap->find(p.key);
    // A repeated parameter is harmless when its value is the same; two different values are
    // refused, because neither could be preferred.
    if (it != pmap->end() && it->second != p.value)
      return std::unexpected(Err(MultipartErrc::NotMultipart, "mime: duplicate parameter name"));
    (*pmap)[p.key] = p.value;
    v = p.rest;
  }
  for (auto& [key, pieces] : continuation) {
    // The single "name*" form wins over numbered pieces and replaces a plain "name". If it does
    // not decode, a plain value read earlier stays.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto d = Decode2231Enc(it->second)) mt.params[key] = *d;
      continue;
    }
    std::string buf;
    bool valid = false;
    // Counts up from 0 and stops at the first number that is missing, so with pieces *0 and *2
    // only the first is used. At each number the plain form is tried before the percent-encoded
    // one.
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later pieces are bare
      // percent-encoded text. A piece that does not decode adds nothing, and joining goes on.
      if (n == 0) {
        if (auto d = Decode2231Enc(it->second)) buf += *d;
      } else if (auto d = PercentHexUnescape(it->second)) {
        buf += *d;
      }
    }
    if (valid) mt.params[key] = buf;
  }
  return mt;
}

// ---------------------------------------------------------------- parts

std::string Part::FormName() const {
  // Parts with another disposition, or with one that did not parse, count as nameless, and
  // ReadForm skips them.
  if (disposition_ != "form-data") return "";
  auto it = disposition_params_.find("name");
  return it == disposition_params_.end() ? "" : it->second;
}

// "a/b/" gives "b" and "///" gives "/". Backslashes are not separators here, so a full Windows
// path stays whole.
std::string Part::FileName() const {
  auto it = disposition_params_.find("filename");
  if (it == disposition_params_.end() || it->second.empty()) return "";
  // Only the base name counts (RFC 7578 section 4.2), as a path function sees it.
  std::string_view f = it->second;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (f == "/") return "/";
  size_t slash = f.rfind('/');
  if (slash != std::string_view::npos) f = f.substr(slash + 1);
  return f.empty() ? "." : std::string(f);
}

// Appends without clearing, so several parts can share one buffer. On an error, what was read
// before it stays in out.
std::expected<void, MultipartError> Part::AppendTo(std::string& out) const {
  if (quoted_printable_) {
    if (auto e = QpDecodeInto(raw_, out)) {
      // The decoder stops at its own error, or first at the raw end.
      return std::unexpected(raw_error_ ? *raw_error_ : *e);
    }
  } else {
    out.append(raw_);
  }
  // A part with no closing boundary still hands over its data first; the error follows.
  if (raw_error_) return std::unexpected(*raw_error_);
  return {};
}

// Unlike AppendTo, this drops the partial data when reading fails.
std::expected<std::string, MultipartError> Part::ReadAll() const {
  std::string out;
  if (auto r = AppendTo(out); !r) return std::unexpected(r.error());
  return out;
}

// Lines and part data are taken as views into the body, so the caller's bytes must outlive their
// use.
MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), boundary_(std::move(boundary)) {
  dash_boundary_ = "--" + boundary_;
  dash_boundary_dash_ = dash_boundary_ + "--";
  // Built from nl_, so it must be rebuilt whenever nl_ changes, as nextPart does at the first
  // boundary line.
  nl_dash_boundary_ = nl_ + dash_boundary_;
}

// Returns the line with its line end and moves past it. at_eof marks a last line without a
// newline, which is empty if the body ended in one. A line that does not fit the window sets
// too_long and leaves the position alone.
bool MultipartReader::readLine(std::string_view& line, bool& at_eof, bool& too_long) {
  std::string_view rest = body_.substr(pos_);
  std::string_view window = rest.substr(0, kPeekBufferSize);
  size_t nl = window.find('\n');
  at_eof = false;
  too_long = false;
  if (nl != std::string_view::npos) {
    line = window.substr(0, nl + 1);
  } else if (rest.size() <= kPeekBufferSize) {
    line = rest;
    at_eof = true;
  } else {
    too_long = true;
    return false;
  }
  pos_ += line.size();
  return true;
}

// Where the data of a part starting at `start` ends: before the first
// nl--boundary (or, for an empty part, --boundary right at the start) that is
// followed by blank, tab, CR, LF, "--" or the end of the body.
size_t MultipartReader::scanPartEnd(size_t start, bool& found) const {
  std::string_view buf = body_.substr(start);
  // Tells a real boundary from data that merely starts like one: with boundary "b", "--b\r\n" and
  // "--b--" match, while "--bc" and "--b-x" are data.
  auto matches_after = [&](size_t at, size_t prefix_len) {
    size_t k = at + prefix_len;
    if (k == buf.size()) return true;
    char c = buf[k];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    if (c == '-') return k + 1 < buf.size() && buf[k + 1] == '-';
    return false;
  };
  found = true;
  // The blank line ending the header has already been consumed, so an empty part has no newline
  // left in front of its boundary and the search below would miss it.
  if (StartsWith(buf, dash_boundary_) && matches_after(0, dash_boundary_.size())) return start;
  size_t from = 0;
  while (true) {
    size_t i = buf.find(nl_dash_boundary_, from);
    if (i == std::string_view::npos) break;
    // The end is the position of the newline itself: that line break belongs to the boundary, not
    // to the data.
    if (matches_after(i, nl_dash_boundary_.size())) return start + i;
    from = i + nl_dash_boundary_.size();
  }
  found = false;
  return body_.size();
}

// Reads up to and including the blank line, charging names, values and a fixed overhead per entry
// to max_bytes. The budget bounds what the stored header costs in memory, not just its text.
std::expected<MimeHeader, MultipartError> MultipartReader::readHeader(int64_t max_bytes, int64_t& max_headers) {
  MimeHeader h;
  max_bytes -= 400;
  constexpr int64_t kMapEntryOverhead = 200;
  // nextPart recognises this case by its code and the exact text "EOF", so the two places must
  // change together.
  auto eof = [] { return Err(MultipartErrc::Malformed, "EOF"); };

  // Reads a line without its "\n" or "\r\n"; nullopt at the end of the body.
  auto read_line = [&](int64_t lim) -> std::expected<std::string_view, MultipartError> {
    if (pos_ >= body_.size()) return std::unexpected(eof());
    size_t nl = body_.find('\n', pos_);
    std::string_view l;
    if (nl == std::string_view::npos) {
      l = body_.substr(pos_);
      pos_ = body_.size();
    } else {
      l = body_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    }
    if (lim >= 0 && static_cast<int64_t>(l.size()) > lim) return std::unexpected(TooLarge());
    return l;
  };
  auto trim = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t n = s.size();
    while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    return s.substr(i, n - i);
  };

  // A leading blank marks a continuation line, and before the first header there is nothing to
  // continue.
  if (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) {
    auto l = read_line(80);
    std::string shown = l ? std::string(*l) : std::string();
    return std::unexpected(Err(MultipartErrc::Malformed, "malformed MIME header initial line: " + shown));
  }
  while (true) {
    auto first = read_line(max_bytes);
    if (!first) return std::unexpected(first.error());
    if (first->empty()) return h;  // blank line ends the header
    if (first->find(':') == std::string_view::npos)
      return std::unexpected(Err(MultipartErrc::Malformed, "malformed MIME header: missing colon: " + Quote(*first)));
    // An owned copy, because continuation lines are joined to it.
    std::string kv(trim(*first));
    // Continuation lines begin with a blank or a tab.
    while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) {
      while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_;
      // Each fold becomes one blank: "a: b" followed by an indented "c" reads as "a: b c".
      kv += ' ';
      auto cont = read_line(max_bytes);
      if (!cont) break;
      kv += trim(*cont);
    }
    // Always found: the first line was checked for a colon, and trimming removes only blanks and
    // tabs.
    size_t colon = kv.find(':');
    std::string_view k = std::string_view(kv).substr(0, colon);
    std::string_view v = std::string_view(kv).substr(colon + 1);
    auto malformed = [&] { return Err(MultipartErrc::Malformed, "malformed MIME header line: " + kv); };
    if (k.empty()) return std::unexpected(malformed());
    for (char c : k)
      if (!IsFieldByte(c) && c != ' ') return std::unexpected(malformed());
    for (char c : v)
      if (!IsValueByte(static_cast<unsigned char>(c))) return std::unexpected(malformed());
    std::string key = CanonicalMimeHeaderKey(k);
    // Counts every line, repeated names included: a limit of 1 lets one header through and refuses
    // the second.
    if (--max_headers < 0) return std::unexpected(TooLarge());
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value(v.substr(i));
    // A name is paid for once, its values each time. A first "Content-Type: text/plain" costs 12 +
    // 200 + 10 = 222, a second one only 10.
    if (!h.Has(key)) max_bytes -= static_cast<int64_t>(key.size()) + kMapEntryOverhead;
    max_bytes -= static_cast<int64_t>(value.size());
    if (max_bytes < 0) return std::unexpected(TooLarge());
    h.Add(std::move(key), std::move(value));
  }
}

// Uses the fixed limits; ReadForm calls nextPart directly with what is left of its own budget.
std::expected<std::optional<Part>, MultipartError> MultipartReader::NextPart() {
  return nextPart(kMaxHeaderBytes, kMaxHeaders);
}

// Moves to the next boundary line and returns the part behind it. An empty optional means the form
// has ended, and an error means that the text between parts is not valid. The data is only located
// here; decoding waits until the part is read.
std::expected<std::optional<Part>, MultipartError> MultipartReader::nextPart(int64_t max_header_bytes,
                                                                             int64_t max_headers) {
  if (boundary_.empty()) return std::unexpected(Err(MultipartErrc::Malformed, "multipart: boundary is empty"));
  // Blanks may follow the closing boundary, and its line end may be missing at the end of the
  // body.
  auto is_final = [&](std::string_view line) {
    if (!StartsWith(line, dash_boundary_dash_)) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_boundary_dash_.size()));
    return rest.empty() || rest == nl_;
  };
  auto is_delimiter = [&](std::string_view line) {
    if (!StartsWith(line, dash_boundary_)) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
    // Some clients end lines with a bare LF: the first boundary line decides.
    if (parts_read_ == 0 && rest == "\n") {
      // Both must change before any data is scanned, because scanPartEnd searches for the boundary
      // with its newline in front. After the first part the choice is fixed.
      nl_ = "\n";
      nl_dash_boundary_ = nl_ + dash_boundary_;
    }
    return rest == nl_;
  };

  bool expect_new_part = false;
  while (true) {
    std::string_view line;
    bool at_eof = false, too_long = false;
    if (!readLine(line, at_eof, too_long))
      return std::unexpected(Err(MultipartErrc::Malformed, "multipart: NextPart: bufio: buffer full"));
    // The body ends with this line, so only the closing boundary is acceptable.
    if (at_eof) {
      if (is_final(line)) return std::optional<Part>{};
      return std::unexpected(Err(MultipartErrc::Malformed, "multipart: NextPart: EOF"));
    }
    if (is_delimiter(line)) {
      ++parts_read_;
      auto header = readHeader(max_header_bytes, max_headers);
      if (!header) {
        // A body that ends inside a part's header ends the form quietly, as
        // the daemons' own reader does.
        if (header.error().code == MultipartErrc::Malformed && header.error().message == "EOF")
          return std::optional<Part>{};
        return std::unexpected(header.error());
      }
      Part p;
      p.header_ = std::move(*header);
      if (EqualFold(p.header_.Get("Content-Transfer-Encoding"), "quoted-printable")) {
        // AppendTo undoes the encoding, so the header would no longer describe the data that
        // callers get.
        p.header_.Del("Content-Transfer-Encoding");
        p.quoted_printable_ = true;
      }
      bool found = false;
      size_t end = scanPartEnd(pos_, found);
      p.raw_ = body_.substr(pos_, end - pos_);
      // Kept with the part instead of returned, so the caller can still see its name and data;
      // AppendTo reports it.
      if (!found) p.raw_error_ = Err(MultipartErrc::Malformed, "unexpected EOF");
      // Set whether or not the caller reads the part. The next call first reads the line break
      // before the boundary as a blank line, then the boundary itself.
      pos_ = end;
      // A missing or unreadable disposition is no error here; the part just has no form name.
      if (auto cd = ParseMediaType(p.header_.Get("Content-Disposition"))) {
        p.disposition_ = std::move(cd->type);
        p.disposition_params_ = std::move(cd->params);
      }
      return std::optional<Part>(std::move(p));
    }
    if (is_final(line)) return std::optional<Part>{};
    if (expect_new_part)
      return std::unexpected(Err(MultipartErrc::Malformed, "multipart: expecting a new Part; got line " + Quote(line)));
    // Text before the first boundary is ignored, whatever it holds.
    if (parts_read_ == 0) continue;  // preamble
    // This is the line break left in front of the next boundary. One is allowed; after it,
    // anything but a boundary is an error.
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    return std::unexpected(Err(MultipartErrc::Malformed, "multipart: unexpected line in Next(): " + Quote(line)));
  }
}

// ---------------------------------------------------------------- forms

std::optional<std::string_view> Form::FirstValue(std::string_view name) const {
  // nullopt means the field is absent, while a field sent empty gives an empty view. The view
  // points into the form and is valid only while that value stays in place.
  auto it = value.find(std::string(name));
  if (it == value.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

// Keeps two budgets: max_file_memory for file contents, and max_memory for names, headers and
// field values. Names and headers are charged even when their part is small, so many tiny parts
// also run into the limit.
std::expected<Form, MultipartError> ReadForm(MultipartReader& reader, int64_t maxMemory) {
  Form form;
  int64_t max_file_memory = maxMemory;
  // The 10 MiB on top leave room for fields: with maxMemory at 1 MiB, max_memory starts at 11 MiB.
  int64_t max_memory = maxMemory + (int64_t{10} << 20);
  if (max_memory <= 0) max_memory = maxMemory < 0 ? 0 : INT64_MAX;
  int64_t max_headers = MultipartReader::kMaxHeaders;
  int num_parts = 0;
  constexpr int64_t kMapEntryOverhead = 200;
  constexpr int64_t kFileHeaderSize = 100;

  while (true) {
    auto next = reader.nextPart(max_memory, max_headers);
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) break;
    // Nameless parts count too, although they are skipped below; exactly kMaxFormParts parts are
    // accepted.
    if (num_parts >= kMaxFormParts) return std::unexpected(TooLarge());
    ++num_parts;
    Part& p = **next;
    std::string name = p.FormName();
    if (name.empty()) continue;
    std::string filename = p.FileName();

    max_memory -= static_cast<int64_t>(name.size()) + kMapEntryOverhead;
    if (max_memory < 0) return std::unexpected(TooLarge());

    auto content = p.ReadAll();
    if (filename.empty()) {
      // A field's value counts against the budget even when reading it fails
      // past the budget, so the size check comes first.
      int64_t n = content ? static_cast<int64_t>(content->size()) : static_cast<int64_t>(p.RawSize());
      if (n > max_memory) return std::unexpected(TooLarge());
      if (!content) return std::unexpected(content.error());
      max_memory -= n;
      // Repeated names keep all their values in body order; FirstValue returns the earliest.
      form.value[name].push_back(std::move(*content));
      continue;
    }
    int64_t header_size = 400;
    for (const auto& [k, vs] : p.Header().All()) {
      header_size += static_cast<int64_t>(k.size()) + 200;
      for (const auto& v : vs) header_size += static_cast<int64_t>(v.size());
    }
    // With the 400 that header_size starts from, a file costs a fixed 700 plus its header entries,
    // on top of the charge for its name.
    max_memory -= header_size + kMapEntryOverhead + kFileHeaderSize;
    if (max_memory < 0) return std::unexpected(TooLarge());
    // nextPart works on its own copy of max_headers, so the lines this file used are taken off
    // here for the parts that follow.
    for (const auto& [k, vs] : p.Header().All()) max_headers -= static_cast<int64_t>(vs.size());
    if (!content) return std::unexpected(content.error());
    int64_t n = static_cast<int64_t>(content->size());
    // Files beyond the file budget would go to disk elsewhere; here they stay
    // in memory (the body already is) and leave the field budget alone.
    if (n <= max_file_memory) {
      // With 100 bytes left, files of 80, 30 and 20 bytes leave 20, 20 and 0: the second does not
      // fit and is not charged, but the third still is.
      max_file_memory -= n;
      max_memory -= n;
    }
    form.file[name].push_back(FormFile{std::move(filename), p.Header(), std::move(*content)});
  }
  return form;
}

std::expected<MultipartReader, MultipartError> NewRequestMultipartReader(std::string_view contentType,
                                                                         std::string_view body, bool allowMixed) {
  auto not_multipart = [] {
    return std::unexpected(Err(MultipartErrc::NotMultipart, "request Content-Type isn't multipart/form-data"));
  };
  if (contentType.empty()) return not_multipart();
  auto mt = ParseMediaType(contentType);
  // A content type that does not parse gives the same error as one of another type.
  if (!mt || !(mt->type == "multipart/form-data" || (allowMixed && mt->type == "multipart/mixed")))
    return not_multipart();
  // ParseMediaType lowercases parameter names, so "Boundary=" is found as well; the value keeps
  // its case.
  auto it = mt->params.find("boundary");
  if (it == mt->params.end())
    return std::unexpected(Err(MultipartErrc::MissingBoundary, "no multipart boundary param in Content-Type"));
  // A boundary sent as "" gets this far and is refused by nextPart.
  return MultipartReader(body, it->second);
}

// Returns the pairs in query order, duplicates included. A bad pair does not stop the loop, but
// the first error found is returned in place of all pairs.
std::expected<std::vector<std::pair<std::string, std::string>>, MultipartError> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<MultipartError> first_err;
  auto unescape = [](std::string_view s) -> std::optional<std::string> {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%') {
        if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return std::nullopt;
        r += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
        i += 2;
      } else if (s[i] == '+') {
        // '+' stands for a blank and a real plus comes as %2B: "a%2Bb+c" gives "a+b c".
        r += ' ';
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!first_err) first_err = Err(MultipartErrc::BadQuery, "invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value;
    if (eq != std::string_view::npos) {
      // The value must be cut out before key is shortened, since both are slices of the same text.
      // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone an empty one.
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = unescape(key);
    if (!k) {
      if (!first_err) first_err = Err(MultipartErrc::BadQuery, "invalid URL escape in query");
      continue;
    }
    // Decoding comes after splitting, so an escaped %26 or %3D stays part of the text and does not
    // separate anything.
    auto v = unescape(value);
    if (!v) {
      if (!first_err) first_err = Err(MultipartErrc::BadQuery, "invalid URL escape in query");
      continue;
    }
    out.emplace_back(std::move(*k), std::move(*v));
  }
  if (first_err) return std::unexpected(*first_err);
  return out;
}

std::expected<Form, MultipartError> ParseMultipartForm(std::string_view contentType, std::string_view rawQuery,
                                                       std::string_view body, int64_t maxMemory) {
  // The query is parsed only for its errors; its pairs do not enter the form. Its error is held
  // back until the body has been read, so a body error is the one reported when both fail.
  auto q = ParseQuery(rawQuery);
  auto reader = NewRequestMultipartReader(contentType, body, false);
  if (!reader) return std::unexpected(reader.error());
  auto form = ReadForm(*reader, maxMemory);
  if (!form) return std::unexpected(form.error());
  if (!q) return std::unexpected(q.error());
  return form;
}

std::expected<std::string, MultipartError> DecodeQuotedPrintable(std::string_view in) {
  std::string out;
  if (auto e = QpDecodeInto(in, out)) return std::unexpected(*e);
  return out;
}

// ---------------------------------------------------------------- writer

std::string RandomBoundary() {
  // 30 bytes become 60 hex digits, within the 70 characters that a boundary may have.
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from what it has.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Makes a name fit between the quotes of a header parameter: a"b becomes a\"b. ConsumeValue undoes
// both escapes on reading.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Needs none of the checks below, as hex digits are valid boundary characters.
MultipartWriter::MultipartWriter() : boundary_(RandomBoundary()) {}

MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {
  if (boundary_.empty() || boundary_.size() > 70) throw std::invalid_argument("multipart: invalid boundary length");
  for (size_t i = 0; i < boundary_.size(); ++i) {
    char c = boundary_[i];
    // A blank is allowed except as the last character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("'()+_,-./:=?", c) != nullptr || (c == ' ' && i + 1 != boundary_.size());
    // strchr matches its own terminating NUL, so '\0' would otherwise pass as valid.
    if (!ok || c == '\0') throw std::invalid_argument("multipart: invalid boundary character");
  }
}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  // A boundary such as a:b must be quoted, or a parser would stop at the colon. No escaping is
  // needed inside the quotes, because the constructor refuses quotes and backslashes.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

void MultipartWriter::CreatePart(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The line break before a later boundary ends the previous part's data without belonging to it;
  // the first part has nothing to end.
  buf_ += has_part_ ? "\r\n--" : "--";
  buf_ += boundary_;
  buf_ += "\r\n";
  auto sorted = headers;
  // Headers go out sorted by name, so the bytes do not depend on the order given by the caller.
  // The stable sort keeps lines of the same name in their order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : sorted) {
    buf_ += k;
    buf_ += ": ";
    buf_ += v;
    buf_ += "\r\n";
  }
  // The blank line ends the header; what is written next is the part's data.
  buf_ += "\r\n";
  has_part_ = true;
}

void MultipartWriter::CreateFormField(std::string_view name) {
  CreatePart({{"Content-Disposition", "form-data; name=\"" + EscapeQuotes(name) + "\""}});
}

void MultipartWriter::CreateFormFile(std::string_view name, std::string_view filename) {
  CreatePart({{"Content-Disposition",
               "form-data; name=\"" + EscapeQuotes(name) + "\"; filename=\"" + EscapeQuotes(filename) + "\""},
              {"Content-Type", "application/octet-stream"}});
}

// To be called once, after the last part's data. Without this line a reader finds no end for the
// last part and reports an unexpected EOF with its data.
void MultipartWriter::Close() {
  buf_ += "\r\n--";
  buf_ += boundary_;
  buf_ += "--\r\n";
}

}  // namespace apm::multipart

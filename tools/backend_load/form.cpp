#include "form.h"

#include <cstring>

#include "base/ascii.h"
#include "py_json.h"

namespace backendload {
namespace {

bool IsWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Python's \s for the characters a header can hold.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && base::EqualsIgnoreCase(s.substr(at, prefix.size()), prefix);
}

// The value of name="..." at `at` (just after the opening quote): escaped
// characters are taken as they are, a backslash before a line feed or the
// end of the header ends the attempt.
std::optional<std::string_view> QuotedValue(std::string_view h, size_t at) {
  for (size_t j = at; j < h.size();) {
    if (h[j] == '"') return h.substr(at, j - at);
    if (h[j] == '\\') {
      if (j + 1 >= h.size() || h[j + 1] == '\n') return std::nullopt;
      j += 2;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

// The first name="..." on a Content-Disposition line of a part's header, as
// the regular expression ^content-disposition:[^\r\n]*?\bname="(...)" finds it.
std::optional<std::string_view> FieldName(std::string_view h) {
  static constexpr std::string_view kLine = "content-disposition:";
  for (size_t ls = 0; ls < h.size();) {
    if (StartsWithNoCase(h, ls, kLine)) {
      for (size_t q = ls + kLine.size(); q < h.size(); ++q) {
        if (!IsWord(h[q - 1]) && StartsWithNoCase(h, q, "name=\"")) {
          if (auto v = QuotedValue(h, q + 6)) return v;
        }
        if (h[q] == '\r' || h[q] == '\n') break;
      }
    }
    const size_t nl = h.find('\n', ls);
    if (nl == std::string_view::npos) break;
    ls = nl + 1;
  }
  return std::nullopt;
}

// Occurrences of needle in the text "\r\n" + body, as positions in that
// text, found left to right without overlap.
class DelimiterScan {
 public:
  DelimiterScan(std::string_view body, std::string_view delimiter) : body_(body), delim_(delimiter) {}
  // The next occurrence at or after `from`, or npos.
  size_t Next(size_t from) const {
    if (from == 0 && body_.size() + 2 >= delim_.size() && body_.substr(0, delim_.size() - 2) == delim_.substr(2))
      return 0;
    // An occurrence at 1 would start with '\n'; the delimiter starts with '\r'.
    const size_t start = from < 2 ? 0 : from - 2;
    if (start > body_.size()) return npos;
    const void* hit = memmem(body_.data() + start, body_.size() - start, delim_.data(), delim_.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - body_.data()) + 2 : npos;
  }
  // The text between positions a and b of "\r\n" + body.
  std::string_view Slice(size_t a, size_t b) const {
    // Slices start after a delimiter, so never inside the leading "\r\n".
    return body_.substr(a - 2, b - a);
  }
  size_t Size() const { return body_.size() + 2; }
  static constexpr size_t npos = std::string_view::npos;

 private:
  std::string_view body_;
  std::string_view delim_;
};

}  // namespace

std::optional<std::string_view> FormBoundary(std::string_view ct) {
  if (!StartsWithNoCase(ct, 0, "multipart/form-data")) return std::nullopt;
  static constexpr std::string_view kKey = "boundary=";
  for (size_t at = 0; at + kKey.size() <= ct.size(); ++at) {
    if (!StartsWithNoCase(ct, at, kKey)) continue;
    const size_t v = at + kKey.size();
    if (v < ct.size() && ct[v] == '"') {
      const size_t close = ct.find('"', v + 1);
      if (close != std::string_view::npos && close > v + 1) return ct.substr(v + 1, close - v - 1);
    }
    size_t e = v;
    while (e < ct.size() && ct[e] != ';' && !IsSpace(ct[e])) ++e;
    if (e > v) return ct.substr(v, e - v);
  }
  return std::nullopt;
}

std::optional<std::vector<FormField>> SplitForm(std::string_view contentType, std::string_view body) {
  auto boundary = FormBoundary(contentType);
  if (!boundary) return std::nullopt;
  std::string delimiter = "\r\n--";
  delimiter += *boundary;
  DelimiterScan scan(body, delimiter);
  std::vector<FormField> fields;
  size_t at = scan.Next(0);
  while (at != DelimiterScan::npos) {
    const size_t start = at + delimiter.size();
    const size_t next = scan.Next(start);
    const std::string_view piece = scan.Slice(start, next == DelimiterScan::npos ? scan.Size() : next);
    if (piece.starts_with("--")) break;
    const size_t blank = piece.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      FormField f;
      if (auto name = FieldName(piece.substr(0, blank))) f.name = Utf8Replace(*name);
      f.value = piece.substr(blank + 4);
      fields.push_back(std::move(f));
    }
    at = next;
  }
  return fields;
}

}  // namespace backendload

/*
 * Answers a request by exact lookup of its decoded path, after sending any path not in canonical
 * form to that form with a 301. SplitTarget first turns the raw target into a decoded path and an
 * untouched query; Serve then tests the path, and either redirects or looks up the route. The
 * redirect reverses the decoding: the path is cleaned, escaped again and joined to the query as it
 * was sent. The route table is the sole state, filled by Handle and read without a lock, so
 * registration must be finished before requests arrive.
 */
#include "net/router.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"

namespace net {

// A second registration of the same path replaces the first. A path that IsCleanPath rejects can
// be stored, but Serve redirects before looking it up.
void Router::Handle(std::string path, Handler handler, HandlerRun run) {
  routes_[std::move(path)] = Route{std::move(handler), run};
}

HandlerRun Router::Classify(const Request& r) const {
  auto it = routes_.find(r.path);
  // A path not registered gets a redirect or a 404.
  return it == routes_.end() ? HandlerRun::kInline : it->second.run;
}

std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  // Views into p, so p must stay alive until the result is joined below.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A leading ".." is kept in a relative path and dropped at the root: "a/../../b" gives
      // "../b", "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withSlash = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = PathClean(withSlash);
  // PathClean drops the trailing slash, so it is put back: "/a/./" gives "/a/". The root already
  // ends in one.
  if (withSlash.back() == '/' && np != "/") np += '/';
  return np;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == ".." || (seg.empty() && j < p.size())) return false;
    i = j + 1;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up shift to a valid index: 0xC3 becomes "%C3".
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Both digits must lie within p: "%4" at the end is malformed.
    if (i + 2 >= p.size() || base::HexDigitValue(p[i + 1]) < 0 || base::HexDigitValue(p[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(base::HexDigitValue(p[i + 1]) * 16 + base::HexDigitValue(p[i + 2]));
    i += 2;
  }
  return out;
}

std::optional<PathAndQuery> SplitTarget(std::string_view target) {
  // Splitting comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives "/a?b" and "x=1".
  size_t q = target.find('?');
  auto path = UnescapePath(target.substr(0, q));
  if (!path) return std::nullopt;
  PathAndQuery out{std::move(*path), {}};
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  return out;
}

Response ErrorResponse(std::string_view message, int status) {
  Response resp{.status = status, .header = {}, .body = std::string(message) + "\n"};
  resp.header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.header.Set("X-Content-Type-Options", "nosniff");
  return resp;
}

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response Redirect(const Request& r, const std::string& url, int code) {
  Response resp{.status = code, .header = {}, .body = {}};
  resp.header.Set("Location", url);
  if (r.method == "GET" || r.method == "HEAD") resp.header.Set("Content-Type", "text/html; charset=utf-8");
  // HEAD gets the same Content-Type as GET but no body; other methods get Location alone.
  if (r.method == "GET")
    resp.body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
  return resp;
}

}  // namespace

Response Router::Serve(const Request& r) const {
  if (!IsCleanPath(r.path)) {
    std::string url = EscapePath(CleanPath(r.path));
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    return Redirect(r, url, 301);
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) return ErrorResponse("404 page not found", 404);
  return it->second.handler(r);
}

}  // namespace net

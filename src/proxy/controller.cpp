/*
 * Provides the HTTP plumbing around the upload handlers: the route table, the access-log wrapper,
 * JSON error bodies and the daemon version taken from the User-Agent. A request wrapped by
 * HttpLoggingHandler is handled first and logged afterwards, if conf.Debug is set by then.
 * AccessLogLine combines the request, the recorded status and the time formatted by FormatDuration
 * into one line.
 */
#include "proxy/controller.h"

#include <ctime>

#include "proxy/config.h"
#include "proxy/utils.h"

namespace proxy {

namespace {

// Formats v / 10^prec with the fraction's trailing zeros removed.
std::string Fraction(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off from the right, and zeros are skipped until the first non-zero one: 1500 with
  // prec 3 skips 0 and 0, keeps 5 and leaves 1, giving "1.5".
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

// The JSON text of s: quotes, backslash and control characters escaped,
// <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and each byte
// that is not valid UTF-8 as \ufffd.
std::string JsonString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one invalid byte.
    size_t n = 0;
    // min is the smallest code point that needs this length; a lower result, as from the bytes C0
    // 80, is an overlong form and is rejected below.
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    // n stays 0 for a stray continuation byte, and a sequence cut off by the end of the text is
    // invalid too.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 would overflow, so one is added before the sign change and given
  // back as unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = Fraction(u, 3) + "\xC2\xB5s";
    else out = Fraction(u, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ULL;  // seconds within the minute, in ns
    uint64_t mins = u / 60000000000ULL;
    // 90.5 s splits into 1 minute and 30.5 s, giving "1m30.5s". Smaller units stay even when zero,
    // so 3600 s reads "1h0m0s".
    out = Fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string AccessLogTime(std::chrono::system_clock::time_point t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The day is the one number without zero padding, so the fifth of a month starts with "5/".
  return fmt::format("{}/{}/{:04}:{:02}:{:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string AccessLogLine(const net::Request& r, int status, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed) {
  // The literal +0000 fits because AccessLogTime works in UTC. The size logged is the request's
  // content length, not that of the answer.
  return fmt::format("{} - - [{} +0000] \"{} {} {}\" {} {} \"-\" \"{}\" {}\n", r.remoteAddr, AccessLogTime(now),
                     r.method, r.path, r.proto, status, r.contentLength, r.header.Get("User-Agent"),
                     FormatDuration(elapsed));
}

net::Handler HttpLoggingHandler(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, const net::Request& r) {
    LoggingResponseWriter lw(w, std::chrono::steady_clock::now());
    auto log = [&] {
      if (!conf.Debug) return;
      auto elapsed = std::chrono::steady_clock::now() - lw.Start;
      debugLog("{}", AccessLogLine(r, lw.StatusCode, std::chrono::system_clock::now(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    };
    try {
      next(lw, r);
    } catch (...) {
      // A throwing handler is logged as well, and the exception then goes on unchanged to the
      // caller.
      log();
      throw;
    }
    log();
  };
}

std::string ErrorResponseBody(int status, std::string_view message) {
  return "{\"msg\":" + JsonString(message) + ",\"status\":" + std::to_string(status) + "}\n";
}

void sendErrorResponse(net::ResponseWriter& w, int status, std::string_view message) {
  w.WriteHeader(status);
  w.Write(ErrorResponseBody(status, message));
}

std::string getDaemonVersion(const net::Request& r) {
  std::string_view ua = r.header.Get("User-Agent");
  if (ua.empty()) return "";
  // Both prefixes end with the runtime tag, so a daemon with another tag yields an empty version.
  // The +1 skips one separator: after a prefix of 20 characters the version starts at offset 21,
  // and a header that ends there gives an empty string.
  const std::string legacy = fmt::format("Varno Profiler Daemon ({})", kRuntimeTag);
  const std::string current = fmt::format("Quorvane Profiler Daemon ({})", kRuntimeTag);
  // The cut is at a fixed offset from the start, wherever the prefix stands.
  if (ua.find(legacy) != std::string_view::npos)
    return ua.size() > legacy.size() + 1 ? std::string(ua.substr(legacy.size() + 1)) : "";
  if (ua.find(current) != std::string_view::npos)
    return ua.size() > current.size() + 1 ? std::string(ua.substr(current.size() + 1)) : "";
  return "";
}

std::unique_ptr<net::Router> NewRouteTable(const Controllers& c) {
  auto router = std::make_unique<net::Router>();
  // An unset handler is replaced by one that does nothing, so its path is still registered.
  auto route = [&](std::string path, const net::Handler& h) {
    router->Handle(std::move(path), h ? h : net::Handler([](net::ResponseWriter&, const net::Request&) {}));
  };
  route("/api/performance/multipart", c.multipartMeasurementsController);
  route("/api/profile/create", c.profileController);
  route("/api/profile/create/multipart", c.multipartProfileController);
  route("/api/config", c.configController);
  route("/api/crash", c.crashController);
  route("/api/daemon-partner-claims", c.claimPartnerController);
  return router;
}

}  // namespace proxy

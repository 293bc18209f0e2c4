#include "proxy/access_log.h"

#include <ctime>
#include <utility>

#include "apm/util/log.h"
#include "apm/util/quote.h"
#include "proxy/debug_log.h"

namespace proxy {

namespace {

// Formats v / 10^prec with the fraction's trailing zeros removed.
std::string Fraction(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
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

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = Fraction(u, 3) + "\xC2\xB5s";
    else
      out = Fraction(u, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ULL;  // seconds within the minute, in ns
    uint64_t mins = u / 60000000000ULL;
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
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}/{}/{:04}:{:02}:{:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string AccessLogLine(const net::Request& r, int status, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed) {
  return fmt::format("{} - - [{} +0000] \"{} {} {}\" {} {} \"-\" \"{}\" {}\n", r.remoteAddr, AccessLogTime(now),
                     r.method, apm::util::EscapeControls(r.path), r.proto, status, r.contentLength,
                     r.header.Get("User-Agent"), FormatDuration(elapsed));
}

net::Handler HttpLoggingHandler(net::Handler next) {
  return [next = std::move(next)](const net::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    auto log = [&](int status) {
      if (!apm::util::StdLog().Debug()) return;
      auto elapsed = std::chrono::steady_clock::now() - start;
      debugLog("{}", AccessLogLine(r, status, std::chrono::system_clock::now(),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    };
    net::Response response;
    try {
      response = next(r);
    } catch (...) {
      log(0);
      throw;
    }
    log(response.status);
    return response;
  };
}

}  // namespace proxy

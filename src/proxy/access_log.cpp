/*
 * Wraps a request handler so that each call is timed, counted when a counter is given, and written
 * as one access line when debug logging is on. Counting comes before the debug check, so the
 * metrics do not depend on the log level. The line is built only after that check, which spares
 * the formatting otherwise.
 */
#include "proxy/access_log.h"

#include <ctime>
#include <utility>

#include "apm/util/log.h"
#include "apm/util/quote.h"

namespace proxy {

std::string AccessLogTime(std::chrono::system_clock::time_point t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_mon runs from 0 to 11 and so indexes months directly; tm_year counts from 1900, so 125
  // prints as 2025. The day is not padded.
  return fmt::format("{}/{}/{:04}:{:02}:{:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string AccessLogLine(const net::Request& r, int status, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed) {
  // The number after the status is the request's contentLength, not the size of the answer.
  return fmt::format("{} - - [{} +0000] \"{} {} {}\" {} {} \"-\" \"{}\" {}\n", r.remoteAddr, AccessLogTime(now),
                     r.method, apm::util::EscapeControls(r.path), r.proto, status, r.contentLength,
                     r.header.Get("User-Agent"), FormatDuration(elapsed));
}

// `counts` is kept as a raw pointer, so it must outlive the returned handler.
net::Handler HttpLoggingHandler(net::Handler next, RequestMetrics* counts) {
  return [next = std::move(next), counts](const net::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // `status` as the handler chose it; `sent` as it went out (0: no answer).
    auto log = [&](int status, int sent) {
      if (counts) counts->Count(r.path, sent, r.body.size());
      if (!apm::util::StdLog().Debug()) return;
      // Elapsed time comes from the steady clock, which clock adjustments cannot turn negative;
      // the system clock only stamps the line.
      auto elapsed = std::chrono::steady_clock::now() - start;
      apm::util::StdLog().LimitedPrint("access log",
                                       AccessLogLine(r, status, std::chrono::system_clock::now(),
                                                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    };
    net::Response response;
    try {
      response = next(r);
    } catch (...) {
      log(0, 0);
      throw;
    }
    log(response.status, response.SentStatus());
    return response;
  };
}

}  // namespace proxy

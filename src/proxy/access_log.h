// The access log: one debug line per request, written when its handler
// returns or faults, and the request counted for the operators' metrics.
#pragma once

#include <chrono>
#include <string>

#include "base/duration.h"
#include "net/http.h"
#include "proxy/proxy_metrics.h"

namespace proxy {

// Wraps a handler with the access log. The line carries the status the
// handler chose (0 when it chose none, or faulted); a fault then continues.
// With `counts`, every request is counted there too (a fault as no answer).
net::Handler HttpLoggingHandler(net::Handler next, RequestMetrics* counts = nullptr);

// The access line for one request (without the standard log's own prefix).
std::string AccessLogLine(const net::Request& r, int status, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed);

// "3/Oct/2025:09:05:01" in UTC.
std::string AccessLogTime(std::chrono::system_clock::time_point t);

// A duration as 850ns, 12.5µs, 1.234567ms, 2.5s, 1m30s, 1h0m0s; zero is 0s
// (the server's own log lines write durations the same way).
using base::FormatDuration;

}  // namespace proxy

// The daemon-facing frame: the route table behind the access log, the error
// answer, and the daemon's version from its User-Agent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/router.h"

namespace proxy {

// The response wrapper of the access log: remembers the status written
// through it (0 until one is written) and when the request reached it.
class LoggingResponseWriter final : public net::ResponseWriter {
 public:
  LoggingResponseWriter(net::ResponseWriter& w, std::chrono::steady_clock::time_point start)
      : ResponseWriter(w), Start(start) {}
  net::Headers& Header() override { return ResponseWriter.Header(); }
  size_t Write(std::string_view bytes) override { return ResponseWriter.Write(bytes); }
  void WriteHeader(int status) override {
    StatusCode = status;
    ResponseWriter.WriteHeader(status);
  }

  net::ResponseWriter& ResponseWriter;
  int StatusCode = 0;
  std::chrono::steady_clock::time_point Start;
};

// Wraps a handler with the access log: one debug line per request, written
// also when the handler ends by a fault (which then continues).
net::Handler HttpLoggingHandler(net::Handler next);

// The access line for one request (without the standard log's own prefix).
std::string AccessLogLine(const net::Request& r, int status, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds elapsed);

// "3/Oct/2025:09:05:01" in UTC.
std::string AccessLogTime(std::chrono::system_clock::time_point t);

// A duration as 850ns, 12.5µs, 1.234567ms, 2.5s, 1m30s, 1h0m0s; zero is 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Writes the status, then {"msg":...,"status":N} and a line feed. Sets no
// Content-Type of its own.
void sendErrorResponse(net::ResponseWriter& w, int status, std::string_view message);

// The error answer's body (JSON rules: <, > and & escaped), line feed included.
std::string ErrorResponseBody(int status, std::string_view message);

// The daemon's version: the User-Agent after the fixed offset of the prefix
// it contains ("" when it names no daemon).
std::string getDaemonVersion(const net::Request& r);

// The route table's handlers, one per path. An empty handler answers 200
// with an empty body.
struct Controllers {
  net::Handler multipartMeasurementsController;  // "/api/performance/multipart"
  net::Handler profileController;                // "/api/profile/create"
  net::Handler multipartProfileController;       // "/api/profile/create/multipart"
  net::Handler configController;                 // "/api/config"
  net::Handler crashController;                  // "/api/crash"
  net::Handler claimPartnerController;           // "/api/daemon-partner-claims"
};

// The route table: exact paths for any method, 404 and 301 otherwise.
std::unique_ptr<net::Router> NewRouteTable(const Controllers& c);

}  // namespace proxy

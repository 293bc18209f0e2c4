// What a request handler sees and gives back: the request read whole, and
// the response it returns as a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/handler_run.h"

namespace net {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // after '?', as sent
  std::string target;    // the request target as sent
  Headers header;
  std::string body;  // read whole before the handler runs
  // Set when the body could not be read in full (time limit): the handler
  // sees the bytes that came and this error text.
  std::optional<std::string> bodyError;
  std::string remoteAddr;      // "ip:port", IPv6 in brackets
  std::string proto;           // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  int64_t contentLength = -1;  // declared body length; -1 when not declared
  // Set by the server once nobody can receive this request's answer any
  // more: the client reset the stream, or the connection closed. Work done
  // only for the answer (fetching the configuration) may stop then; work
  // with effects of its own (forwarding a crash report received whole) goes on.
  std::shared_ptr<const std::atomic<bool>> abandoned;
  bool Abandoned() const { return abandoned && abandoned->load(std::memory_order_relaxed); }
};

// A handler's answer, returned whole: the server frames and sends it once
// the handler has returned.
struct Response {
  // 0 when the handler chose none: sent as 200. The access log tells the two
  // apart.
  int status = 0;
  Headers header;
  std::string body;

  int SentStatus() const { return status == 0 ? 200 : status; }
  // Fills in Content-Type from the body when the handler set none.
  void Finish();
};

// Runs on a handler thread (or the I/O thread, see HandlerRun) and returns the
// answer. An exception escaping it is a fault: logged by the server, and the
// request gets no answer.
using Handler = std::function<Response(const Request&)>;

// The Content-Type a body gets when its handler set none.
std::string DetectContentType(std::string_view body);

// "Not Found" for 404; "" for unknown codes.
std::string_view StatusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per second).
std::string HttpDateNow();

}  // namespace net

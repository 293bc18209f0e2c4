// What a request handler sees: the request read whole, and a buffered
// response that the server sends when the handler returns.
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

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map sent with the response; changes after WriteHeader are ignored.
  virtual Headers& Header() = 0;
  // Appends to the body (status 200 if none was written yet).
  virtual size_t Write(std::string_view bytes) = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The response every handler writes into: nothing leaves before the handler
// returns.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  size_t Write(std::string_view bytes) override;
  void WriteHeader(int status) override;

  // After the handler: the status (200 when none was written), the headers
  // as of WriteHeader (a Content-Type from the body when none was set), body.
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& FinalHeader() const { return wrote_header_ ? snapshot_ : header_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Fills in Content-Type from the body when the handler set none.
  void Finish();

 private:
  Headers header_;
  Headers snapshot_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
};

// The Content-Type a body gets when its handler set none.
std::string DetectContentType(std::string_view body);

// "Not Found" for 404; "" for unknown codes.
std::string_view StatusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now (cached per second).
std::string HttpDateNow();

}  // namespace net

// The head of a handler's answer, written once for both protocols: the
// status, the handler's header fields without those the server frames
// itself, Date when the handler set none, and Content-Length when the
// status allows a body. HTTP/1.1 writes it as lines after its status line;
// HTTP/2 as :status and a lower-cased header list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

enum class Protocol : uint8_t { kHttp1, kHttp2 };

class ResponseHead {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  ResponseHead(const Response& resp, Protocol protocol);
  // Fields point into the response and into this object.
  ResponseHead(const ResponseHead&) = delete;
  ResponseHead& operator=(const ResponseHead&) = delete;

  int Status() const { return status_; }
  // False for 1xx, 204 and 304: no body and no Content-Length.
  bool BodyAllowed() const { return body_allowed_; }
  // In the order sent; the response must outlive them.
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  int status_;
  bool body_allowed_;
  std::string date_;
  std::string content_length_;
  std::vector<Field> fields_;
};

}  // namespace net

#include "net/response_head.h"

#include "base/ascii.h"

namespace net {

namespace {

// Fields the server writes itself from the answer it sends (framing and the
// connection's fate); a handler's own would contradict them.
bool FramedByServer(std::string_view name, Protocol protocol) {
  if (base::EqualsIgnoreCase(name, "Content-Length") || base::EqualsIgnoreCase(name, "Transfer-Encoding") ||
      base::EqualsIgnoreCase(name, "Connection"))
    return true;
  // HTTP/2 forbids the other connection-specific fields as well.
  return protocol == Protocol::kHttp2 &&
         (base::EqualsIgnoreCase(name, "Keep-Alive") || base::EqualsIgnoreCase(name, "Upgrade"));
}

}  // namespace

ResponseHead::ResponseHead(const Response& resp, Protocol protocol)
    : status_(resp.SentStatus()),
      body_allowed_(!(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))) {
  const Headers& h = resp.header;
  fields_.reserve(h.All().size() + 2);
  bool hasDate = false;
  for (const auto& [k, v] : h.All()) {
    if (FramedByServer(k, protocol)) continue;
    if (base::EqualsIgnoreCase(k, "Date")) hasDate = true;
    fields_.push_back({k, v});
  }
  if (!hasDate) {
    date_ = HttpDateNow();
    fields_.push_back({"Date", date_});
  }
  if (body_allowed_) {
    content_length_ = std::to_string(resp.body.size());
    fields_.push_back({"Content-Length", content_length_});
  }
}

}  // namespace net

/*
 * Builds the parts that daemon-facing handlers share. A handler starts from JsonResponse, and on
 * an error sendErrorResponse replaces that answer's status and body while leaving its headers
 * alone. getDaemonVersion works on the request alone and keeps no state.
 */
#include "proxy/daemon_api.h"

#include "apm/json/json.h"
#include "proxy/config.h"
#include "proxy/debug_log.h"

namespace proxy {

namespace {

// The error answer's object: the message and the answer's own status.
struct ErrorResponse {
  std::string Msg;
  int64_t Status = 0;
};

constexpr auto DescribeJson(apm::json::Tag<ErrorResponse>) {
  using namespace apm::json;
  return Record(Member(&ErrorResponse::Msg, "msg"), Member(&ErrorResponse::Status, "status"));
}

}  // namespace

std::string ErrorResponseBody(int status, std::string_view message) {
  auto body = apm::json::Encode(ErrorResponse{std::string(message), status});
  // When encoding fails the body is empty, without the line feed, and the answer still carries the
  // error status.
  if (!body) {
    limitedDebugLog("failed to create erorr response: {}\n", body.error().message);
    return "";
  }
  return *body + "\n";
}

void sendErrorResponse(net::Response& response, int status, std::string_view message) {
  response.status = status;
  response.body = ErrorResponseBody(status, message);
}

net::Response JsonResponse() {
  net::Response response;
  response.header.Set("Content-Type", kJsonContentType);
  return response;
}

std::string getDaemonVersion(const net::Request& r) {
  std::string_view ua = r.header.Get("User-Agent");
  if (ua.empty()) return "";
  // The extra 1 in the cuts below skips the separator after the closing parenthesis, so a prefix
  // followed by " 1.2" gives "1.2". The size check comes first because substr throws when its
  // start lies past the end, as it would for a bare prefix.
  const std::string legacy = fmt::format("Varno Profiler Daemon ({})", kRuntimeTag);
  const std::string current = fmt::format("Quorvane Profiler Daemon ({})", kRuntimeTag);
  // The cut is at a fixed offset from the start, wherever the prefix stands.
  if (ua.find(legacy) != std::string_view::npos)
    return ua.size() > legacy.size() + 1 ? std::string(ua.substr(legacy.size() + 1)) : "";
  if (ua.find(current) != std::string_view::npos)
    return ua.size() > current.size() + 1 ? std::string(ua.substr(current.size() + 1)) : "";
  return "";
}

}  // namespace proxy

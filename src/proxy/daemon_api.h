// What every daemon-facing handler shares: the JSON content type of its
// answers, the error answer, and the daemon's version from its User-Agent.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace proxy {

// The JSON content type of the daemon-facing answers.
inline constexpr const char* kJsonContentType = "application/json; charset=UTF-8";

// Sets the status, then the body {"msg":...,"status":N} and a line feed.
// Sets no Content-Type of its own: the handler's stays.
void sendErrorResponse(net::Response& response, int status, std::string_view message);

// The error answer's body (JSON rules: <, > and & escaped), line feed included.
std::string ErrorResponseBody(int status, std::string_view message);

// An answer carrying the JSON content type and nothing else yet.
net::Response JsonResponse();

// The daemon's version: the User-Agent after the fixed offset of the prefix
// it contains ("" when it names no daemon).
std::string getDaemonVersion(const net::Request& r);

}  // namespace proxy

// The handlers that only relay a daemon's call to the backend: configuration
// fetches, crash reports and partner claims.
#pragma once

#include <initializer_list>

#include "apm/sender/sender.h"
#include "net/http.h"

namespace proxy {

class Instance;

// The JSON content type of the daemon-facing answers.
inline constexpr const char* kJsonContentType = "application/json; charset=UTF-8";

// Each listed header of the daemon's request, present even when the daemon
// sent none (then empty).
apm::sender::HeaderMap ForwardedHeaders(const net::Request& r, std::initializer_list<const char*> names);

// GET <server>/api/config through the sender's bare client; the backend's
// status and body go back unchanged.
void configController(Instance& proxy, net::ResponseWriter& w, const net::Request& r);
// Answers "{}" and forwards the body to "/api/crash".
void crashController(Instance& proxy, net::ResponseWriter& w, const net::Request& r);
// Answers "{}" and forwards the body to "/api/daemon-partner-claims".
void claimPartnerController(Instance& proxy, net::ResponseWriter& w, const net::Request& r);

}  // namespace proxy

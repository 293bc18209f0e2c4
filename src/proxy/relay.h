// The handlers that only relay a daemon's call to the backend: configuration
// fetches, crash reports and partner claims.
#pragma once

#include <initializer_list>

#include "apm/sender/sender.h"
#include "net/http.h"

namespace proxy {

class Instance;

// Each listed header of the daemon's request, present even when the daemon
// sent none (then empty).
apm::sender::HeaderMap ForwardedHeaders(const net::Request& r, std::initializer_list<const char*> names);

// GET <server>/api/config through the sender's bare client; the backend's
// status and body go back unchanged.
net::Response configController(Instance& proxy, const net::Request& r);
// Answers "{}" and forwards the body to "/api/crash".
net::Response crashController(Instance& proxy, const net::Request& r);
// Answers "{}" and forwards the body to "/api/daemon-partner-claims".
net::Response claimPartnerController(Instance& proxy, const net::Request& r);

}  // namespace proxy

// The trace endpoints: a single trace relayed as it is, and multipart trace
// uploads either rebuilt and relayed at once or split per application for
// resampling by the orchestrator.
#pragma once

#include <string_view>

#include "apm/multipart/multipart.h"
#include "net/http.h"

namespace proxy {

class Instance;
class Orchestrator;

// The profiling gate: daemons from 1.3.0 on (a development daemon only
// against a development proxy).
bool isDaemonVersionSupportedForProfiling(std::string_view version);
// The same against a given proxy version (tests).
bool isDaemonVersionSupportedForProfiling(std::string_view version, std::string_view proxyVersion);

// "/api/profile/create"
net::Response profileController(Instance& proxy, const net::Request& r);
// "/api/profile/create/multipart"
net::Response multipartProfileController(Instance& proxy, const net::Request& r);

// The resampling path: one orchestrator task per listed application with a
// part, then {"ok":true} in w (which carries the handler's header fields).
net::Response storeReceivedTraces(Orchestrator& orchestrator, net::Response w, apm::multipart::MultipartReader& reader);

}  // namespace proxy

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
void profileController(Instance& proxy, net::ResponseWriter& w, const net::Request& r);
// "/api/profile/create/multipart"
void multipartProfileController(Instance& proxy, net::ResponseWriter& w, const net::Request& r);

// The resampling path: one orchestrator task per listed application with a
// part, then {"ok":true}.
void storeReceivedTraces(Orchestrator& orchestrator, net::ResponseWriter& w, apm::multipart::MultipartReader& reader);

}  // namespace proxy

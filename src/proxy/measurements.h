// The daemons' minute upload of measurements.
#pragma once

#include "net/http.h"

namespace proxy {

class Instance;

// Daemons are told to come back this often until the backend knows them.
inline constexpr int64_t kDefaultSubmitInterval = 10;

// "/api/performance/multipart": checks the form, queues one task per
// application for the orchestrator (waiting while its queue is full) and
// answers with the server's cached configuration or the default one.
net::Response multipartMeasurementsController(Instance& proxy, const net::Request& r);

}  // namespace proxy

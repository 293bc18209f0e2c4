// The route table: the daemon-facing paths and their handlers.
#pragma once

#include <memory>

#include "net/http.h"
#include "net/router.h"

namespace proxy {

// One handler per path. An empty handler answers 200 with an empty body.
struct Controllers {
  net::Handler multipartMeasurementsController;  // "/api/performance/multipart"
  net::Handler profileController;                // "/api/profile/create"
  net::Handler multipartProfileController;       // "/api/profile/create/multipart"
  net::Handler configController;                 // "/api/config"
  net::Handler crashController;                  // "/api/crash"
  net::Handler claimPartnerController;           // "/api/daemon-partner-claims"
};

// The route table: exact paths for any method, 404 and 301 otherwise.
std::unique_ptr<net::Router> NewRouteTable(const Controllers& c);

}  // namespace proxy

/*
 * Builds the router by binding each daemon path to its controller through one local helper, which
 * substitutes a default handler for an empty one.
 */
#include "proxy/routes.h"

#include <string>
#include <utility>

namespace proxy {

std::unique_ptr<net::Router> NewRouteTable(const Controllers& c) {
  auto router = std::make_unique<net::Router>();
  // The emptiness check happens here, once, at registration: a controller left unset in
  // Controllers still gets its path, so that path does not fall through to the router's 404.
  auto route = [&](std::string path, const net::Handler& h) {
    // Every route may wait: on the backend, or on a full orchestrator queue.
    router->Handle(std::move(path), h ? h : net::Handler([](const net::Request&) { return net::Response{}; }),
                   net::HandlerRun::kWaits);
  };
  route("/api/performance/multipart", c.multipartMeasurementsController);
  route("/api/profile/create", c.profileController);
  route("/api/profile/create/multipart", c.multipartProfileController);
  route("/api/config", c.configController);
  route("/api/crash", c.crashController);
  route("/api/daemon-partner-claims", c.claimPartnerController);
  return router;
}

}  // namespace proxy

// The HTTPS server behind the access log, the operators' metrics listener
// when one is asked for, the wait for the first SIGINT or SIGTERM, and the
// graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "net/counters.h"
#include "net/limits.h"
#include "net/router.h"
#include "net/server.h"
#include "proxy/config.h"
#include "proxy/metrics_listener.h"
#include "proxy/proxy_metrics.h"
#include "proxy/routes.h"

namespace proxy {

struct ServeSettings {
  std::string address;   // conf.HttpAddress
  std::string certFile;  // conf.CertFile
  std::string keyFile;   // conf.PrivateKeyFile
  std::chrono::milliseconds readTimeout = net::kDefaultReadTimeout;
  std::chrono::milliseconds writeTimeout = net::kDefaultWriteTimeout;
  std::chrono::milliseconds idleTimeout = net::kDefaultIdleTimeout;
  // How long the graceful shutdown waits for requests under way.
  std::chrono::milliseconds shutdownLimit{10000};
  // Where requests, refusals and connections are counted; none: not counted.
  RequestMetrics* requestCounts = nullptr;
  std::shared_ptr<net::ServerCounters> serverCounters;
  // -metrics-listen: no listener while its address is empty.
  MetricsListenerOptions metrics;
  // Runs once the graceful shutdown has ended, right before the process
  // ends: flushes or counts what the proxy still holds.
  std::function<void()> finish;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards: serveHTTPS then takes them with sigwait, so no signal handler
// runs on an arbitrary thread. Call first thing in main, before any thread.
void BlockShutdownSignals();

// The product's settings: address and certificate from conf, the fixed time limits.
ServeSettings DefaultServeSettings(const Config& conf);

// The soft limit on open files before and after RaiseOpenFilesLimit.
struct OpenFilesLimit {
  uint64_t before = 0, after = 0;
};

// Raises the soft limit on open files to the hard one: every connection
// holds a descriptor, and the usual soft limit of 1,024 would refuse clients
// past about a thousand. The error text when the limit cannot be read or set.
std::expected<OpenFilesLimit, std::string> RaiseOpenFilesLimit();

// The HTTPS server's options: the settings, the route table behind the
// access log, and the standard log for the server's own lines. `router`
// must outlive the server.
net::ServerOptions HttpsServerOptions(const net::Router& router, const ServeSettings& settings);

// Serves until the first SIGINT or SIGTERM, then shuts down gracefully and
// ends the process with status 0 at once, whatever still runs. A serving failure (address in use, certificate
// or key not loadable) logs "HTTP server error: %s\n" and ends the process
// with status 1; so does a metrics address that cannot be listened on
// ("metrics listener error: %s"), before the daemons' listener starts.
[[noreturn]] void serveHTTPS(const Controllers& controllers, const ServeSettings& settings);

}  // namespace proxy

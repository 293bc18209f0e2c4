// The proxy's metrics for operators: what it counts as things happen
// (requests by route and status, the time uploads wait for the
// orchestrator), what the HTTPS server counts, and the registry that renders
// them beside the figures read from their owners when scraped (queue
// depths, application-environment pairs, cached configurations, threads).
// Labels only take the values listed here, never an API key, a server or an
// environment name, so their number stays fixed whatever daemons send.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "net/counters.h"

namespace proxy {

class Instance;

// The daemon-facing routes as requests are counted; any other path (404, a
// redirect to the canonical path) counts as "other".
inline constexpr std::array<std::string_view, 6> kCountedRoutes = {
    "/api/performance/multipart", "/api/profile/create", "/api/profile/create/multipart", "/api/config", "/api/crash",
    "/api/daemon-partner-claims"};

// Counted by the access log for every request a handler answers.
class RequestMetrics {
 public:
  RequestMetrics();
  // `status` 0: the handler faulted and the request got no answer.
  void Count(std::string_view path, int status, size_t bodyBytes);

  metrics::Family<metrics::Counter> requests;       // route, status
  metrics::Family<metrics::Counter> receivedBytes;  // route
};

// What /readyz decides from (steady clock).
struct SubmissionFacts {
  // When the backend last accepted a submission.
  std::optional<std::chrono::steady_clock::time_point> lastSuccess;
  // When the first submission was handed over to be sent: none before the
  // first minute with measurements (or the first new server's forward).
  std::optional<std::chrono::steady_clock::time_point> firstDue;
};

// How long the proxy stays ready without a submission the backend accepted.
inline constexpr std::chrono::minutes kReadyWithin{3};

// "" when ready: no submission was due yet, or the last accepted one (or,
// before any was, the first one due) is at most kReadyWithin old. Otherwise
// why not, in one line.
std::string NotReadyReason(const SubmissionFacts& facts, std::chrono::steady_clock::time_point now);

// Owned by the instance; counted into by the access log, the server and the
// orchestrator.
class ProxyMetrics {
 public:
  ProxyMetrics();
  ProxyMetrics(const ProxyMetrics&) = delete;
  ProxyMetrics& operator=(const ProxyMetrics&) = delete;

  // A submission was handed over to be sent; only the first call counts.
  void SubmissionDue(std::chrono::steady_clock::time_point at);
  std::optional<std::chrono::steady_clock::time_point> FirstSubmissionDue() const;

  RequestMetrics requests;
  const std::shared_ptr<net::ServerCounters> server = std::make_shared<net::ServerCounters>();
  // From the moment an upload's task is offered to an orchestrator queue
  // (waiting for room included) until the orchestrator takes it; by queue.
  enum Queue : size_t { kMeasurementsQueue, kTracesQueue };
  metrics::Family<metrics::Histogram> queueWait;
  // From a submission's send until its outcome (the in-request retries and
  // the retry buffer's wait included), by kind as SubmissionKind orders them.
  metrics::Family<metrics::Histogram> backendAnswer;
  // Filled by RegisterMetrics.
  metrics::Registry registry{"quorvane_proxy_"};

 private:
  std::atomic<int64_t> firstDue_{0};  // steady clock nanoseconds; 0: none yet
};

// Registers every metric of the proxy, bound to the instance's owners. The
// instance calls it once it is built.
void RegisterMetrics(Instance& proxy);

// /readyz's facts, from the instance.
SubmissionFacts Readiness(const Instance& proxy);

}  // namespace proxy

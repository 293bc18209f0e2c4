/*
 * Defines the proxy's metrics and the readiness check. Figures come from two sources: counters and
 * histograms that the proxy updates as it works, registered as objects, and callbacks that fetch a
 * value from the instance when they are called. Labelled metrics are addressed by position, so the
 * list of label values and the code that picks an index or fills the slots must keep the same
 * order. Readiness gathers two times from the instance, and NotReadyReason turns them into a
 * verdict without touching shared state.
 */
#include "proxy/proxy_metrics.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "proxy/accounting.h"
#include "proxy/config.h"
#include "proxy/instance.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;
using metrics::Registry;

// The values stand in kCountedRoutes' order with "other" last, which is the position RouteIndex
// returns for a path it does not find.
std::vector<std::string> RouteValues() {
  std::vector<std::string> v(kCountedRoutes.begin(), kCountedRoutes.end());
  v.emplace_back("other");
  return v;
}

// The statuses the routes answer, the backend's that the relays pass on,
// and the server's own; "none" is a handler that faulted (no answer).
constexpr std::array<int, 14> kCountedStatuses = {200, 204, 301, 400, 401, 403, 404, 405, 413, 429, 500, 502, 503, 504};

// Gives 16 values: the 14 statuses at 0 to 13, "other" at 14 and "none" at 15. StatusIndex
// computes the same positions on its own, so a change to the order or to the two extra values has
// to be made in both.
std::vector<std::string> StatusValues() {
  std::vector<std::string> v;
  v.reserve(kCountedStatuses.size() + 2);
  for (int s : kCountedStatuses) v.push_back(std::to_string(s));
  v.emplace_back("other");
  v.emplace_back("none");
  return v;
}

// Matches the whole path exactly; anything else falls to "other". The set of series therefore
// stays fixed whatever paths clients ask for.
size_t RouteIndex(std::string_view path) {
  for (size_t i = 0; i < kCountedRoutes.size(); ++i)
    if (path == kCountedRoutes[i]) return i;
  return kCountedRoutes.size();
}

// Status 0 stands for a request that got no answer and maps to "none", past "other". So 404 gives
// 6, an unlisted 418 gives 14 and 0 gives 15.
size_t StatusIndex(int status) {
  if (status == 0) return kCountedStatuses.size() + 1;
  for (size_t i = 0; i < kCountedStatuses.size(); ++i)
    if (status == kCountedStatuses[i]) return i;
  return kCountedStatuses.size();
}

// Waiting for the orchestrator takes microseconds while it keeps up, and up
// to seconds behind a full queue.
constexpr std::array<double, 12> kQueueWaitBounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 60};

// Threads of the process, from the kernel's status of it.
double ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 8 characters long, so "Threads:" followed by a tab and 12 leaves the tab and
    // the number, and stod skips the leading white space to give 12. A number that does not parse
    // ends the search, and 0 is returned, as when the file cannot be opened or has no such line.
    if (line.starts_with("Threads:")) {
      try {
        return std::stod(line.substr(8));
      } catch (...) {
        break;
      }
    }
  }
  return 0;
}

}  // namespace

// Both families take their routes from RouteValues, so one RouteIndex result serves for either of
// them in Count.
RequestMetrics::RequestMetrics()
    : requests({{"route", RouteValues()}, {"status", StatusValues()}}), receivedBytes({{"route", RouteValues()}}) {}

void RequestMetrics::Count(std::string_view path, int status, size_t bodyBytes) {
  const size_t route = RouteIndex(path);
  requests.At(route, StatusIndex(status)).Inc();
  // A request without a body adds nothing here, though it has been counted above.
  if (bodyBytes > 0) receivedBytes.At(route).Inc(bodyBytes);
}

// An empty string means ready; any other is the reason to show. With neither time known, nothing
// has been due yet, so a proxy that has just started is ready.
std::string NotReadyReason(const SubmissionFacts& facts, Clock::time_point now) {
  if (!facts.lastSuccess && !facts.firstDue) return "";
  // The last success takes precedence, and the first due time counts only while there has been
  // none. Suppose the first submission was due 500 s ago and one succeeded 20 s ago: the age is 20
  // s.
  const Clock::time_point since = facts.lastSuccess ? *facts.lastSuccess : *facts.firstDue;
  // An age equal to the limit is still ready, and so is a time that lies ahead of now, whose age
  // is negative.
  if (now - since <= kReadyWithin) return "";
  // The cast drops the fraction. With a limit of 180 s, say, an age of 180.4 s fails the test
  // above and is shown as 180 s.
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kReadyWithin).count();
  if (facts.lastSuccess) return fmt::format("the backend has accepted no submission for {} s (limit {} s)", ago, limit);
  return fmt::format("the backend has accepted no submission since the first was due {} s ago (limit {} s)", ago,
                     limit);
}

namespace {

// The backend answers within a second when well; a slow one takes its
// time-out, and the retry buffer holds a request for minutes.
constexpr std::array<double, 12> kBackendAnswerBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// Copies the views into strings in their given order, so that a name's position equals the index
// the callbacks write to.
std::vector<std::string> Names(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

}  // namespace

// The bounds are arrays with static storage, so the spans passed here stay valid for the life of
// the process.
ProxyMetrics::ProxyMetrics()
    : queueWait({{"queue", {"measurements", "traces"}}}, std::span<const double>(kQueueWaitBounds)),
      backendAnswer({{"kind", Names(kSubmissionKindNames)}}, std::span<const double>(kBackendAnswerBounds)) {}

// Keeps the first time it is given: the exchange succeeds only while firstDue_ is 0, so after 500
// a later 900 changes nothing. This holds too when several threads call at once, as one exchange
// wins and the others fail.
void ProxyMetrics::SubmissionDue(Clock::time_point at) {
  int64_t none = 0;
  const int64_t ns = at.time_since_epoch().count();
  // 0 is the mark for "not set", so a time that is really 0 is stored as 1, one clock tick off.
  // Relaxed order is enough because the value stands alone and no other data is published through
  // it.
  firstDue_.compare_exchange_strong(none, ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

std::optional<Clock::time_point> ProxyMetrics::FirstSubmissionDue() const {
  const int64_t ns = firstDue_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  // The stored number is a count of the clock's own ticks, so it converts back without a change of
  // unit.
  return Clock::time_point(Clock::duration(ns));
}

namespace {

// What the submission side does and holds, and the ledger.
void RegisterSubmissionMetrics(Instance& proxy) {
  Registry& r = proxy.metrics.registry;
  r.AddRead(Registry::Type::kCounter, "submissions_total",
            "Submissions to the backend by kind (\"minute\": an environment's minute, \"new_server\": the forward "
            "of a server's upload the backend does not know yet, \"traces\": a batch of resampled traces) and "
            "outcome (\"dropped\": let go before it started, its backlog full or a minute behind).",
            {{"kind", Names(kSubmissionKindNames)}, {"outcome", {"started", "succeeded", "failed", "dropped"}}},
            [&proxy](std::span<double> v) {
              // The slots run through the outcomes within each kind: kind 1 with outcome 2 lands
              // at 1 * 4 + 2 = 6. The two casts turn positions into enum values, so the label
              // lists above must follow the order of SubmissionKind and SubmissionOutcome.
              for (size_t k = 0; k < kSubmissionKinds; ++k)
                for (size_t o = 0; o < kSubmissionOutcomes; ++o)
                  v[k * kSubmissionOutcomes + o] = static_cast<double>(
                      proxy.submissions.Value(static_cast<SubmissionKind>(k), static_cast<SubmissionOutcome>(o)));
            });
  // Registers the histogram object itself rather than a callback, so what the proxy observes into
  // proxy.metrics.backendAnswer is what the registry has.
  r.Add("backend_answer_seconds",
        "Time from a submission's send until its outcome, the retries and the retry buffer's wait included, by kind.",
        proxy.metrics.backendAnswer);
  r.AddRead(Registry::Type::kGauge, "submissions_pending",
            "Submissions handed over and not yet ended: being prepared, waiting for their start time or a slot, "
            "or under way.",
            [&proxy] { return static_cast<double>(proxy.submissionStarter.Pending()); });
  // The sum of two sources, the starter's threads and the sender's; a thread started elsewhere on
  // this side would have to be added here.
  r.AddRead(Registry::Type::kGauge, "submission_threads",
            "Threads of the submission side: the starter's, the backend client's transfer thread, the retry worker "
            "and its cycles under way.",
            [&proxy] { return static_cast<double>(proxy.submissionStarter.Threads() + proxy.sender->Threads()); });
  r.AddRead(Registry::Type::kGauge, "retry_buffer_bytes", "Estimated memory of the requests in the retry buffer.",
            [&proxy] { return static_cast<double>(proxy.sender->RetryFigures().heldBytes); });
  r.AddRead(Registry::Type::kGauge, "retry_buffer_requests", "Requests in the retry buffer.",
            [&proxy] { return static_cast<double>(proxy.sender->RetryFigures().heldRequests); });
  r.AddRead(Registry::Type::kCounter, "retry_resends_total", "Requests the retry cycles sent again.",
            [&proxy] { return static_cast<double>(proxy.sender->RetryFigures().resends); });
  r.AddRead(Registry::Type::kCounter, "retry_drops_total",
            "Requests the retry buffer let go without sending them, by reason (\"full\": to make room for newer "
            "ones, \"expired\": older than their time to live, \"given_up\": out of tries).",
            {{"reason", {"full", "expired", "given_up"}}}, [&proxy](std::span<double> v) {
              // One RetryFigures call fills all three slots, so they come from the same reading.
              // The slots follow the order of the reason labels: full, expired, given_up.
              const auto f = proxy.sender->RetryFigures();
              v[0] = static_cast<double>(f.droppedForRoom);
              v[1] = static_cast<double>(f.expired);
              v[2] = static_cast<double>(f.gaveUp);
            });
  r.AddRead(Registry::Type::kGauge, "traces_held_bytes",
            "JSON bytes of the resampled traces held for the minute's submissions.",
            [&proxy] { return static_cast<double>(proxy.orchestrator.HeldTraceBytesNow()); });
  r.AddRead(Registry::Type::kCounter, "traces_dropped_total",
            "Resampled traces dropped because the traces held had reached their bound.",
            [&proxy] { return static_cast<double>(proxy.orchestrator.TracesDropped()); });
  // The ledger: accepted = submitted + lost + held.
  r.AddRead(
      Registry::Type::kCounter, "ledger_accepted_requests_total",
      "The daemons' requests (the services' request counts) in the measurements uploads the orchestrator took in.",
      [&proxy] { return static_cast<double>(proxy.ledger.Read().accepted); });
  // Each ledger metric makes its own Read, so the figures of one rendering can stem from slightly
  // different moments and need not add up to the unit while requests move between the states.
  r.AddRead(Registry::Type::kCounter, "ledger_submitted_requests_total",
            "The daemons' requests in submissions the backend accepted.",
            [&proxy] { return static_cast<double>(proxy.ledger.Read().submitted); });
  r.AddRead(Registry::Type::kCounter, "ledger_lost_requests_total",
            "The daemons' requests that will never reach the backend, by reason.", {{"reason", Names(kLossNames)}},
            [&proxy](std::span<double> v) {
              // A single Read covers all the reasons. Slot i is labelled by kLossNames[i], so the
              // names and t.lost must share one order.
              const auto t = proxy.ledger.Read();
              for (size_t i = 0; i < kLossKinds; ++i) v[i] = static_cast<double>(t.lost[i]);
            });
  r.AddRead(Registry::Type::kGauge, "ledger_held_requests",
            "The daemons' requests held: in the minute's aggregates, in submissions under way and in the retry buffer.",
            [&proxy] { return static_cast<double>(proxy.ledger.Read().held); });
}

}  // namespace

// The callbacks capture the proxy by reference and not by copy, so the instance must outlive its
// registry's use.
void RegisterMetrics(Instance& proxy) {
  ProxyMetrics& m = proxy.metrics;
  Registry& r = m.registry;
  r.AddRead(Registry::Type::kGauge, "build_info", "The proxy's version and the runtime tag it was built for; always 1.",
            {{"version", {VERSION}}, {"tag", {kRuntimeTag}}}, [](std::span<double> v) { v[0] = 1; });
  r.Add("requests_total",
        "Requests the daemon-facing routes answered, by route (\"other\": any other path) and status (\"none\": "
        "the handler faulted and the request got no answer).",
        m.requests.requests, Registry::Series::kTouched);
  r.Add("received_bytes_total", "Request body bytes handed to the routes, by route.", m.requests.receivedBytes);
  // The capture copies the pointer as it is now, so m.server has to be set before this runs and
  // must not be replaced afterwards. Run hands the same counters to the server through
  // settings.serverCounters, which is how its refusals show up here.
  r.AddRead(Registry::Type::kCounter, "refusals_total",
            "Requests and connections the HTTPS server refused before a route saw them, by reason.",
            {{"reason", {"body_too_large", "header_too_large", "busy", "malformed", "tls_handshake"}}},
            [server = m.server](std::span<double> v) {
              // The index is cast straight to net::Refusal, so the five reasons listed above must
              // match that enum in order and number.
              for (size_t i = 0; i < net::kRefusalKinds; ++i)
                v[i] = static_cast<double>(server->Refusals(static_cast<net::Refusal>(i)));
            });
  r.AddRead(Registry::Type::kGauge, "connections_open",
            "Connections of the HTTPS server past their TLS handshake, by the protocol ALPN chose.",
            {{"protocol", {"h1", "h2"}}}, [server = m.server](std::span<double> v) {
              // The two loads are independent, so a connection that opens or closes between them
              // may show in one count and not the other.
              v[0] = static_cast<double>(server->openHttp1.load(std::memory_order_relaxed));
              v[1] = static_cast<double>(server->openHttp2.load(std::memory_order_relaxed));
            });
  r.AddRead(Registry::Type::kGauge, "orchestrator_queue_tasks",
            fmt::format("Upload tasks waiting in each orchestrator queue (each holds at most {}).",
                        Orchestrator::kQueueCapacity),
            {{"queue", {"measurements", "traces"}}}, [&proxy](std::span<double> v) {
              // Both depths come from one Queued call. Slot 0 is measurements and slot 1 traces,
              // as in the labels here and in those of the queue wait histogram.
              const auto q = proxy.orchestrator.Queued();
              v[0] = static_cast<double>(q.measurements);
              v[1] = static_cast<double>(q.traces);
            });
  r.Add("orchestrator_queue_wait_seconds",
        "Time from an upload task's offer to an orchestrator queue (waiting for room included) until the "
        "orchestrator took it, by queue.",
        m.queueWait);
  r.AddRead(Registry::Type::kGauge, "application_environments",
            "Application-environment pairs the orchestrator holds and submits each minute.",
            [&proxy] { return static_cast<double>(proxy.orchestrator.PairsKnown()); });
  r.AddRead(Registry::Type::kGauge, "config_cache_servers",
            "Servers whose configuration the backend returned and the proxy holds for the daemons.",
            [&proxy] { return static_cast<double>(proxy.configs.Size()); });
  // Opens and reads the kernel's status file on each call; nothing is cached.
  r.AddRead(Registry::Type::kGauge, "threads", "Threads of the process.", [] { return ProcessThreads(); });
  RegisterSubmissionMetrics(proxy);
}

// The configuration cache's last answer serves as the last success, and the first due time is what
// SubmissionDue kept. Either may be empty. Both are steady clock times, so they may be compared
// with the steady now that Run passes to NotReadyReason, and a change of the system's date does
// not affect the verdict.
SubmissionFacts Readiness(const Instance& proxy) {
  return {proxy.configs.LastAnswer(), proxy.metrics.FirstSubmissionDue()};
}

}  // namespace proxy

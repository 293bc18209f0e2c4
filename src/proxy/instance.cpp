/*
 * Wires the proxy's parts together and takes them down again. The orchestrator reaches the rest of
 * the instance through callbacks: it prepares submissions from a minute's data and passes them to
 * the task starter, while the ledger and the submission counts record what becomes of them.
 * Shutdown follows the same direction, with the orchestrator stopped before the starter is waited
 * for, since the former feeds the latter.
 */
#include "proxy/instance.h"

#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "proxy/measurements.h"
#include "proxy/profile.h"
#include "proxy/relay.h"
#include "proxy/submission.h"

namespace proxy {

namespace {

// Runs while the instance is still being constructed. The callbacks keep a reference to it for
// later, but the queue-wait entries are looked up at once, so the metrics must already be built;
// members are initialised in the order of their declaration.
OrchestratorOptions BindOrchestrator(Instance& proxy, const InstanceOptions& o) {
  OrchestratorOptions options;
  options.tick = o.tick;
  options.submissionSpacing = o.submissionSpacing;
  options.maxHeldTraceBytes = o.maxHeldTraceBytes;
  options.start = [&proxy](OrchestratorOptions::Jobs jobs) {
    // A round without jobs does not mark a submission as due.
    if (!jobs.empty()) proxy.metrics.SubmissionDue(std::chrono::steady_clock::now());
    proxy.submissionStarter.StartPrepared(std::move(jobs));
  };
  options.measurementsWait = &proxy.metrics.queueWait.At(ProxyMetrics::kMeasurementsQueue);
  options.tracesWait = &proxy.metrics.queueWait.At(ProxyMetrics::kTracesQueue);
  options.submit = [&proxy](const std::string& environment, ServerMap servers, AggregateMap aggregates, Held held) {
    return prepareAggregations(proxy, environment, std::move(servers), std::move(aggregates), std::move(held));
  };
  options.submitNewServer = [&proxy](const std::string& apiKey, std::shared_ptr<const std::string> data,
                                     ServerRecord metadata, Held held, TaskStarter::Slot slot) {
    submitNewServerWithMeasurements(proxy, apiKey, std::move(data), std::move(metadata), std::move(slot),
                                    std::move(held));
  };
  options.ledger = &proxy.ledger;
  options.submissions = &proxy.submissions;
  return options;
}

}  // namespace

Instance::Instance(Config config, std::unique_ptr<apm::sender::Sender> backendSender, const InstanceOptions& options)
    : conf(std::move(config)),
      sender(std::move(backendSender)),
      submissionStarter(options.maxRunningSubmissions, options.maxWaitingSubmissions),
      orchestrator(BindOrchestrator(*this, options), configs, debugInfo) {
  // Comes last, when the members it may refer to have been constructed.
  RegisterMetrics(*this);
}

Instance::~Instance() {
  // What is let go from here on was lost to the shutdown. No new
  // submissions, then those already running end before what they borrow goes.
  ledger.ShuttingDown();
  orchestrator.Stop();
  // The orchestrator hands jobs to the starter, so it has to be stopped first.
  submissionStarter.Stop();
  submissionStarter.WaitIdle(std::chrono::seconds(60));
}

namespace {

uint64_t SubmissionsOf(const SubmissionCounts& counts, SubmissionOutcome outcome) {
  uint64_t n = 0;
  for (size_t k = 0; k < kSubmissionKinds; ++k) n += counts.Value(static_cast<SubmissionKind>(k), outcome);
  return n;
}

}  // namespace

std::string Instance::FinishOnExit(bool flush, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The waits below share this one deadline: time spent in one shortens the next.
  const auto deadline = start + limit;
  // A submission dropped from here on is lost to the shutdown.
  ledger.ShuttingDown();
  if (!flush) {
    orchestrator.Stop();
    const auto retry = sender->RetryFigures();
    // Read before the write-off, so that the line names the submissions pending at the time of the
    // shutdown.
    const size_t pending = submissionStarter.Pending();
    const uint64_t dropped = ledger.WriteOffHeld();
    return fmt::format(
        "shutdown without flushing: dropped {} requests held (the current minute's and those of {} submissions "
        "pending), and {} requests in the retry buffer ({} bytes)",
        dropped, pending, retry.heldRequests, retry.heldBytes);
  }
  // The counters run for the life of the process. These readings are subtracted at the end, so
  // that the line covers the flush alone.
  const Ledger::Totals before = ledger.Read();
  const uint64_t started = SubmissionsOf(submissions, SubmissionOutcome::kStarted);
  const uint64_t succeeded = SubmissionsOf(submissions, SubmissionOutcome::kSucceeded);
  const uint64_t failed = SubmissionsOf(submissions, SubmissionOutcome::kFailed);
  const uint64_t droppedBefore = SubmissionsOf(submissions, SubmissionOutcome::kDropped);
  orchestrator.StopAndFlush();
  // Every submission ends, or waits in the retry buffer for the one pass.
  while (Clock::now() < deadline && submissionStarter.Pending() > 0 &&
         submissionStarter.Pending() > static_cast<size_t>(sender->RetryFigures().heldRequests)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sender->RetryFigures().heldRequests > 0 && Clock::now() < deadline) {
    // On a thread of its own, so that a backend that does not answer cannot
    // hold the process past the limit.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread pass([s = sender.get(), done] {
      s->RetryNow();
      done->store(true);
    });
    while (!done->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done->load()) {
      pass.join();
    } else {
      // Destroying a std::thread that is neither joined nor detached would terminate the process.
      pass.detach();
    }
  }
  const auto now = Clock::now();
  // Clamped at zero, since the deadline may already have passed.
  submissionStarter.WaitIdle(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(Clock::duration::zero(), deadline - now)));
  // Written off before the second reading, so that the lost total includes these requests. They
  // are subtracted again below to be named apart: 4 lost before, 9 after and 3 held at exit print
  // as lost 2, still held and dropped 3.
  const uint64_t heldAtExit = ledger.WriteOffHeld();
  const Ledger::Totals after = ledger.Read();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return fmt::format(
      "flush on exit: {} submissions started, {} sent, {} failed, {} dropped in {} ms; requests submitted {}, lost {}, "
      "still held and dropped {}",
      SubmissionsOf(submissions, SubmissionOutcome::kStarted) - started,
      SubmissionsOf(submissions, SubmissionOutcome::kSucceeded) - succeeded,
      SubmissionsOf(submissions, SubmissionOutcome::kFailed) - failed,
      SubmissionsOf(submissions, SubmissionOutcome::kDropped) - droppedBefore, took, after.submitted - before.submitted,
      after.Lost() - before.Lost() - heldAtExit, heldAtExit);
}

Controllers Instance::controllers() {
  Controllers c;
  auto bind = [this](net::Response (*controller)(Instance&, const net::Request&)) {
    // Captures the instance pointer and the function pointer by value, so the handler does not
    // depend on the local `bind`. The instance must outlive the handlers it gives out.
    return [this, controller](const net::Request& r) { return controller(*this, r); };
  };
  c.multipartMeasurementsController = bind(multipartMeasurementsController);
  c.profileController = bind(profileController);
  c.multipartProfileController = bind(multipartProfileController);
  c.configController = bind(configController);
  c.crashController = bind(crashController);
  c.claimPartnerController = bind(claimPartnerController);
  return c;
}

}  // namespace proxy

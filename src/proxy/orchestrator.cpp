/*
 * Queues uploads from other threads, merges them on one thread into an aggregate for each
 * application and environment, and hands those aggregates over as submission jobs at each tick.
 * Producers push under a mutex and wait while a queue is full; the loop takes one task or tick at
 * a time and works on it with the mutex released. The application map has no lock of its own,
 * because it belongs to the loop's thread. Jobs own the aggregates they send, so the next minute
 * can fill while they run. The count of held trace bytes is atomic and shared with them: merging
 * raises it, a job's end lowers it.
 */
#include "proxy/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "apm/application/application.h"
#include "apm/util/log.h"
#include "apm/util/quote.h"
#include "proxy/debug_log.h"
#include "proxy/panic.h"
#include "proxy/payload_decode.h"
#include "proxy/trace_batching.h"

namespace proxy {

using Clock = std::chrono::steady_clock;
using apm::application::AnonymizeApiKey;
using apm::util::EscapeControls;

namespace {

// Goes with a minute's submission: gives its traces' bytes back to the bound
// when the submission ends, or is dropped before it starts.
class HeldTraceBytes {
 public:
  // Adds nothing to the total: the bytes were counted when the traces were merged, and this object
  // takes over the duty to subtract them.
  HeldTraceBytes(std::shared_ptr<std::atomic<uint64_t>> total, uint64_t bytes)
      : total_(std::move(total)), bytes_(bytes) {}
  // The source is left with 0 bytes, so however often the closures holding this are moved, the
  // bytes are subtracted once.
  HeldTraceBytes(HeldTraceBytes&& o) noexcept : total_(std::move(o.total_)), bytes_(std::exchange(o.bytes_, 0)) {}
  HeldTraceBytes(const HeldTraceBytes&) = delete;
  HeldTraceBytes& operator=(const HeldTraceBytes&) = delete;
  HeldTraceBytes& operator=(HeldTraceBytes&&) = delete;
  ~HeldTraceBytes() {
    if (total_ && bytes_ > 0) total_->fetch_sub(bytes_, std::memory_order_relaxed);
  }

 private:
  // Shared ownership keeps the counter alive for a submission that outlasts the orchestrator.
  std::shared_ptr<std::atomic<uint64_t>> total_;
  uint64_t bytes_;
};

// The start delays of one flush's submissions: `spacing` apart while they all
// start within `window`; past that many, spread evenly over the window, so
// that a large fleet's last submission still leaves within its minute.
class StartDelays {
 public:
  StartDelays(size_t count, std::chrono::milliseconds spacing, std::chrono::milliseconds window)
      : count_(count), spacing_(spacing.count()), window_(window.count()) {}
  // With 50 ms spacing and a 30000 ms window, 100 submissions need 5000 ms, so number 3 starts at
  // 150 ms. 1200 would need 60000 ms, so number 600 starts at 600 * 30000 / 1200 = 15000 ms and
  // the last, 1199, at 29975 ms. Multiplying before dividing keeps the fraction of a millisecond
  // from adding up over the jobs.
  std::chrono::milliseconds Of(size_t i) const {
    const auto n = static_cast<int64_t>(i);
    if (static_cast<int64_t>(count_) * spacing_ <= window_) return std::chrono::milliseconds(n * spacing_);
    return std::chrono::milliseconds(n * window_ / static_cast<int64_t>(count_));
  }

 private:
  size_t count_;
  int64_t spacing_, window_;
};

}  // namespace

Orchestrator::Orchestrator(OrchestratorOptions options, const ConfigCache& configs, const ProxyDebugInfo& debugInfo)
    : options_(std::move(options)),
      configs_(configs),
      debugInfo_(debugInfo),
      random_(std::random_device{}()),
      nextTick_(Clock::now() + options_.tick) {}

Orchestrator::~Orchestrator() { Stop(); }

// The flag is set under the mutex so that a thread between its check and its wait can't miss the
// wake-up. The joinable test lets the destructor call this again after an earlier stop, or when
// the loop was never started.
void Orchestrator::Stop() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  measurementsRoom_.notify_all();
  tracesRoom_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Orchestrator::StopAndFlush() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    // Set under the same lock as stopping_: a loop that saw stopping_ alone would leave without
    // the last flush.
    flushOnStop_ = true;
  }
  work_.notify_all();
  measurementsRoom_.notify_all();
  tracesRoom_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Orchestrator::Start() {
  {
    // The minutes count from the start of the loop.
    base::MutexLock lk(mu_);
    // Set again before the thread exists, since time spent between construction and Start would
    // otherwise shorten the first minute.
    nextTick_ = Clock::now() + options_.tick;
  }
  loop_ = std::thread([this] { RecoverPanic("orchestrator", [this] { Run(); }); });
}

void Orchestrator::SendMeasurements(std::unique_ptr<MeasurementsOrchestrationTask> task) {
  // Taken before the lock and the wait for room, so the observed wait includes the time a producer
  // was blocked by a full queue.
  const auto offered = Clock::now();
  base::UniqueLock lk(mu_);
  while (measurementsIn_.size() >= kQueueCapacity && !stopping_) measurementsRoom_.wait(lk.native());
  // Once stopping, this is reached even with the queue full, because the wait above gives up then.
  measurementsIn_.push_back({std::move(task), offered});
  // Unlocked before the notify, so the woken loop doesn't run straight into a held mutex.
  lk.Unlock();
  work_.notify_one();
}

void Orchestrator::SendTraces(std::unique_ptr<TracesOrchestrationTask> task) {
  const auto offered = Clock::now();
  base::UniqueLock lk(mu_);
  while (tracesIn_.size() >= kQueueCapacity && !stopping_) tracesRoom_.wait(lk.native());
  tracesIn_.push_back({std::move(task), offered});
  lk.Unlock();
  work_.notify_one();
}

// Hands out one piece of work: fills `m` or `t` for a task, neither for a tick, and returns false
// when the loop should end. After a plain stop that is at once, whatever is queued; when stopping
// to flush, only once both queues are empty.
bool Orchestrator::WaitForWork(Ready& what, std::unique_ptr<MeasurementsOrchestrationTask>& m,
                               std::unique_ptr<TracesOrchestrationTask>& t) {
  base::UniqueLock lk(mu_);
  // Stopping to flush, the tasks queued are merged first (and no tick counts).
  while (!stopping_ || (flushOnStop_ && (!tracesIn_.empty() || !measurementsIn_.empty()))) {
    const auto now = Clock::now();
    Ready ready[3];
    size_t n = 0;
    if (!tracesIn_.empty()) ready[n++] = Ready::kTraces;
    if (!measurementsIn_.empty()) ready[n++] = Ready::kMeasurements;
    if (now >= nextTick_ && !stopping_) ready[n++] = Ready::kTick;
    if (n == 0) {
      // Sleeps no longer than the next tick. Whatever the reason for waking, the state is examined
      // afresh, so a spurious wake-up does no harm.
      work_.wait_until(lk.native(), nextTick_);
      continue;
    }
    // A random pick among what is ready keeps a queue that is never empty from starving the other
    // one or the tick. With measurements and a tick ready, n is 2 and each has an even chance.
    what = ready[n == 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_)];
    auto waited = [now](const auto& queued, metrics::Histogram* into) {
      if (into) into->Observe(std::chrono::duration<double>(now - queued.offered).count());
    };
    switch (what) {
      case Ready::kTraces:
        waited(tracesIn_.front(), options_.tracesWait);
        t = std::move(tracesIn_.front().task);
        tracesIn_.pop_front();
        lk.Unlock();
        tracesRoom_.notify_one();
        return true;
      case Ready::kMeasurements:
        waited(measurementsIn_.front(), options_.measurementsWait);
        m = std::move(measurementsIn_.front().task);
        measurementsIn_.pop_front();
        lk.Unlock();
        measurementsRoom_.notify_one();
        return true;
      // With a 60 s tick due at 60 s and the loop free again only at 190 s, the deadline steps
      // through 120 and 180 to 240 s, and one flush covers the gap. The tick must be positive, or
      // the stepping would not end.
      case Ready::kTick:
        // One tick waits while the loop is busy; the ones it missed are lost
        // and the next keeps the minute's phase.
        do nextTick_ += options_.tick;
        while (nextTick_ <= now);
        return true;
    }
  }
  return false;
}

void Orchestrator::Run() {
  while (true) {
    Ready what{};
    std::unique_ptr<MeasurementsOrchestrationTask> m;
    std::unique_ptr<TracesOrchestrationTask> t;
    if (!WaitForWork(what, m, t)) {
      bool flush = false;
      {
        base::MutexLock lk(mu_);
        flush = flushOnStop_;
      }
      // Zero spacing gives each job a delay of 0, so shutdown doesn't wait out the submission
      // window.
      if (flush) Flush(std::chrono::milliseconds(0));
      return;
    }
    switch (what) {
      case Ready::kTraces:
        ProcessTracesOrchestrationTask(*t);
        break;
      case Ready::kMeasurements:
        ProcessMeasurementsOrchestrationTask(*m);
        break;
      case Ready::kTick:
        Flush();
        break;
    }
  }
}

Application& Orchestrator::getOrCreateApplication(const OrchestrationTask& task) {
  // Creates an empty application for a new key. References into an unordered_map survive later
  // insertions, so callers may keep the result while others are added.
  return Applications[task.GetApiKey()];
}

Environment& Orchestrator::getOrCreateEnvironment(const OrchestrationTask& task, Application& application) {
  auto [it, made] = application.Environments.try_emplace(task.GetEnvironment());
  // Counted in an atomic so that PairsKnown can answer from another thread without touching the
  // maps.
  if (made) pairs_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

Orchestrator::QueueDepths Orchestrator::Queued() const {
  // Both sizes are read under one lock, so they belong to the same moment.
  base::MutexLock lk(mu_);
  return {measurementsIn_.size(), tracesIn_.size()};
}

// Takes one of two paths: an unknown server's upload becomes a job of its own and leaves the
// aggregate untouched; other uploads are decoded and merged. The environment is created on either
// path, so Flush submits it from then on.
void Orchestrator::ProcessMeasurementsOrchestrationTask(MeasurementsOrchestrationTask& task) {
  Application& app = getOrCreateApplication(task);
  Environment& env = getOrCreateEnvironment(task, app);
  const apm::records::AggregatedMeasurementsMap& md = *task.Metadata;
  // A failed forward counts as known whatever the cache says; otherwise a server still missing
  // there would be forwarded again instead of merged.
  const bool known = task.forwardFailed || configs_.Known(md.Server);
  if (!known) {
    apm::util::StdLog().Printf("incoming-measurements-new-server application={} server={} env={} requests={}",
                               AnonymizeApiKey(task.ApiKey), EscapeControls(md.Server), EscapeControls(md.Environment),
                               md.Requests);
    // Forwarded as the daemon wrote it; decoded here only to be counted, so
    // that a forward dropped or failed is a loss the ledger shows.
    Held held;
    if (options_.ledger) {
      auto counted = decodePayload(task.ApiKey, *task.data, env.Measurements.get());
      // A payload that can't be decoded is accepted as 0 requests and still forwarded.
      held = Held::Accept(options_.ledger, counted ? RequestCount(**counted) : 0);
    }
    OrchestratorOptions::Jobs jobs;
    // Two stages: the outer closure prepares and returns the job, which runs when the starter
    // gives it a slot. The key and the data are moved out of the task here, so the logging and
    // counting that read them must come first.
    jobs.emplace_back(std::chrono::milliseconds(0),
                      [submit = options_.submitNewServer, key = std::move(task.ApiKey), data = std::move(task.data),
                       record = task.Metadata, held = std::move(held),
                       pending = PendingSubmission(options_.submissions, SubmissionKind::kNewServer)]() mutable -> Job {
                        return [submit = std::move(submit), key = std::move(key), data = std::move(data),
                                record = std::move(record), held = std::move(held),
                                pending = std::move(pending)](TaskStarter::Slot slot) mutable {
                          pending.Started();
                          submit(key, std::move(data), std::move(record), std::move(held), std::move(slot));
                        };
                      });
    options_.start(std::move(jobs));
    return;
  }
  if (task.forwardFailed) {
    apm::util::StdLog().Printf(
        "new-server-measurements-kept application={} server={} env={} requests={}: the forward failed, so they join "
        "the minute's submission",
        AnonymizeApiKey(task.ApiKey), EscapeControls(md.Server), EscapeControls(md.Environment), md.Requests);
  } else {
    apm::util::StdLog().Printf("incoming-measurements application={} server={} env={} requests={}\n",
                               AnonymizeApiKey(task.ApiKey), EscapeControls(md.Server), EscapeControls(md.Environment),
                               md.Requests);
  }
  auto decoded = decodePayload(task.ApiKey, *task.data, env.Measurements.get());
  if (decoded) {
    if (task.forwardFailed) {
      // These requests were accepted when the upload first came in; accepting them again would
      // count them twice in the ledger.
      env.held.Absorb(std::move(task.held));
    } else {
      env.held.Absorb(Held::Accept(options_.ledger, RequestCount(**decoded)));
    }
    if (!env.Measurements) env.Measurements = FreshAggregate();
    env.Measurements->Merge(**decoded);
  } else {
    // Books a failed forward's requests as lost. An ordinary upload has none accepted yet, since
    // their number comes from the decoded payload.
    task.held.Lost(Loss::kFailed);
    // The upload has been answered already; an operator sees it only here.
    debugLog("failed to decode measurements application={} server={} env={}: {}\n", AnonymizeApiKey(task.ApiKey),
             EscapeControls(md.Server), EscapeControls(md.Environment), decoded.error());
  }
  // Also reached after a failed decode, so the server is still listed in the minute's submission.
  env.Servers.insert_or_assign(md.Server, task.Metadata);
}

void Orchestrator::ProcessTracesOrchestrationTask(TracesOrchestrationTask& task) {
  Application& app = getOrCreateApplication(task);
  Environment& env = getOrCreateEnvironment(task, app);
  const apm::records::TraceMetadata& md = *task.Metadata;
  apm::util::StdLog().Printf("incoming-traces application={} server={} env={}", AnonymizeApiKey(task.ApiKey),
                             EscapeControls(md.Server), EscapeControls(md.Environment));
  auto bytes = decodeDaemonPayloadPart(*task.data);
  if (!bytes) {
    debugLog("Failed to decode traces from daemon payload: {}\n", bytes.error());
    return;
  }
  auto traces = apm::json::Decode<apm::records::TraceList>(*bytes);
  if (!traces) {
    debugLog("Couldn't process and merge profiles: {}\n", traces.error().message);
    return;
  }
  // A JSON null gives no list; returning here avoids creating an aggregate for nothing.
  if (!*traces) return;
  // Traces live in the same aggregate as measurements, so an environment that uploaded only traces
  // needs one too.
  if (!env.Measurements) env.Measurements = FreshAggregate();
  auto& list = env.Measurements->traces;
  for (const auto& trace : **traces) {
    if (!trace) continue;
    // Tested before the trace is added, so the total can pass the bound by the last trace taken.
    // Only this thread adds and submissions only subtract, so the separate load and add can't let
    // in more than that.
    if (heldTraceBytes_->load(std::memory_order_relaxed) >= options_.maxHeldTraceBytes) {
      ++droppedTraces_;
      tracesDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (holdTrace(task.ApiKey, *trace, list)) {
      // The environment's count and the total must grow by the same amount, because the submission
      // later subtracts the former from the latter.
      env.heldTraceBytes += list.back().json.size();
      heldTraceBytes_->fetch_add(list.back().json.size(), std::memory_order_relaxed);
    }
  }
}

// Empties each environment into a job but keeps the entry, so one without uploads this minute is
// submitted too. The last step resets the minute's drop count.
void Orchestrator::Flush(std::chrono::milliseconds spacing) {
  int64_t environments = 0, servers = 0;
  // Daemons' figures: summed with wrap-around rather than overflow.
  uint64_t requests = 0;
  // Handed to the starter in one call: one lock and one wake-up for the minute.
  OrchestratorOptions::Jobs jobs;
  size_t count = 0;
  // The number of jobs must be known before the first delay is computed, since it decides whether
  // they have to share the window.
  for (const auto& [apiKey, app] : Applications) count += app.Environments.size();
  jobs.reserve(count);
  const StartDelays delays(count, spacing, std::min(options_.submissionWindow, options_.tick / 2));
  for (auto& [apiKey, app] : Applications) {
    for (auto& [name, env] : app.Environments) {
      ServerMap detached = std::move(env.Servers);
      // A moved-from map is valid but not guaranteed empty, and a leftover server would be
      // reported again next minute.
      env.Servers.clear();
      for (const auto& [server, record] : detached) {
        ++servers;
        requests += static_cast<uint64_t>(record->Requests);
      }
      AggregateMap aggregates;
      // The move leaves Measurements null, which makes the next upload start a fresh aggregate.
      aggregates.emplace(apiKey, std::move(env.Measurements));
      // The environment's count restarts at 0 while the shared total stays up until the job gives
      // the bytes back.
      HeldTraceBytes traces(heldTraceBytes_, std::exchange(env.heldTraceBytes, 0));
      // jobs.size() is this job's index, so the first gets delay 0. The environment's name is
      // copied and its contents moved in, so the job needs nothing from the map when it runs.
      jobs.emplace_back(delays.Of(jobs.size()),
                        [submit = options_.submit, environment = name, s = std::move(detached),
                         a = std::move(aggregates), traces = std::move(traces), held = std::move(env.held),
                         pending = PendingSubmission(options_.submissions, SubmissionKind::kMinute)]() mutable -> Job {
                          // The held traces count until the job that sends them ends.
                          return [send = submit(environment, std::move(s), std::move(a), std::move(held)),
                                  traces = std::move(traces),
                                  pending = std::move(pending)](TaskStarter::Slot slot) mutable {
                            pending.Started();
                            send(std::move(slot));
                          };
                        });
      ++environments;
    }
  }
  options_.start(std::move(jobs));
  apm::util::StdLog().Printf(
      "submit-aggregations applications={} environments={} servers={} requests={} measurements-startup={} "
      "traces-startup={}",
      Applications.size(), environments, servers, static_cast<int64_t>(requests), debugInfo_.MonitoringPayloads.load(),
      debugInfo_.TracingPayloads.load());
  if (droppedTraces_ > 0) {
    apm::util::StdLog().Printf(
        "dropped {} traces of the minute: the traces held, this minute's and those of submissions still under way, "
        "reached {} bytes (at most {})",
        droppedTraces_, heldTraceBytes_->load(std::memory_order_relaxed), options_.maxHeldTraceBytes);
  }
  // Restarts the figure for the log line; tracesDropped_ keeps the total since the start.
  droppedTraces_ = 0;
}

}  // namespace proxy

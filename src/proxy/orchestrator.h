// The one thread that owns every application's aggregates: it takes the
// upload tasks from two bounded queues, decodes and merges them, and once a
// minute hands each environment's aggregate to a submission of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "apm/model/model.h"
#include "apm/records/server_metadata.h"
#include "apm/records/traces.h"
#include "base/mutex.h"
#include "metrics/metrics.h"
#include "proxy/accounting.h"
#include "proxy/aggregates.h"
#include "proxy/config.h"
#include "proxy/config_cache.h"
#include "proxy/metadata.h"
#include "proxy/task_starter.h"

namespace proxy {

class OrchestrationTask {
 public:
  virtual ~OrchestrationTask() = default;
  virtual const std::string& GetApiKey() const = 0;
  virtual const std::string& GetEnvironment() const = 0;
};

// One application's field of a measurements upload.
class MeasurementsOrchestrationTask final : public OrchestrationTask {
 public:
  const std::string& GetApiKey() const override { return ApiKey; }
  const std::string& GetEnvironment() const override { return Metadata->Environment; }

  std::string ApiKey;
  // The field as uploaded (Base64 of gzip of JSON); never changed, and shared
  // by the tasks of a key the upload lists more than once.
  std::shared_ptr<const std::string> data;
  // Shared by every task of the upload; nobody changes it once queued.
  ServerRecord Metadata;
  // Handed back by a new server's forward that failed: merged into the
  // minute's aggregate as if the backend knew the server, so the minute's
  // submission carries it instead of losing it.
  bool forwardFailed = false;
  // A failed forward's requests, accepted when the upload was first taken in.
  Held held;
};

// One application's part of a trace upload taken in for resampling.
class TracesOrchestrationTask final : public OrchestrationTask {
 public:
  const std::string& GetApiKey() const override { return ApiKey; }
  const std::string& GetEnvironment() const override { return Metadata->Environment; }

  std::string ApiKey;
  // Base64 of gzip of a JSON list of traces; shared as the measurements field is.
  std::shared_ptr<const std::string> data;
  std::shared_ptr<const apm::records::TraceMetadata> Metadata;
};

struct Environment {
  // The minute's aggregate; null until the first upload of the minute merges
  // into it, and a null one is submitted as a fresh, empty aggregate.
  std::unique_ptr<apm::model::AggregatedMeasurements> Measurements;
  ServerMap Servers;            // latest upload's record of each server in the minute
  uint64_t heldTraceBytes = 0;  // the minute's traces in Measurements, JSON bytes
  Held held;                    // the daemons' requests in Measurements
};

struct Application {
  std::unordered_map<std::string, Environment> Environments;
};

// The traces held (resampling), in JSON bytes over every environment: those
// of the current minute and those of submissions still under way, which a
// slow backend can keep for many minutes. A minute of 10,000 traces of 8 KB
// holds 80 MB; a few uploads whose parts inflate to huge lists, or a long
// outage, must not exhaust the memory.
inline constexpr uint64_t kDefaultMaxHeldTraceBytes = uint64_t{256} << 20;

struct OrchestratorOptions {
  std::chrono::milliseconds tick{60000};
  // Past it, further traces are dropped and counted until submissions end.
  uint64_t maxHeldTraceBytes = kDefaultMaxHeldTraceBytes;
  // The minute's submissions start this far apart, unless that would take
  // them past the window: then they share the window evenly. The window is
  // at most half the tick, so that each minute's submissions have started
  // well before the next flush.
  std::chrono::milliseconds submissionSpacing{50};
  std::chrono::milliseconds submissionWindow{30000};
  // Where the minute's submissions and the new-server forwards go, and what
  // starts them (each prepared at once, then started after its delay; handed
  // over in one call). All three are required: the composition root binds
  // them to the submissions. `submit` prepares an environment's minute
  // (encodes and compresses it) and returns the job that sends it.
  using Jobs = std::vector<std::pair<std::chrono::milliseconds, TaskStarter::Prepare>>;
  std::function<void(Jobs jobs)> start;
  std::function<Job(const std::string& environment, ServerMap servers, AggregateMap aggregates, Held held)> submit;
  std::function<void(const std::string& apiKey, std::shared_ptr<const std::string> data, ServerRecord metadata,
                     Held held, TaskStarter::Slot slot)>
      submitNewServer;
  // Where the daemons' requests taken in, and the submissions dropped before
  // they started, are counted; none: not counted.
  Ledger* ledger = nullptr;
  SubmissionCounts* submissions = nullptr;
  // Where the time each task waited in its queue is observed, in seconds; none: not observed.
  metrics::Histogram* measurementsWait = nullptr;
  metrics::Histogram* tracesWait = nullptr;
};

class Orchestrator {
 public:
  static constexpr size_t kQueueCapacity = 100;

  // Servers the configuration cache knows are merged; the others' uploads are
  // forwarded at once. The debug counters are read for the minute's summary line.
  Orchestrator(OrchestratorOptions options, const ConfigCache& configs, const ProxyDebugInfo& debugInfo);
  // Stops and joins the loop; queued tasks are dropped.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts Run on a thread of its own.
  void Start();
  // Ends the loop and joins it; producers waiting for room return at once.
  void Stop();
  // Ends the loop once the tasks queued now are merged, hands every
  // environment's minute over to be submitted at once, and joins it. Tasks
  // queued afterwards are dropped. Once only, instead of Stop.
  void StopAndFlush();

  // Queue a task; wait while its queue holds kQueueCapacity tasks.
  void SendMeasurements(std::unique_ptr<MeasurementsOrchestrationTask> task);
  void SendTraces(std::unique_ptr<TracesOrchestrationTask> task);

  // The loop: tasks and ticks, one at a time, until stopped.
  void Run();

  // Orchestrator thread only.
  void ProcessMeasurementsOrchestrationTask(MeasurementsOrchestrationTask& task);
  void ProcessTracesOrchestrationTask(TracesOrchestrationTask& task);
  // Hands every environment's minute over, their start times `spacing` apart
  // (or sharing the submission window when that is too long).
  void Flush(std::chrono::milliseconds spacing);
  void Flush() { Flush(options_.submissionSpacing); }
  Application& getOrCreateApplication(const OrchestrationTask& task);
  Environment& getOrCreateEnvironment(const OrchestrationTask& task, Application& application);

  // Orchestrator thread only (or with the loop stopped).
  std::unordered_map<std::string, Application> Applications;

  // Any thread: the tasks in each queue, and the application-environment
  // pairs held (they are never let go).
  struct QueueDepths {
    size_t measurements = 0, traces = 0;
  };
  QueueDepths Queued() const;
  size_t PairsKnown() const { return pairs_.load(std::memory_order_relaxed); }
  // Any thread: JSON bytes of the traces held (resampling), and the traces
  // dropped past the bound since start.
  uint64_t HeldTraceBytesNow() const { return heldTraceBytes_->load(std::memory_order_relaxed); }
  uint64_t TracesDropped() const { return tracesDropped_.load(std::memory_order_relaxed); }

 private:
  enum class Ready { kTraces, kMeasurements, kTick };
  bool WaitForWork(Ready& what, std::unique_ptr<MeasurementsOrchestrationTask>& m,
                   std::unique_ptr<TracesOrchestrationTask>& t);

  OrchestratorOptions options_;
  const ConfigCache& configs_;
  const ProxyDebugInfo& debugInfo_;
  std::mt19937_64 random_;  // orchestrator thread only
  // Bytes of the traces held, shared with the submissions that give theirs
  // back when they end; and the traces dropped this minute past the bound
  // (orchestrator thread only).
  std::shared_ptr<std::atomic<uint64_t>> heldTraceBytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t droppedTraces_ = 0;

  std::atomic<size_t> pairs_{0};
  std::atomic<uint64_t> tracesDropped_{0};

  // A queued task and when it was offered.
  template <class T>
  struct Waiting {
    std::unique_ptr<T> task;
    std::chrono::steady_clock::time_point offered;
  };
  mutable base::Mutex mu_;
  std::condition_variable work_;              // a task was queued, or stopping
  std::condition_variable measurementsRoom_;  // measurementsIn_ lost a task
  std::condition_variable tracesRoom_;        // tracesIn_ lost a task
  std::deque<Waiting<MeasurementsOrchestrationTask>> measurementsIn_ GUARDED_BY(mu_);
  std::deque<Waiting<TracesOrchestrationTask>> tracesIn_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point nextTick_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool flushOnStop_ GUARDED_BY(mu_) = false;
  std::thread loop_;
};

}  // namespace proxy

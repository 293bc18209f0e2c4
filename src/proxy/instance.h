// The composition root: one object owns everything the running proxy holds,
// and hands references to those that use it. Run() builds the process's one
// instance; tests build their own, with a sender of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apm/sender/sender.h"
#include "proxy/accounting.h"
#include "proxy/config.h"
#include "proxy/config_cache.h"
#include "proxy/orchestrator.h"
#include "proxy/proxy_metrics.h"
#include "proxy/routes.h"
#include "proxy/task_starter.h"

namespace proxy {

// What differs between the product and its tests: the product uses the defaults.
struct InstanceOptions {
  std::chrono::milliseconds tick{60000};  // the orchestrator's minute
  std::chrono::milliseconds submissionSpacing{50};
  uint64_t maxHeldTraceBytes = kDefaultMaxHeldTraceBytes;
  size_t maxRunningSubmissions = TaskStarter::kDefaultMaxRunning;
  size_t maxWaitingSubmissions = TaskStarter::kDefaultMaxBacklog;
};

// How long -flush-on-exit may take after the graceful shutdown.
inline constexpr std::chrono::seconds kFlushOnExitLimit{10};

class Instance {
 public:
  // `conf` is final: nothing changes it once the instance exists.
  Instance(Config conf, std::unique_ptr<apm::sender::Sender> sender, const InstanceOptions& options = {});
  // Stops the orchestrator, then waits (bounded) for submissions under way,
  // which borrow the instance. The product never gets here: it ends with
  // _Exit once the server has stopped.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The route table's handlers, bound to this instance.
  Controllers controllers();

  // The end of the process, once the server has stopped: with `flush`, the
  // orchestrator merges what is queued and submits every environment's
  // minute at once, submissions end or wait in the retry buffer, which gets
  // one pass, all within `limit`. Without, nothing more is sent. Either way
  // what is still held is written off as lost to the shutdown, and the
  // returned line says what was flushed and what was dropped. The retry pass
  // may still run when `limit` has passed: call this only right before the
  // process ends, or with a backend that answers.
  std::string FinishOnExit(bool flush, std::chrono::milliseconds limit);

  const Config conf;
  ProxyDebugInfo debugInfo;  // the facts are set during start-up, before serving
  std::string platformOs;    // set during start-up, before serving
  // The only way to the backend.
  const std::unique_ptr<apm::sender::Sender> sender;
  ConfigCache configs;
  // Set once a submission that carried the certificate has been accepted by
  // the backend: a submission that fails must not keep the certificate from it.
  std::atomic<bool> sentCert{false};
  // Subtracted from every configured trace batch size; only ever grows.
  std::atomic<int64_t> traceBatchSizeAdjustment{0};
  // The operators' metrics and the ledger; declared before the orchestrator
  // and the starter, whose jobs count into them to the end.
  ProxyMetrics metrics;
  Ledger ledger;
  SubmissionCounts submissions;
  // Starts the submissions; declared before the orchestrator, which hands it jobs.
  TaskStarter submissionStarter;
  Orchestrator orchestrator;
};

}  // namespace proxy

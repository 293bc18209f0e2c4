// What the proxy owes the backend, counted as it goes.
//
// The ledger follows the daemons' "requests" (the services' request counts
// of each measurements upload the orchestrator took in) until each is
// submitted to the backend or lost, with the reason of the loss. Every
// request taken in is held by exactly one `Held` at a time (an
// environment's minute, a submission, a failed forward on its way back), so
// at any moment accepted = submitted + lost + held. A `Held` let go without
// being settled counts as lost: a submission the starter dropped, or
// anything still held when the process shuts down.
//
// The submission counts say what became of each submission, by kind.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "apm/model/aggregates.h"

namespace proxy {

enum class Loss : size_t {
  kFailed,              // the backend refused it, or it could not be sent after the retries allowed
  kBufferFull,          // dropped from the retry buffer to make room for newer requests
  kExpired,             // discarded from the retry buffer: older than its time to live
  kSubmissionSideFull,  // dropped before it was sent: the submissions' backlog was full or a minute behind
  kShutdown,            // still held when the process shut down
};
inline constexpr size_t kLossKinds = 5;
// Metric label values, in the order of Loss.
inline constexpr std::array<std::string_view, kLossKinds> kLossNames = {"failed", "buffer_full", "expired",
                                                                        "submission_side_full", "shutdown"};

class Ledger {
 public:
  struct Totals {
    uint64_t accepted = 0, submitted = 0, held = 0;
    std::array<uint64_t, kLossKinds> lost{};
    uint64_t Lost() const;
  };
  // Each figure is read on its own: while requests move, a reading may
  // place some of them twice or not at all for an instant.
  Totals Read() const;

  // From now on, what is let go unsettled was lost to the shutdown.
  void ShuttingDown() { shuttingDown_.store(true, std::memory_order_relaxed); }
  // Everything still held counts as lost to the shutdown, and nothing is
  // settled any more: the process ends without letting it go. Returns how
  // many requests that was.
  uint64_t WriteOffHeld();

 private:
  friend class Held;
  void Settle(uint64_t requests, std::atomic<uint64_t>& into);

  std::atomic<uint64_t> accepted_{0}, submitted_{0}, held_{0};
  std::array<std::atomic<uint64_t>, kLossKinds> lost_{};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> writtenOff_{false};
};

// A share of the ledger's held requests. Move-only; settled at most once.
class Held {
 public:
  Held() = default;
  // Takes `requests` in: counted accepted and held. A null ledger holds nothing.
  static Held Accept(Ledger* ledger, uint64_t requests);
  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Unsettled: lost (to the shutdown once the ledger is shutting down, else
  // to a full submission side).
  ~Held();

  // Takes over what `other` holds (of the same ledger, or of none).
  void Absorb(Held&& other);
  void Submitted();
  void Lost(Loss why);
  uint64_t Requests() const { return requests_; }

 private:
  void LetGo();

  Ledger* ledger_ = nullptr;
  uint64_t requests_ = 0;
};

// The daemons' requests an aggregate holds: its services' request counts
// (negative counts count as none).
uint64_t RequestCount(const apm::model::AggregatedMeasurements& aggregate);

enum class SubmissionKind : size_t { kMinute, kNewServer, kTraces };
inline constexpr size_t kSubmissionKinds = 3;
inline constexpr std::array<std::string_view, kSubmissionKinds> kSubmissionKindNames = {"minute", "new_server",
                                                                                        "traces"};
enum class SubmissionOutcome : size_t { kStarted, kSucceeded, kFailed, kDropped };
inline constexpr size_t kSubmissionOutcomes = 4;

class SubmissionCounts {
 public:
  void Count(SubmissionKind kind, SubmissionOutcome outcome, uint64_t n = 1) {
    At(kind, outcome).fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value(SubmissionKind kind, SubmissionOutcome outcome) const {
    return counts_[Index(kind, outcome)].load(std::memory_order_relaxed);
  }

 private:
  static size_t Index(SubmissionKind k, SubmissionOutcome o) {
    return static_cast<size_t>(k) * kSubmissionOutcomes + static_cast<size_t>(o);
  }
  std::atomic<uint64_t>& At(SubmissionKind k, SubmissionOutcome o) { return counts_[Index(k, o)]; }

  std::array<std::atomic<uint64_t>, kSubmissionKinds * kSubmissionOutcomes> counts_{};
};

// A submission handed over to be started: counted dropped when let go
// before it starts (the submission counts its start itself). Move-only;
// null counts count nothing.
class PendingSubmission {
 public:
  PendingSubmission(SubmissionCounts* counts, SubmissionKind kind) : counts_(counts), kind_(kind) {}
  PendingSubmission(PendingSubmission&& o) noexcept : counts_(std::exchange(o.counts_, nullptr)), kind_(o.kind_) {}
  PendingSubmission& operator=(PendingSubmission&&) = delete;
  PendingSubmission(const PendingSubmission&) = delete;
  PendingSubmission& operator=(const PendingSubmission&) = delete;
  ~PendingSubmission() {
    if (counts_) counts_->Count(kind_, SubmissionOutcome::kDropped);
  }
  void Started() { counts_ = nullptr; }

 private:
  SubmissionCounts* counts_;
  SubmissionKind kind_;
};

}  // namespace proxy

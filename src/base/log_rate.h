// A bound on the log lines of each kind, for the lines a client or a failing
// backend can repeat at will: a client resetting streams or failing TLS
// handshakes in a loop must not fill the disk or bury the lines that matter.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace base {

// A token bucket per kind of line, and a count of the lines it held back,
// told in one line at most once per summary interval per kind.
//
// A kind is a string literal (a format string, or a fixed name or head of a
// line): its address is the key, so the set of kinds is the set of call sites
// and never grows with what clients send. Lock-free: a line under the limit
// costs a few atomic loads and one compare-and-swap.
class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Figures {
    // 50 lines a second is above the steady rate of a large fleet's normal
    // traffic (one upload a minute from each of 3,000 daemons), and bounds a
    // kind to about 8 KB/s of log at worst. A burst of 200 lets a whole
    // incident's first lines through (a backend outage seen by every daemon
    // at once) before the rate applies.
    uint32_t perSecond = 50;
    uint32_t burst = 200;
    // Held-back lines are told at most this often per kind.
    std::chrono::nanoseconds summaryInterval = std::chrono::minutes(1);
  };

  // More kinds than slots share the last slot (never the case with today's
  // call sites, which number a few dozen).
  static constexpr size_t kSlots = 128;

  LogRateLimiter() : LogRateLimiter(Figures{}) {}
  explicit LogRateLimiter(Figures f)
      : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)).count() / (f.perSecond == 0 ? 1 : f.perSecond)),
        tolerance_(interval_ * (f.burst == 0 ? 0 : f.burst - 1)),
        summaryInterval_(f.summaryInterval.count()) {}
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether a line of `kind` may be written at `now`; when not, it is counted.
  bool Admit(std::string_view kind, Clock::time_point now) {
    Slot& s = slotOf(kind);
    const int64_t t = Ticks(now);
    int64_t tat = s.tat.load(std::memory_order_relaxed);
    for (;;) {
      // Generic cell rate algorithm: `tat` is when the bucket is full again;
      // a line fits while that is at most burst-1 intervals away.
      const int64_t base = tat > t ? tat : t;
      if (base - t > tolerance_) break;
      if (s.tat.compare_exchange_weak(tat, base + interval_, std::memory_order_relaxed)) return true;
    }
    s.suppressed.fetch_add(1, std::memory_order_relaxed);
    int64_t none = 0;
    const int64_t due = t + summaryInterval_;
    // The first line held back since the last summary starts its interval.
    if (s.summaryDue.compare_exchange_strong(none, due, std::memory_order_acq_rel)) lowerEarliestDue(due);
    return false;
  }

  // Calls tell(kind, n) for every kind whose held-back lines are due to be
  // told at `now` (n > 0). Costs one atomic load when none is due.
  void Summaries(Clock::time_point now, const std::function<void(std::string_view, uint64_t)>& tell) {
    const int64_t t = Ticks(now);
    if (t < earliestDue_.load(std::memory_order_acquire)) return;
    // Reset first: a kind that starts holding back lines meanwhile lowers it again.
    earliestDue_.store(kNever, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      if (s.key.load(std::memory_order_acquire) == nullptr) continue;
      int64_t due = s.summaryDue.load(std::memory_order_acquire);
      if (due == 0) continue;
      if (t < due) {
        lowerEarliestDue(due);
        continue;
      }
      if (!s.summaryDue.compare_exchange_strong(due, 0, std::memory_order_acq_rel)) continue;
      const uint64_t n = s.suppressed.exchange(0, std::memory_order_acq_rel);
      if (n > 0)
        tell(std::string_view(s.key.load(std::memory_order_acquire), s.size.load(std::memory_order_acquire)), n);
    }
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  struct Slot {
    std::atomic<const char*> key{nullptr};
    std::atomic<size_t> size{0};
    std::atomic<int64_t> tat{std::numeric_limits<int64_t>::min()};
    std::atomic<uint64_t> suppressed{0};
    std::atomic<int64_t> summaryDue{0};  // 0: nothing held back
  };

  static int64_t Ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  Slot& slotOf(std::string_view kind) {
    const char* key = kind.data();
    size_t i = (reinterpret_cast<uintptr_t>(key) >> 3) % (kSlots - 1);
    for (size_t probes = 0; probes < kSlots - 1; ++probes, i = (i + 1) % (kSlots - 1)) {
      const char* k = slots_[i].key.load(std::memory_order_acquire);
      if (k == key) return slots_[i];
      if (k == nullptr) {
        if (slots_[i].key.compare_exchange_strong(k, key, std::memory_order_acq_rel)) {
          // Read only by a summary, an interval after this kind's first held-back line.
          slots_[i].size.store(kind.size(), std::memory_order_release);
          return slots_[i];
        }
        if (k == key) return slots_[i];
      }
    }
    Slot& shared = slots_[kSlots - 1];
    const char* none = nullptr;
    static constexpr std::string_view kOther = "(lines of other kinds)";
    shared.size.store(kOther.size(), std::memory_order_release);
    shared.key.compare_exchange_strong(none, kOther.data(), std::memory_order_acq_rel);
    return shared;
  }

  void lowerEarliestDue(int64_t due) {
    int64_t cur = earliestDue_.load(std::memory_order_acquire);
    while (due < cur && !earliestDue_.compare_exchange_weak(cur, due, std::memory_order_acq_rel)) {
    }
  }

  const int64_t interval_;   // nanoseconds per line at the steady rate
  const int64_t tolerance_;  // how far ahead of now the bucket may run
  const int64_t summaryInterval_;
  std::array<Slot, kSlots> slots_;
  std::atomic<int64_t> earliestDue_{kNever};
};

}  // namespace base

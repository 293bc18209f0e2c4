// Failures that can come again and again (accepts failed for lack of
// descriptors, answers dropped past the bound of answers held): counted, and
// logged at most once per interval.
#pragma once

#include <chrono>
#include <cstdint>

namespace net {

// Counts failures of one kind and says when a line about them is due: the
// first failure at once, later ones at most once per interval
// (Limits::failureLogInterval), each line with the failures since the
// previous one.
class RepeatedFailures {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedFailures(std::chrono::milliseconds interval) : interval_(interval) {}

  // Counts one failure at `now`; the count for a line when one is due, else 0.
  uint64_t Failed(Clock::time_point now) {
    ++pending_;
    return Due(now);
  }
  // The failures not yet logged, when a line is due at `now` (asked after
  // later successes too, so failures that stopped are still told); else 0.
  uint64_t Due(Clock::time_point now) {
    if (pending_ == 0 || (logged_ && now < last_ + interval_)) return 0;
    logged_ = true;
    last_ = now;
    uint64_t n = pending_;
    pending_ = 0;
    return n;
  }
  uint64_t Pending() const { return pending_; }

 private:
  const std::chrono::milliseconds interval_;
  uint64_t pending_ = 0;
  bool logged_ = false;
  Clock::time_point last_{};
};

}  // namespace net

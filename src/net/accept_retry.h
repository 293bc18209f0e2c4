// How the listener waits before accepting again after an accept error, and
// how often it logs failures for lack of descriptors.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace net {

// 0 for errors after which the next accept may succeed at once (a client
// that gave up before it was taken, a signal); 50 ms for the others (out of
// descriptors, memory or buffers, refused by policy), which would otherwise
// come again at once and spin a core.
std::chrono::milliseconds AcceptRetryDelay(const boost::system::error_code& ec);

// EMFILE or ENFILE: the process or the system is out of file descriptors.
bool OutOfDescriptors(const boost::system::error_code& ec);

// Counts failed accepts and says when a line is due: the first failure at
// once, later ones at most once per interval (Limits::acceptErrorLogInterval),
// each line with the failures since the previous one. Out of descriptors,
// accept fails every retry delay for as long as the shortage lasts.
class AcceptFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AcceptFailureLog(std::chrono::milliseconds interval) : interval_(interval) {}

  // Counts one failure at `now`; the count for a line when one is due, else 0.
  uint64_t Failed(Clock::time_point now) {
    ++pending_;
    return Due(now);
  }
  // The failures not yet logged, when a line is due at `now` (the listener
  // asks after each accept, so a shortage that ended is still told); else 0.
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

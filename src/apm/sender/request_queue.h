// The retry buffer: a FIFO of failed requests bounded by their estimated memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apm/sender/error.h"
#include "apm/sender/request.h"

#include "base/mutex.h"

namespace apm::sender {

// Texts handed to callers whose request left the buffer without being resent.
inline constexpr std::string_view kDroppedForRoomText =
    "[HTTP retry] Request dropped from retry buffer to make room for newer requests";
inline constexpr std::string_view kDiscardedTooOldText =
    "[HTTP retry] Request discarded from retry buffer: older than its time to live";

// Estimated memory of one request: record, payload, texts and per-header overhead.
std::int64_t RequestSize(const RequestData& r);
// The payload alone.
std::int64_t PayloadSize(const RequestData& r);

// "999 B", "1.5 kB", "10 kB", "5.2 MB", "52 MB": decimal units, one decimal below 10.
std::string ByteSizeText(std::uint64_t bytes);

class RequestQueue {
 public:
  explicit RequestQueue(std::int64_t capacityBytes, MonoClock clock = {});

  // Adds at the tail, dropping the oldest requests first when needed (their
  // callers are released with an error once the lock is released).
  std::optional<Error> EnqueueRequest(RequestData request);
  std::expected<RequestData, Error> DequeueRequest();
  // Oldest first until the payload budget is reached; requests older than
  // maxAgeSeconds are taken out and discarded (their callers released).
  std::vector<RequestData> DequeueUpToBytes(std::int64_t dequeueLimitBytes, std::uint32_t maxAgeSeconds);
  std::int64_t GetLength() const;

  std::int64_t CapacityBytes() const { return capacityBytes_; }
  std::int64_t SizeBytes() const;

  // Under one lock: the level and the sum of the held requests' sizes. They
  // are equal whenever no operation is half done.
  std::pair<std::int64_t, std::int64_t> LevelAndHeldSum() const;

  // Requests let go without a resend since the buffer was made.
  std::uint64_t DroppedForRoom() const { return droppedForRoom_.load(std::memory_order_relaxed); }
  std::uint64_t DiscardedTooOld() const { return discardedTooOld_.load(std::memory_order_relaxed); }

 private:
  std::optional<Error> dropBytes(std::int64_t bytesToDrop, std::vector<RequestData>& dropped) REQUIRES(mutex_);

  const std::int64_t capacityBytes_;
  MonoClock clock_;
  mutable base::Mutex mutex_;                         // queue_ and sizeBytes_ change together
  std::int64_t sizeBytes_ GUARDED_BY(mutex_) = 0;     // sum of RequestSize over queue_
  std::deque<RequestData> queue_ GUARDED_BY(mutex_);  // oldest first
  std::atomic<std::uint64_t> droppedForRoom_{0};
  std::atomic<std::uint64_t> discardedTooOld_{0};
};

// A buffer of capacityMB MiB.
std::unique_ptr<RequestQueue> NewRequestQueue(std::int64_t capacityMB, MonoClock clock = {});

}  // namespace apm::sender

/*
 * Holds failed requests in arrival order, within a byte budget, until a retry cycle takes them.
 * Enqueueing drops the oldest requests to make room, and dequeueing discards those that are too
 * old; both tell the affected callers through Release. sizeBytes_ must equal the sum of
 * RequestSize over the queue, so it changes together with the queue under mutex_.
 */
#include "apm/sender/request_queue.h"

#include <cmath>

#include "apm/util/log.h"

namespace apm::sender {
namespace {

// Fixed parts of the size estimate: the record with its map node overheads.
constexpr std::int64_t kRecordOverhead = sizeof(RequestData) + 64;
constexpr std::int64_t kHeaderOverhead = 64;

// Call it without holding the queue's mutex, since Deliver can block or run a callback. Requests
// without a ResultOut are dropped silently.
void Release(std::vector<RequestData>& requests, std::string_view text) {
  for (auto& r : requests)
    if (r.ResultOut) r.ResultOut->Deliver(SendResult{{}, Error(std::string(text))});
}

}  // namespace

std::int64_t PayloadSize(const RequestData& r) { return static_cast<std::int64_t>(r.Payload.size()); }

// Must give the same figure when a request enters and when it leaves, so the fields it reads must
// not change while the request is queued.
std::int64_t RequestSize(const RequestData& r) {
  std::int64_t size = kRecordOverhead + PayloadSize(r) + static_cast<std::int64_t>(r.Method.size()) +
                      static_cast<std::int64_t>(r.Path.size());
  for (const auto& [k, v] : r.Headers) size += static_cast<std::int64_t>(k.size() + v.size()) + kHeaderOverhead;
  return size;
}

// Decimal units, with one decimal below 10: 5242880 gives "5.2 MB" and 52428800 gives "52 MB". The
// unit is picked before rounding, so 999999 reads "1000 kB".
std::string ByteSizeText(std::uint64_t bytes) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  double scale = 1;
  while (e < 6 && static_cast<double>(bytes) >= scale * 1000) {
    scale *= 1000;
    ++e;
  }
  double value = std::floor(static_cast<double>(bytes) / scale * 10 + 0.5) / 10;
  if (value < 10) return fmt::format("{:.1f} {}", value, kUnits[e]);
  return fmt::format("{:.0f} {}", value, kUnits[e]);
}

RequestQueue::RequestQueue(std::int64_t capacityBytes, MonoClock clock)
    : capacityBytes_(capacityBytes), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::unique_ptr<RequestQueue> NewRequestQueue(std::int64_t capacityMB, MonoClock clock) {
  return std::make_unique<RequestQueue>(capacityMB * 1048576, std::move(clock));
}

// On an error the request is not queued and its ResultOut gets nothing; telling the caller is left
// to whoever called this.
std::optional<Error> RequestQueue::EnqueueRequest(RequestData request) {
  const std::int64_t size = RequestSize(request);
  util::logMsg(3, "[HTTP retry] Enqueue payload with size of {}", ByteSizeText(static_cast<std::uint64_t>(size)));
  if (size > capacityBytes_) return Error("Payload size exceeds buffer capacity.");

  std::vector<RequestData> dropped;
  std::optional<Error> failure;
  std::int64_t level = 0;
  {
    base::MutexLock lock(mutex_);
    // With capacity 100, level 90 and a new size of 30, at least 20 must go: two oldest requests
    // of 15 each leave, and the level ends at 90.
    if (sizeBytes_ + size > capacityBytes_) failure = dropBytes(sizeBytes_ + size - capacityBytes_, dropped);
    if (!failure) {
      queue_.push_back(std::move(request));
      sizeBytes_ += size;
      level = sizeBytes_;
    }
  }
  // Waiting callers are released outside the lock: a hand-over waits for its taker.
  droppedForRoom_.fetch_add(dropped.size(), std::memory_order_relaxed);
  Release(dropped, kDroppedForRoomText);
  if (failure) return failure;
  util::logMsg(3, "[HTTP retry] Buffer size {}", ByteSizeText(static_cast<std::uint64_t>(level)));
  return std::nullopt;
}

// Needs mutex_ held by the caller. What was removed before a failure stays in dropped, so those
// callers are still released.
std::optional<Error> RequestQueue::dropBytes(std::int64_t bytesToDrop, std::vector<RequestData>& dropped) {
  std::int64_t freed = 0;
  while (freed < bytesToDrop) {
    if (queue_.empty()) return Error("empty queue");
    // Measured before the move, which would empty the path and headers it counts.
    std::int64_t size = RequestSize(queue_.front());
    dropped.push_back(std::move(queue_.front()));
    queue_.pop_front();
    sizeBytes_ -= size;
    freed += size;
  }
  return std::nullopt;
}

std::expected<RequestData, Error> RequestQueue::DequeueRequest() {
  base::MutexLock lock(mutex_);
  if (queue_.empty()) return std::unexpected(Error("empty queue"));
  RequestData r = std::move(queue_.front());
  queue_.pop_front();
  sizeBytes_ -= RequestSize(r);
  return r;
}

// The limit counts payload bytes only and is tested before each take, so the last request may
// overshoot it and empty payloads use none of it.
std::vector<RequestData> RequestQueue::DequeueUpToBytes(std::int64_t dequeueLimitBytes, std::uint32_t maxAgeSeconds) {
  std::vector<RequestData> batch;
  std::int64_t collected = 0;
  while (collected < dequeueLimitBytes) {
    auto r = DequeueRequest();
    if (!r) {
      // Another thread may have added a request since the failed take.
      if (GetLength() > 0) util::logMsg(3, "Failed to dequeue request from retry buffer: {}", r.error().Text());
      break;
    }
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - r->CreatedAtMono).count();
    // Age is cut to whole seconds, so with a limit of 30 a request aged 30.9 s is still kept and
    // one aged 31 s is discarded.
    if (age > static_cast<std::int64_t>(maxAgeSeconds)) {
      std::vector<RequestData> old;
      old.push_back(std::move(*r));
      discardedTooOld_.fetch_add(1, std::memory_order_relaxed);
      Release(old, kDiscardedTooOldText);
      continue;
    }
    collected += PayloadSize(*r);
    batch.push_back(std::move(*r));
  }
  return batch;
}

std::int64_t RequestQueue::GetLength() const {
  base::MutexLock lock(mutex_);
  return static_cast<std::int64_t>(queue_.size());
}

std::int64_t RequestQueue::SizeBytes() const {
  base::MutexLock lock(mutex_);
  return sizeBytes_;
}

// Both figures come from one locked section, so they can be compared to check the level against
// the queue's contents.
std::pair<std::int64_t, std::int64_t> RequestQueue::LevelAndHeldSum() const {
  base::MutexLock lock(mutex_);
  std::int64_t sum = 0;
  for (const auto& r : queue_) sum += RequestSize(r);
  return {sizeBytes_, sum};
}

}  // namespace apm::sender

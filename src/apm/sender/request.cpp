/*
 * Creates request records and passes a request's final result from the thread that settles it to
 * the one that wants it. Deliver and Take meet through slot_ and taken_ under one mutex, unless a
 * callback replaces the waiting caller.
 */
#include "apm/sender/request.h"

#include <uuid/uuid.h>

namespace apm::sender {

void ResultQueue::Deliver(SendResult result) {
  if (onResult_) {
    auto onResult = std::move(onResult_);
    onResult_ = nullptr;
    onResult(std::move(result));
    return;
  }
  base::UniqueLock lock(mutex_);
  slot_ = std::move(result);
  // One condition variable serves both directions, so each side rechecks its own condition after
  // waking.
  cv_.notify_all();
  while (!taken_) cv_.wait(lock.native());
}

SendResult ResultQueue::Take() {
  base::UniqueLock lock(mutex_);
  while (!slot_.has_value()) cv_.wait(lock.native());
  SendResult r = std::move(*slot_);
  slot_.reset();
  taken_ = true;
  cv_.notify_all();
  return r;
}

RequestData NewRequestData(std::string_view payload, std::string path, HeaderMap headers,
                           std::shared_ptr<ResultQueue> resultOut, const MonoClock& clock) {
  RequestData r;
  uuid_t u;
  uuid_generate_random(u);
  std::copy(std::begin(u), std::end(u), r.Id.begin());
  r.CreatedAt = std::chrono::system_clock::now();
  // An empty clock falls back to the steady clock.
  r.CreatedAtMono = clock ? clock() : std::chrono::steady_clock::now();
  r.Path = std::move(path);
  r.Payload = payload;
  r.Headers = std::move(headers);
  r.ResultOut = std::move(resultOut);
  return r;
}

std::string UuidText(const std::array<std::uint8_t, 16>& id) {
  // 36 characters and the terminating zero, which the returned string leaves out.
  char buf[37];
  uuid_unparse_lower(id.data(), buf);
  return std::string(buf, 36);
}

}  // namespace apm::sender

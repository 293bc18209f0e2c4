// One request to the backend and the hand-over of its final result.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apm/sender/error.h"

#include "base/mutex.h"

namespace apm::sender {

using HeaderMap = std::map<std::string, std::string>;

// Monotonic time source; injected by tests that need requests to age.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct SendResult {
  std::string responseBody;
  std::optional<Error> err;  // set on failure; responseBody is then empty
};

// A hand-over queue of capacity 0: Deliver waits until the one waiting caller
// has taken the result. Each request gets its own; it carries one result only.
// Made with a callback, it has no waiting caller: Deliver calls it instead.
class ResultQueue {
 public:
  ResultQueue() = default;
  explicit ResultQueue(std::move_only_function<void(SendResult)> onResult) : onResult_(std::move(onResult)) {}
  void Deliver(SendResult result);
  SendResult Take();

 private:
  std::move_only_function<void(SendResult)> onResult_;
  base::Mutex mutex_;
  std::condition_variable cv_;
  std::optional<SendResult> slot_ GUARDED_BY(mutex_);
  bool taken_ GUARDED_BY(mutex_) = false;
};

struct RequestData {
  std::array<std::uint8_t, 16> Id{};  // random (version 4) UUID
  std::chrono::system_clock::time_point CreatedAt;
  // The same instant on the monotonic clock: ages and the request-delay
  // header are measured on it so wall-clock steps do not affect them.
  std::chrono::steady_clock::time_point CreatedAtMono;
  std::string Method;  // left empty; every send is a POST
  std::string Path;
  // The caller's bytes, not copied. Either the caller stays blocked until the
  // request's final result, or Owner holds them, so the view outlives every
  // use of it.
  std::string_view Payload;
  std::shared_ptr<const std::string> Owner;
  HeaderMap Headers;
  std::uint32_t Tries = 0;
  std::shared_ptr<ResultQueue> ResultOut;  // null for a direct send
};

// A fresh identifier, CreatedAt now, Method empty, Tries 0.
RequestData NewRequestData(std::string_view payload, std::string path, HeaderMap headers,
                           std::shared_ptr<ResultQueue> resultOut, const MonoClock& clock = {});

// The identifier in its canonical text form (8-4-4-4-12 lower-case hex).
std::string UuidText(const std::array<std::uint8_t, 16>& id);

}  // namespace apm::sender

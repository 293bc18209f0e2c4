// The bytes held by all requests or answers at once: request bodies
// (Limits::maxBodyBytesHeld) charge their bytes as they arrive and give them
// back when the request is done with (its handler returned, or it was
// dropped unread); handlers' answers (Limits::maxAnswerBytesHeld) from when
// their connection takes them until they are written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace net {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  // Takes n bytes, or nothing when that would go over the limit.
  bool TryTake(uint64_t n) {
    uint64_t cur = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// What one request's body has taken from the budget; given back on destruction.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyCharge(BodyCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // False (and nothing taken) when the budget cannot give n more bytes.
  bool Add(uint64_t n) {
    if (!budget_) return true;
    if (!budget_->TryTake(n)) return false;
    bytes_ += n;
    return true;
  }
  uint64_t Bytes() const { return bytes_; }
  void Release() {
    if (budget_ && bytes_) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  uint64_t bytes_ = 0;
};

}  // namespace net

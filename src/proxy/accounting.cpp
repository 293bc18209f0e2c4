/*
 * Moves request counts between the ledger's atomics: Accept adds to accepted and held, and
 * Submitted, Lost or a destructor moves the share from held to its outcome through Settle. A Held
 * with a null ledger is empty or settled, which makes further calls on it do nothing. The ledger
 * must outlive each Held that points to it.
 */
#include "proxy/accounting.h"

namespace proxy {

uint64_t Ledger::Totals::Lost() const {
  uint64_t sum = 0;
  for (uint64_t n : lost) sum += n;
  return sum;
}

Ledger::Totals Ledger::Read() const {
  Totals t;
  t.accepted = accepted_.load(std::memory_order_relaxed);
  t.submitted = submitted_.load(std::memory_order_relaxed);
  t.held = held_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kLossKinds; ++i) t.lost[i] = lost_[i].load(std::memory_order_relaxed);
  return t;
}

uint64_t Ledger::WriteOffHeld() {
  ShuttingDown();
  // The flag makes later Settle calls return early. Without it a Held of 5 let go afterwards would
  // subtract 5 from a held_ of 0, wrapping the unsigned count, and be counted lost twice.
  writtenOff_.store(true, std::memory_order_relaxed);
  const uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  lost_[static_cast<size_t>(Loss::kShutdown)].fetch_add(held, std::memory_order_relaxed);
  return held;
}

void Ledger::Settle(uint64_t requests, std::atomic<uint64_t>& into) {
  // Once written off, the held requests are counted lost already.
  if (requests == 0 || writtenOff_.load(std::memory_order_relaxed)) return;
  held_.fetch_sub(requests, std::memory_order_relaxed);
  into.fetch_add(requests, std::memory_order_relaxed);
}

Held Held::Accept(Ledger* ledger, uint64_t requests) {
  Held h;
  if (!ledger) return h;
  ledger->accepted_.fetch_add(requests, std::memory_order_relaxed);
  ledger->held_.fetch_add(requests, std::memory_order_relaxed);
  h.ledger_ = ledger;
  h.requests_ = requests;
  return h;
}

Held::Held(Held&& o) noexcept : ledger_(std::exchange(o.ledger_, nullptr)), requests_(std::exchange(o.requests_, 0)) {}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    // The share held so far is settled as lost before it is overwritten; otherwise it would stay
    // in held_ for good.
    LetGo();
    ledger_ = std::exchange(o.ledger_, nullptr);
    requests_ = std::exchange(o.requests_, 0);
  }
  return *this;
}

Held::~Held() { LetGo(); }

void Held::LetGo() {
  if (!ledger_) return;
  Lost(ledger_->shuttingDown_.load(std::memory_order_relaxed) ? Loss::kShutdown : Loss::kSubmissionSideFull);
}

// Only the carriers change, not the ledger: 3 absorbing 4 holds 7, and `other` is emptied so that
// its destructor does not count the 4 as lost.
void Held::Absorb(Held&& other) {
  if (!other.ledger_) return;
  if (!ledger_) ledger_ = other.ledger_;
  requests_ += std::exchange(other.requests_, 0);
  other.ledger_ = nullptr;
}

void Held::Submitted() {
  if (!ledger_) return;
  ledger_->Settle(requests_, ledger_->submitted_);
  ledger_ = nullptr;
  requests_ = 0;
}

void Held::Lost(Loss why) {
  if (!ledger_) return;
  ledger_->Settle(requests_, ledger_->lost_[static_cast<size_t>(why)]);
  ledger_ = nullptr;
  requests_ = 0;
}

uint64_t RequestCount(const apm::model::AggregatedMeasurements& aggregate) {
  uint64_t sum = 0;
  if (!aggregate.Services) return sum;
  for (const auto& [name, service] : *aggregate.Services) {
    if (service && service->Count > 0) sum += static_cast<uint64_t>(service->Count);
  }
  return sum;
}

}  // namespace proxy

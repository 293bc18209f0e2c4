#include "apm/sender/request_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

namespace apm::sender {
namespace {

using namespace std::chrono_literals;

TEST(ByteSizeTextTest, DecimalUnitsWithOneDecimalBelowTen) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {7, "7 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {9999, "10 kB"},
      {10'500, "10 kB"},
      {999'949, "1000 kB"},
      {1'000'000, "1.0 MB"},
      {5'242'880, "5.2 MB"},
      {52'428'800, "52 MB"},
      {1'000'000'000'000'000'000ull, "1.0 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteSizeText(bytes), text) << bytes;
}

class RequestQueueTest : public ::testing::Test {
 protected:
  // A request whose estimated size is exactly `size`; its payload text starts with `tag`.
  RequestData Sized(int64_t size, const std::string& tag = "", std::shared_ptr<ResultQueue> out = nullptr) {
    RequestData probe = NewRequestData("", "/p", {}, nullptr, clock);
    int64_t payload = size - RequestSize(probe);
    EXPECT_GE(payload, static_cast<int64_t>(tag.size()));
    payloads.push_back(tag + std::string(static_cast<size_t>(payload) - tag.size(), '.'));
    RequestData r = NewRequestData(payloads.back(), "/p", {}, std::move(out), clock);
    EXPECT_EQ(RequestSize(r), size);
    return r;
  }
  static std::vector<std::string> Tags(RequestQueue& q) {
    std::vector<std::string> tags;
    while (auto r = q.DequeueRequest()) tags.emplace_back(r->Payload.substr(0, 1));
    return tags;
  }

  int64_t base = RequestSize(NewRequestData("", "/p", {}, nullptr));
  std::deque<std::string> payloads;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MonoClock clock = [this] { return now; };
};

TEST_F(RequestQueueTest, SizeCountsPayloadTextsAndHeaders) {
  RequestData a = NewRequestData("12345", "/path", {}, nullptr);
  RequestData b = NewRequestData("12345", "/path", {{"Content-Type", "json"}}, nullptr);
  EXPECT_EQ(RequestSize(a), base + 5 + 3);  // 5 payload bytes, "/path" 3 longer than "/p"
  EXPECT_GT(RequestSize(b), RequestSize(a) + 15);
  EXPECT_EQ(PayloadSize(b), 5);
}

TEST_F(RequestQueueTest, FullBufferDropsOldestAndRefusesWhatCanNeverFit) {
  const int64_t s = base + 100, cap = 3 * s;
  RequestQueue q(cap, clock);
  for (const char* t : {"a", "b", "c"}) ASSERT_FALSE(q.EnqueueRequest(Sized(s, t)));
  EXPECT_EQ(q.SizeBytes(), cap);

  // One more of the same size pushes out exactly the oldest.
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "d")));
  EXPECT_EQ(q.GetLength(), 3);

  // Larger than the whole buffer: refused, nothing dropped.
  auto err = q.EnqueueRequest(Sized(cap + 1, "x"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "Payload size exceeds buffer capacity.");
  EXPECT_EQ(q.GetLength(), 3);
  EXPECT_EQ(Tags(q), (std::vector<std::string>{"b", "c", "d"}));

  // Exactly the capacity: everything else goes first.
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "e")));
  ASSERT_FALSE(q.EnqueueRequest(Sized(cap, "f")));
  EXPECT_EQ(q.SizeBytes(), cap);
  EXPECT_EQ(Tags(q), (std::vector<std::string>{"f"}));
  EXPECT_EQ(q.SizeBytes(), 0);
}

TEST_F(RequestQueueTest, RoomIsMadeOnlyWhenNeeded) {
  const int64_t s = base + 100, cap = 3 * s;
  RequestQueue q(cap, clock);
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "a")));
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "b")));
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "c")));  // fills exactly: no drop
  EXPECT_EQ(q.GetLength(), 3);
  ASSERT_TRUE(q.DequeueRequest().has_value());        // level 2s
  ASSERT_FALSE(q.EnqueueRequest(Sized(s + 1, "d")));  // one byte over: drops "b" only
  EXPECT_EQ(Tags(q), (std::vector<std::string>{"c", "d"}));
}

TEST_F(RequestQueueTest, DroppedWaitingCallerIsReleasedWithAnError) {
  const int64_t s = base + 100;
  RequestQueue q(s, clock);
  auto out = std::make_shared<ResultQueue>();
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "a", out)));
  auto waiting = std::async(std::launch::async, [&] { return out->Take(); });
  ASSERT_FALSE(q.EnqueueRequest(Sized(s, "b")));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  SendResult r = waiting.get();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), kDroppedForRoomText);
}

TEST_F(RequestQueueTest, FifoAndRequeueGoesToTheTail) {
  RequestQueue q(100 * base, clock);
  for (const char* t : {"a", "b", "c"}) ASSERT_FALSE(q.EnqueueRequest(Sized(base + 10, t)));
  auto first = q.DequeueRequest();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(q.EnqueueRequest(std::move(*first)));
  EXPECT_EQ(Tags(q), (std::vector<std::string>{"b", "c", "a"}));
  auto empty = q.DequeueRequest();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "empty queue");
}

TEST_F(RequestQueueTest, BatchStopsOnceThePayloadBudgetIsReached) {
  constexpr int64_t MiB = 1 << 20;
  RequestQueue q(50 * MiB, clock);
  for (const char* t : {"a", "b", "c"}) ASSERT_FALSE(q.EnqueueRequest(Sized(base + 3 * MiB, t)));
  EXPECT_TRUE(q.DequeueUpToBytes(0, 600).empty());
  auto batch = q.DequeueUpToBytes(5 * MiB, 600);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Payload.substr(0, 1), "a");
  EXPECT_EQ(batch[1].Payload.substr(0, 1), "b");
  // A single request above the budget still goes when it comes first.
  EXPECT_EQ(q.DequeueUpToBytes(1, 600).size(), 1u);
  EXPECT_TRUE(q.DequeueUpToBytes(5 * MiB, 600).empty());
  EXPECT_EQ(q.SizeBytes(), 0);
}

TEST_F(RequestQueueTest, RequestsOlderThanMaxAgeAreDiscardedAndReleased) {
  RequestQueue q(100 * base, clock);
  auto out = std::make_shared<ResultQueue>();
  ASSERT_FALSE(q.EnqueueRequest(Sized(base + 10, "o", out)));  // made at t
  now += 1s;
  ASSERT_FALSE(q.EnqueueRequest(Sized(base + 10, "y")));  // made at t + 1 s
  now += 600s + 999ms;                                    // ages 601.999 s and 600.999 s: whole seconds 601 and 600
  auto waiting = std::async(std::launch::async, [&] { return out->Take(); });
  auto batch = q.DequeueUpToBytes(1, 600);  // the discarded one does not use up the budget
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Payload.substr(0, 1), "y");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  SendResult r = waiting.get();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), kDiscardedTooOldText);
  EXPECT_EQ(q.GetLength(), 0);
}

}  // namespace
}  // namespace apm::sender

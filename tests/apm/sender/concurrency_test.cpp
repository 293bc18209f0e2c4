#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "apm/sender/harness.h"
#include "apm/sender/request_queue.h"
#include "apm/sender/sender.h"

namespace apm::sender {
namespace {

using namespace std::chrono_literals;

// Producers and consumers hammer one small buffer while a watcher checks that
// the level always equals the sum of what is held and stays within capacity.
TEST(RequestQueueConcurrencyTest, LevelMatchesHeldRequestsUnderContention) {
  const std::string payload(4000, 'x');
  const int64_t base = RequestSize(NewRequestData("", "/p", {}, nullptr));
  const int64_t capacity = 20 * (base + 4000);
  RequestQueue q(capacity);
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0}, checks{0};

  std::thread watcher([&] {
    while (!stop.load()) {
      auto [level, sum] = q.LevelAndHeldSum();
      if (level != sum || level > capacity || level < 0) ++violations;
      ++checks;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 3000; ++i) {
        switch (rng() % 3) {
          case 0:
          case 1: {
            size_t len = rng() % payload.size();
            HeaderMap h;
            if (rng() % 2) h["Content-Type"] = "application/json";
            EXPECT_FALSE(q.EnqueueRequest(NewRequestData(std::string_view(payload).substr(0, len), "/p", h, nullptr)));
            break;
          }
          default:
            if (rng() % 2)
              (void)q.DequeueRequest();
            else
              (void)q.DequeueUpToBytes(static_cast<int64_t>(rng() % 20000), 600);
        }
      }
    });
  for (auto& w : workers) w.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(checks.load(), 0);
  while (q.DequeueRequest()) {
  }
  EXPECT_EQ(q.SizeBytes(), 0);
}

// The real worker: short ticks, cycles that may overlap, many waiting callers.
TEST(RetryWorkerConcurrencyTest, EveryBufferedCallerGetsItsAnswer) {
  testing::BackendSim sim;
  // 127.0.0.1 is a relay-proxy setup: a request gives up after its fourth failed
  // send (the first and 3 resends). With three failures in all, no caller can be
  // unlucky enough to reach that limit.
  sim.script(R"([{"status":503,"repeat":3}])");
  util::Logger log(2, "sender: ");
  SenderOptions o;
  o.retryInterval = 50ms;
  auto made = NewHttpSender(sim.url(), "ua", "", sim.certFile(), false, false, false, log,
                            HttpRetryMechanism::RetryMechanismBuffered, o);
  ASSERT_TRUE(made.has_value());
  HttpSender& s = **made;

  constexpr int kCallers = 6;
  std::vector<std::string> payloads;
  for (int i = 0; i < kCallers; ++i) payloads.push_back("payload-" + std::to_string(i));
  std::vector<std::future<std::expected<std::string, Error>>> results;
  for (int i = 0; i < kCallers; ++i)
    results.push_back(std::async(
        std::launch::async, [&s, p = std::string_view(payloads[i])] { return s.Send(p, "/api/profile/create", {}); }));
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, R"({"ok":true})");
  }
  ASSERT_EQ(s.retryConfig()->MaxRetries, 3u);
  EXPECT_EQ(s.BackendErrors.ServerErrors.load(), 3u);
  EXPECT_EQ(s.requestQueue()->SizeBytes(), 0);
  // Every payload arrived at least once intact.
  std::set<std::string> seen;
  for (auto req : sim.requests().get_array()) seen.emplace(std::string_view(req["body"]));
  EXPECT_EQ(seen, std::set<std::string>(payloads.begin(), payloads.end()));
}

}  // namespace
}  // namespace apm::sender

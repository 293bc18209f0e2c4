#include "proxy/task_starter.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TaskStarter, StartsEachJobOnItsOwnThreadNoSoonerThanItsDelay) {
  TaskStarter starter;
  std::mutex mu;
  std::vector<std::pair<int, Clock::duration>> started;
  std::atomic<int> blocked{0};
  const auto t0 = Clock::now();
  // Started in reverse: the starter goes by start time, not by arrival. The
  // jobs block until all have started, so each needs a thread of its own.
  for (int i = 3; i >= 0; --i) {
    starter.Start(std::chrono::milliseconds(50 * i), [&, i] {
      {
        std::lock_guard lk(mu);
        started.emplace_back(i, Clock::now() - t0);
      }
      ++blocked;
      for (int n = 0; n < 2000 && blocked.load() < 4; ++n) std::this_thread::sleep_for(1ms);
    });
  }
  EXPECT_EQ(starter.Pending(), 4u);
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(blocked.load(), 4);
  ASSERT_EQ(started.size(), 4u);
  for (size_t k = 0; k < started.size(); ++k) {
    EXPECT_EQ(started[k].first, static_cast<int>(k));
    EXPECT_GE(started[k].second, std::chrono::milliseconds(50 * started[k].first));
  }
  EXPECT_EQ(starter.Pending(), 0u);
}

TEST(TaskStarter, JobsNotYetStartedAreDroppedWithTheStarter) {
  std::atomic<bool> ran{false};
  {
    TaskStarter starter;
    starter.Start(10s, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace proxy

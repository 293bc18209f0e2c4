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

TEST(TaskStarter, JobsPastTheThreadLimitWaitForARunningOneToEnd) {
  TaskStarter starter(2);
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    starter.Start(0ms, [&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      for (int n = 0; n < 2000 && !release.load(); ++n) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  for (int n = 0; n < 2000 && running.load() < 2; ++n) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for a third thread, were one started
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(starter.Pending(), 6u);  // the waiting ones are kept, not dropped
  release = true;
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(most.load(), 2);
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

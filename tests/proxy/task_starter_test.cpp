#include "proxy/task_starter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TaskStarter, StartsJobsInStartTimeOrderNoSoonerThanTheirDelay) {
  TaskStarter starter;
  std::mutex mu;
  std::vector<std::pair<int, Clock::duration>> started;
  std::atomic<int> blocked{0};
  const auto t0 = Clock::now();
  // Started in reverse: the starter goes by start time, not by arrival. The
  // jobs block until all have started, so each needs one of its threads.
  ASSERT_GE(starter.Threads(), 4u);
  for (int i = 3; i >= 0; --i) {
    starter.Start(std::chrono::milliseconds(50 * i), [&, i](TaskStarter::Slot) {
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

TEST(TaskStarter, JobsPastTheLimitWaitForARunningOneToEnd) {
  TaskStarter starter(2);
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    starter.Start(0ms, [&](TaskStarter::Slot) {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      for (int n = 0; n < 2000 && !release.load(); ++n) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    });
  }
  for (int n = 0; n < 2000 && running.load() < 2; ++n) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for a third job, were one started
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(starter.Pending(), 6u);  // the waiting ones are kept, not dropped
  release = true;
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(most.load(), 2);
}

TEST(TaskStarter, PastTheBacklogTheLongestWaitingDueJobIsDroppedAndFreed) {
  testutil::CapturedLog log;
  std::atomic<bool> release{false}, aRuns{false};
  std::mutex mu;
  std::vector<char> ran;
  const auto record = [&](char name) {
    std::lock_guard lk(mu);
    ran.push_back(name);
  };
  std::vector<std::shared_ptr<int>> held;  // what each due job holds, as a minute's data
  {
    TaskStarter starter(1, 2);
    starter.Start(0ms, [&](TaskStarter::Slot) {
      record('A');
      aRuns = true;
      for (int n = 0; n < 5000 && !release.load(); ++n) std::this_thread::sleep_for(1ms);
    });
    for (int n = 0; n < 2000 && !aRuns.load(); ++n) std::this_thread::sleep_for(1ms);
    // Not yet due: never counted against the backlog.
    starter.Start(10s, [&](TaskStarter::Slot) { record('F'); });
    // Handed over together, as a flush hands over its submissions.
    std::vector<std::pair<std::chrono::milliseconds, Job>> due;
    for (char name : {'B', 'C', 'D', 'E'}) {
      held.push_back(std::make_shared<int>(0));
      due.emplace_back(0ms, [&, name, data = held.back()](TaskStarter::Slot) { record(name); });
    }
    starter.Start(std::move(due));
    for (int n = 0; n < 2000 && starter.Dropped() < 2; ++n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(starter.Dropped(), 2u);
    EXPECT_EQ(starter.Pending(), 4u);   // A running, D and E due, F waiting for its time
    EXPECT_EQ(held[0].use_count(), 1);  // B's and C's data are freed at the drop
    EXPECT_EQ(held[1].use_count(), 1);
    EXPECT_EQ(held[2].use_count(), 2);
    release = true;
    for (int n = 0; n < 5000 && starter.Pending() > 1; ++n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(starter.Pending(), 1u);
    EXPECT_EQ(starter.Dropped(), 2u);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "ADE");
  }
  EXPECT_NE(log.Text().find("dropped 2 submissions: 2 more were waiting for one of 1 running to end"),
            std::string::npos)
      << log.Text();
}

TEST(TaskStarter, JobsNotYetStartedAreDroppedWithTheStarter) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    TaskStarter starter;
    starter.Start(10s, [&ran, held](TaskStarter::Slot) { ran = true; });
    EXPECT_EQ(held.use_count(), 2);
  }
  // Freed with the starter, so it cannot run later either.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

// A job that waits on the backend hands its slot to the callback: it counts
// against the limit until its next step has run, and holds no thread meanwhile.
TEST(TaskStarter, AJobKeepsItsSlotUntilItsNextStepHasRun) {
  TaskStarter starter(2, 100, 1);
  std::mutex mu;
  std::vector<TaskStarter::Slot> parked;  // as a sender holds callbacks
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  for (int i = 0; i < 3; ++i) {
    starter.Start(0ms, [&, i](TaskStarter::Slot slot) {
      note("start" + std::to_string(i));
      std::lock_guard lk(mu);
      parked.push_back(std::move(slot));
    });
  }
  const auto parkedCount = [&] {
    std::lock_guard lk(mu);
    return parked.size();
  };
  for (int n = 0; n < 2000 && parkedCount() < 2; ++n) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for the third to start, were it let
  ASSERT_EQ(parkedCount(), 2u);       // one thread, yet two in progress: none holds it
  EXPECT_EQ(starter.Pending(), 3u);

  // The answer comes: the next step runs ahead of the waiting job, on the
  // starter's thread, and only when it is over may the third job start.
  TaskStarter::Slot first;
  {
    std::lock_guard lk(mu);
    first = std::move(parked.front());
    parked.erase(parked.begin());
  }
  std::move(first).Then([&](TaskStarter::Slot) { note("answer0"); });
  for (int n = 0; n < 2000 && parkedCount() < 2; ++n) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"start0", "start1", "answer0", "start2"}));
    parked.clear();  // the other two end without a next step
  }
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(starter.Pending(), 0u);
}

TEST(TaskStarter, ANextStepAfterStopIsDroppedAndItsSlotGivenBack) {
  auto held = std::make_shared<int>(0);
  std::optional<TaskStarter::Slot> parked;
  std::atomic<bool> ran{false}, started{false};
  TaskStarter starter;
  starter.Start(0ms, [&](TaskStarter::Slot slot) {
    parked.emplace(std::move(slot));
    started = true;
  });
  for (int n = 0; n < 2000 && !started.load(); ++n) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started.load());
  starter.Stop();
  EXPECT_EQ(starter.Pending(), 1u);
  std::move(*parked).Then([&ran, held](TaskStarter::Slot) { ran = true; });
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(starter.Pending(), 0u);
  EXPECT_TRUE(starter.WaitIdle(0ms));
}

// Encoding a minute must not take the processor from the threads daemons
// wait on: the starter's threads run at a lower priority than the rest.
TEST(TaskStarter, ItsThreadsRunAtALowerPriority) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::atomic<int> theirs{-100};
  TaskStarter starter;
  starter.Start(0ms, [&](TaskStarter::Slot) { theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(theirs.load(), std::min(ours + TaskStarter::kDefaultNice, 19));
}

// A flush's jobs are prepared at once (the minute encoded and compressed),
// each is then started at its own time; preparing counts neither against the
// limit of jobs in progress nor against the backlog.
TEST(TaskStarter, PreparedJobsArePreparedAtOnceAndStartedAtTheirTime) {
  TaskStarter starter(1, 1);
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::duration>> seen;
  const auto t0 = Clock::now();
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::move(what), Clock::now() - t0);
  };
  std::vector<std::pair<std::chrono::milliseconds, TaskStarter::Prepare>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.emplace_back(std::chrono::milliseconds(100 + 100 * i), [&, i]() -> Job {
      note("prepare" + std::to_string(i));
      return [&, i](TaskStarter::Slot) { note("job" + std::to_string(i)); };
    });
  }
  starter.StartPrepared(std::move(jobs));
  ASSERT_TRUE(starter.WaitIdle(10s));
  EXPECT_EQ(starter.Dropped(), 0u);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 6u);
  // Preparations run side by side, in any order; the jobs in theirs.
  std::set<std::string> prepared;
  for (size_t k = 0; k < 3; ++k) {
    prepared.insert(seen[k].first);
    EXPECT_LT(seen[k].second, 100ms);
    EXPECT_EQ(seen[3 + k].first, "job" + std::to_string(k));
    EXPECT_GE(seen[3 + k].second, std::chrono::milliseconds(100 + 100 * k));
  }
  EXPECT_EQ(prepared, (std::set<std::string>{"prepare0", "prepare1", "prepare2"}));
}

// A processor that has fallen behind drops the minutes it could not encode
// in time, rather than hold every minute until it catches up.
TEST(TaskStarter, APreparationLateByMoreThanTheLagIsDroppedAndLogged) {
  testutil::CapturedLog log;
  auto held = std::make_shared<int>(0);
  std::atomic<bool> lateRan{false};
  {
    TaskStarter starter(10, 10, 1, 0, 50ms);
    std::vector<std::pair<std::chrono::milliseconds, TaskStarter::Prepare>> jobs;
    jobs.emplace_back(0ms, []() -> Job {
      std::this_thread::sleep_for(200ms);  // the one thread is busy well past the lag
      return [](TaskStarter::Slot) {};
    });
    jobs.emplace_back(0ms, [&lateRan, held]() -> Job {
      lateRan = true;
      return [](TaskStarter::Slot) {};
    });
    starter.StartPrepared(std::move(jobs));
    ASSERT_TRUE(starter.WaitIdle(10s));
    EXPECT_EQ(starter.Dropped(), 1u);
  }
  EXPECT_FALSE(lateRan.load());
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_NE(log.Text().find("dropped 1 submissions: not yet encoded 50 ms after their start time"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace proxy

#include "proxy/task_starter.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "apm/util/log.h"
#include "base/mutex.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

struct TaskStarter::State {
  mutable base::Mutex mu;
  std::condition_variable changed;                               // a job was added, ended, or stopping was set
  std::multimap<Clock::time_point, Job> waiting GUARDED_BY(mu);  // not yet due, by start time
  std::deque<Job> ready GUARDED_BY(mu);                          // due, oldest first
  size_t running GUARDED_BY(mu) = 0;
  size_t dropped GUARDED_BY(mu) = 0;
  size_t maxRunning = 1;  // set before the dispatcher starts
  size_t maxBacklog = 1;  // set before the dispatcher starts
  bool stopping GUARDED_BY(mu) = false;
};

TaskStarter::TaskStarter(size_t maxRunning, size_t maxBacklog) : state_(std::make_shared<State>()) {
  state_->maxRunning = std::max<size_t>(maxRunning, 1);
  state_->maxBacklog = std::max<size_t>(maxBacklog, 1);
  dispatcher_ = std::thread([this] { Dispatch(); });
}

TaskStarter::~TaskStarter() { Stop(); }

void TaskStarter::Stop() {
  std::multimap<Clock::time_point, Job> waiting;
  std::deque<Job> ready;
  {
    base::MutexLock lk(state_->mu);
    state_->stopping = true;
    waiting.swap(state_->waiting);
    ready.swap(state_->ready);
  }
  state_->changed.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void TaskStarter::Start(std::chrono::milliseconds delay, Job job) {
  {
    base::MutexLock lk(state_->mu);
    state_->waiting.emplace(Clock::now() + delay, std::move(job));
  }
  state_->changed.notify_all();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the jobs are moved from, via a structured binding
void TaskStarter::Start(std::vector<std::pair<std::chrono::milliseconds, Job>> jobs) {
  const auto now = Clock::now();
  {
    base::MutexLock lk(state_->mu);
    for (auto& [delay, job] : jobs) state_->waiting.emplace(now + delay, std::move(job));
  }
  state_->changed.notify_all();
}

bool TaskStarter::WaitIdle(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  base::UniqueLock lk(state_->mu);
  while (!state_->waiting.empty() || !state_->ready.empty() || state_->running > 0) {
    if (state_->changed.wait_until(lk.native(), deadline) == std::cv_status::timeout)
      return state_->waiting.empty() && state_->ready.empty() && state_->running == 0;
  }
  return true;
}

size_t TaskStarter::Pending() const {
  base::MutexLock lk(state_->mu);
  return state_->waiting.size() + state_->ready.size() + state_->running;
}

size_t TaskStarter::Dropped() const {
  base::MutexLock lk(state_->mu);
  return state_->dropped;
}

void TaskStarter::Dispatch() {
  std::shared_ptr<State> st = state_;
  base::UniqueLock lk(st->mu);
  bool reportedFailure = false;
  // Drops are logged at the first one and then at most once a minute, with
  // the count since the last line: an outage can drop thousands.
  size_t droppedUnreported = 0;
  std::optional<Clock::time_point> lastDropLine;
  std::vector<Job> toFree;
  while (!st->stopping) {
    const auto now = Clock::now();
    while (!st->waiting.empty() && st->waiting.begin()->first <= now) {
      st->ready.push_back(std::move(st->waiting.begin()->second));
      st->waiting.erase(st->waiting.begin());
    }
    while (st->ready.size() > st->maxBacklog) {
      toFree.push_back(std::move(st->ready.front()));
      st->ready.pop_front();
      ++st->dropped;
      ++droppedUnreported;
    }
    const bool report = droppedUnreported > 0 && (!lastDropLine || now - *lastDropLine >= std::chrono::minutes(1));
    if (!toFree.empty() || report) {
      const size_t count = droppedUnreported, backlog = st->ready.size(), running = st->running;
      if (report) {
        droppedUnreported = 0;
        lastDropLine = now;
      }
      // What a dropped job holds (a minute of measurements) is freed, and
      // the line written, without holding up the jobs that wait.
      lk.Unlock();
      toFree.clear();
      if (report) {
        apm::util::StdLog().Printf(
            "dropped {} submissions: {} more were waiting for one of {} running to end (backend slow or unreachable)\n",
            count, backlog, running);
      }
      lk.Lock();
      continue;
    }
    if (st->ready.empty() || st->running >= st->maxRunning) {
      if (st->waiting.empty()) {
        st->changed.wait(lk.native());
      } else {
        st->changed.wait_until(lk.native(), st->waiting.begin()->first);
      }
      continue;
    }
    // Held by pointer so that the job survives a failure to start its thread.
    auto job = std::make_shared<Job>(std::move(st->ready.front()));
    st->ready.pop_front();
    ++st->running;
    lk.Unlock();
    try {
      // Detached: a job may wait on the backend for minutes, and the process
      // ends without waiting for it. The state outlives the starter.
      std::thread([st, job] {
        (*job)();
        {
          base::MutexLock g(st->mu);
          --st->running;
        }
        st->changed.notify_all();
      }).detach();
      lk.Lock();
    } catch (const std::system_error& e) {
      // No thread to be had right now: keep the job and try again shortly,
      // rather than lose a minute of measurements.
      if (!reportedFailure) apm::util::StdLog().Printf("could not start a submission task: {}\n", e.what());
      reportedFailure = true;
      lk.Lock();
      --st->running;
      st->waiting.emplace(Clock::now() + std::chrono::milliseconds(100), std::move(*job));
    }
  }
}

}  // namespace proxy

#include "proxy/task_starter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "apm/util/log.h"
#include "base/mutex.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

struct TaskStarter::State {
  mutable base::Mutex mu;
  std::condition_variable changed;                               // work came, a slot was freed, or stopping was set
  std::multimap<Clock::time_point, Job> waiting GUARDED_BY(mu);  // not yet due, by start time
  std::deque<Job> ready GUARDED_BY(mu);                          // due, oldest first
  // Next steps of jobs in progress; each holds a slot already counted in running.
  std::deque<Job> next GUARDED_BY(mu);
  // Jobs to prepare, with their start times, in the order handed over.
  std::deque<std::pair<Clock::time_point, Prepare>> preparing GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;
  size_t inPreparation GUARDED_BY(mu) = 0;  // taken from `preparing`, job not yet returned
  size_t dropped GUARDED_BY(mu) = 0;
  // Drops are logged at the first one and then at most once a minute, with
  // the count since the last line: an outage can drop thousands.
  size_t droppedUnreported GUARDED_BY(mu) = 0;
  size_t staleUnreported GUARDED_BY(mu) = 0;
  std::optional<Clock::time_point> lastDropLine GUARDED_BY(mu);
  size_t maxRunning = 1;                           // set before the threads start
  size_t maxBacklog = 1;                           // set before the threads start
  std::chrono::milliseconds maxPreparationLag{0};  // set before the threads start
  bool stopping GUARDED_BY(mu) = false;

  void Release() {
    {
      base::MutexLock lk(mu);
      --running;
    }
    changed.notify_all();
  }
};

TaskStarter::Slot& TaskStarter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (st_) st_->Release();
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

TaskStarter::Slot::~Slot() {
  if (st_) st_->Release();
}

void TaskStarter::Slot::Then(std::move_only_function<void(Slot)> step) && {
  if (!st_) {
    step(Slot());
    return;
  }
  std::shared_ptr<State> st = std::exchange(st_, nullptr);
  {
    base::MutexLock lk(st->mu);
    if (!st->stopping) {
      st->next.push_back(std::move(step));
      step = nullptr;
    }
  }
  if (step) {
    // Stopped: the step goes (outside the lock: it may hold a slot of its
    // own) and this one is given back.
    step = nullptr;
    st->Release();
    return;
  }
  st->changed.notify_all();
}

TaskStarter::TaskStarter(size_t maxRunning, size_t maxBacklog, size_t threads, int nice,
                         std::chrono::milliseconds maxPreparationLag)
    : state_(std::make_shared<State>()) {
  state_->maxPreparationLag = maxPreparationLag;
  state_->maxRunning = std::max<size_t>(maxRunning, 1);
  state_->maxBacklog = std::max<size_t>(maxBacklog, 1);
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([st = state_, nice] {
      // Linux gives each thread its own nice value. Raising it needs no
      // privilege; where it fails the thread just keeps the process's.
      if (nice > 0) {
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(current + nice, 19));
      }
      Work(st);
    });
  }
}

TaskStarter::~TaskStarter() { Stop(); }

void TaskStarter::Stop() {
  std::multimap<Clock::time_point, Job> waiting;
  std::deque<Job> ready, next;
  std::deque<std::pair<Clock::time_point, Prepare>> preparing;
  {
    base::MutexLock lk(state_->mu);
    state_->stopping = true;
    waiting.swap(state_->waiting);
    ready.swap(state_->ready);
    next.swap(state_->next);
    preparing.swap(state_->preparing);
    state_->running -= next.size();
  }
  state_->changed.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // What the dropped jobs hold is freed here, outside the lock.
}

void TaskStarter::Start(std::chrono::milliseconds delay, Job job) {
  {
    base::MutexLock lk(state_->mu);
    if (state_->stopping) return;
    state_->waiting.emplace(Clock::now() + delay, std::move(job));
  }
  state_->changed.notify_all();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the jobs are moved from, via a structured binding
void TaskStarter::Start(std::vector<std::pair<std::chrono::milliseconds, Job>> jobs) {
  const auto now = Clock::now();
  {
    base::MutexLock lk(state_->mu);
    if (state_->stopping) return;
    auto hint = state_->waiting.end();
    for (auto& [delay, job] : jobs) hint = std::next(state_->waiting.emplace_hint(hint, now + delay, std::move(job)));
  }
  state_->changed.notify_all();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the jobs are moved from, via a structured binding
void TaskStarter::StartPrepared(std::vector<std::pair<std::chrono::milliseconds, Prepare>> jobs) {
  const auto now = Clock::now();
  {
    base::MutexLock lk(state_->mu);
    if (state_->stopping) return;
    for (auto& [delay, prepare] : jobs) state_->preparing.emplace_back(now + delay, std::move(prepare));
  }
  state_->changed.notify_all();
}

bool TaskStarter::WaitIdle(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto idle = [&]() REQUIRES(state_->mu) {
    return state_->waiting.empty() && state_->ready.empty() && state_->next.empty() && state_->preparing.empty() &&
           state_->running == 0 && state_->inPreparation == 0;
  };
  base::UniqueLock lk(state_->mu);
  while (!idle()) {
    if (state_->changed.wait_until(lk.native(), deadline) == std::cv_status::timeout) return idle();
  }
  return true;
}

size_t TaskStarter::Pending() const {
  base::MutexLock lk(state_->mu);
  return state_->preparing.size() + state_->inPreparation + state_->waiting.size() + state_->ready.size() +
         state_->running;
}

size_t TaskStarter::Dropped() const {
  base::MutexLock lk(state_->mu);
  return state_->dropped;
}

void TaskStarter::Work(const std::shared_ptr<State>& st) {
  base::UniqueLock lk(st->mu);
  std::vector<Job> toFree;
  std::vector<Prepare> staleFree;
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
      ++st->droppedUnreported;
    }
    while (!st->preparing.empty() && st->preparing.front().first + st->maxPreparationLag < now) {
      staleFree.push_back(std::move(st->preparing.front().second));
      st->preparing.pop_front();
      ++st->dropped;
      ++st->staleUnreported;
    }
    const bool report = (st->droppedUnreported > 0 || st->staleUnreported > 0) &&
                        (!st->lastDropLine || now - *st->lastDropLine >= std::chrono::minutes(1));
    if (!toFree.empty() || !staleFree.empty() || report) {
      const size_t count = st->droppedUnreported, stale = st->staleUnreported, backlog = st->ready.size(),
                   running = st->running;
      if (report) {
        st->droppedUnreported = 0;
        st->staleUnreported = 0;
        st->lastDropLine = now;
      }
      // What a dropped job holds (a minute of measurements) is freed, and
      // the line written, without holding up the jobs that wait.
      lk.Unlock();
      toFree.clear();
      staleFree.clear();
      if (report && count > 0) {
        apm::util::StdLog().Printf(
            "dropped {} submissions: {} more were waiting for one of {} running to end (backend slow or unreachable)\n",
            count, backlog, running);
      }
      if (report && stale > 0) {
        apm::util::StdLog().Printf(
            "dropped {} submissions: not yet encoded {} ms after their start time (processor overloaded)\n", stale,
            st->maxPreparationLag.count());
      }
      lk.Lock();
      continue;
    }
    // Next steps first (their answer is in), then due jobs, then
    // preparations: a minute being encoded must not hold up sends that are
    // ready, above all the forwards of new servers.
    Job job;
    if (!st->next.empty()) {
      job = std::move(st->next.front());
      st->next.pop_front();
    } else if (!st->ready.empty() && st->running < st->maxRunning) {
      job = std::move(st->ready.front());
      st->ready.pop_front();
      ++st->running;
    } else if (!st->preparing.empty()) {
      auto [at, prepare] = std::move(st->preparing.front());
      st->preparing.pop_front();
      ++st->inPreparation;
      lk.Unlock();
      Job prepared = prepare();
      prepare = nullptr;  // what only the preparation needed goes now
      lk.Lock();
      --st->inPreparation;
      if (prepared && !st->stopping) {
        st->waiting.emplace(at, std::move(prepared));
      } else {
        lk.Unlock();
        prepared = nullptr;
        lk.Lock();
      }
      st->changed.notify_all();
      continue;
    } else {
      if (st->waiting.empty()) {
        st->changed.wait(lk.native());
      } else {
        // A copy: another thread may take the job (and free its node) meanwhile.
        const Clock::time_point due = st->waiting.begin()->first;
        st->changed.wait_until(lk.native(), due);
      }
      continue;
    }
    lk.Unlock();
    job(Slot(st));
    job = nullptr;  // what the job holds goes before the next one starts
    lk.Lock();
  }
}

}  // namespace proxy

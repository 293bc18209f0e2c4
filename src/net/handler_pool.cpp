#include "net/handler_pool.h"
#include "base/mutex.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace net {

namespace {

// Tasks that may wait for an awake worker (one inside a task, or about to
// take one) before a sleeping worker is woken: a worker that finishes takes
// the next task without a wake-up, and a wake-up (a context switch) costs
// more than a short handler. On a small machine it was most of a request's CPU.
constexpr size_t kTasksPerAwakeWorker = 16;

// How often the overseer looks for tasks that wait behind workers that are
// all blocked. A task waits at most about two of these before it gets a worker.
constexpr auto kOverseerTick = std::chrono::milliseconds(1);
// Ticks with an empty queue after which the overseer sleeps until needed.
constexpr int kOverseerQuietTicks = 50;

}  // namespace

struct HandlerPool::State {
  base::Mutex mu;
  std::condition_variable cv;      // a task for a sleeping worker, or stopping
  std::condition_variable exited;  // a worker ended
  std::condition_variable watch;   // the overseer's: stopping, or tasks to watch
  struct Queued {
    std::move_only_function<void()> run;
    bool waits;
  };
  std::deque<Queued> queue GUARDED_BY(mu);
  // A sleeping worker that is woken leaves `waiting` at once (the waker
  // counts it out and leaves a token), so that the next Submit does not wake
  // it a second time.
  size_t threads GUARDED_BY(mu) = 0;
  size_t running GUARDED_BY(mu) = 0;        // workers inside a task
  size_t running_waits GUARDED_BY(mu) = 0;  // of them, inside a task that may wait
  size_t waiting GUARDED_BY(mu) = 0;        // workers asleep and not yet woken
  size_t tokens GUARDED_BY(mu) = 0;         // wake-ups sent and not yet taken by a worker
  uint64_t taken GUARDED_BY(mu) = 0;        // tasks taken from the queue so far
  bool stop GUARDED_BY(mu) = false;
  bool overseer_started GUARDED_BY(mu) = false;
  bool overseer_asleep GUARDED_BY(mu) = false;
  // Set before the first task, read-only afterwards.
  std::chrono::milliseconds idle_exit{0};
  size_t warm = 0;
  size_t max_threads = SIZE_MAX;
  size_t max_queued = SIZE_MAX;
  // Workers are joined, not detached, so that a worker's thread-exit work
  // (library thread-local clean-up) is over before the pool is gone. A worker
  // that ends moves its own entry to `ended`; the next Submit or the
  // destructor joins it.
  std::list<std::thread> workers GUARDED_BY(mu);
  std::list<std::thread> ended GUARDED_BY(mu);
  std::thread overseer GUARDED_BY(mu);  // joined by the destructor
};

namespace {

using State = HandlerPool::State;
using WorkerEntry = std::list<std::thread>::iterator;

void JoinAll(std::list<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the thread's share of the state, moved in by std::thread
void Worker(std::shared_ptr<State> s, WorkerEntry self) {
  // Also waits until the spawner has stored this thread in its entry.
  base::UniqueLock lk(s->mu);
  auto deadline = std::chrono::steady_clock::now() + s->idle_exit;
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front().run);
      bool waits = s->queue.front().waits;
      s->queue.pop_front();
      ++s->taken;
      ++s->running;
      s->running_waits += waits;
      lk.Unlock();
      task();
      task = nullptr;  // release the task's captures before counting as idle
      lk.Lock();
      --s->running;
      s->running_waits -= waits;
      deadline = std::chrono::steady_clock::now() + s->idle_exit;
      continue;
    }
    if (s->stop) break;
    ++s->waiting;
    auto st = s->cv.wait_until(lk.native(), deadline);
    if (s->tokens > 0)
      --s->tokens;  // woken: the waker counted this worker out
    else
      --s->waiting;
    if (st == std::cv_status::timeout && s->queue.empty() && !s->stop) {
      if (s->threads > s->warm) break;
      deadline = std::chrono::steady_clock::now() + s->idle_exit;
    }
  }
  --s->threads;
  s->ended.splice(s->ended.end(), s->workers, self);
  s->exited.notify_all();
}

// Wakes sleeping workers, then starts new ones, up to n in all (under mu).
// Returns how many were woken and started; *woken says how many were woken
// (the caller notifies them after unlocking).
size_t StartWorkers(State& st, const std::shared_ptr<State>& s, size_t n, size_t* woken) REQUIRES(st.mu) {
  *woken = std::min(n, st.waiting);
  st.waiting -= *woken;
  st.tokens += *woken;
  size_t started = 0;
  for (n -= *woken; n > 0 && st.threads < st.max_threads; --n, ++started) {
    auto self = st.workers.emplace(st.workers.end());
    try {
      *self = std::thread(Worker, s, self);
      ++st.threads;
    } catch (const std::system_error&) {
      // No thread to be had: the tasks wait for workers that are running.
      st.workers.erase(self);
      break;
    }
  }
  return *woken + started;
}

void Notify(State& s, size_t woken) {
  // Not notify_all: the other sleepers would wake only to sleep again.
  for (size_t i = 0; i < woken; ++i) s.cv.notify_one();
}

// Queued tasks may wait for awake workers. The overseer makes sure that a
// task does not wait long behind workers that are blocked (on the backend,
// on a full queue), or behind workers that do not keep up.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the thread's share of the state, moved in by std::thread
void Overseer(std::shared_ptr<State> s) {
  base::UniqueLock lk(s->mu);
  uint64_t seen = s->taken;
  bool queued_before = false;
  size_t backlog = 0;  // queued at the last tick
  int quiet = 0;
  while (!s->stop) {
    if (s->queue.empty() && ++quiet > kOverseerQuietTicks) {
      s->overseer_asleep = true;
      while (!s->stop && s->queue.empty()) s->watch.wait(lk.native());
      s->overseer_asleep = false;
      quiet = 0;
      seen = s->taken;
      queued_before = false;
      continue;
    }
    if (!s->queue.empty()) quiet = 0;
    s->watch.wait_for(lk.native(), kOverseerTick);
    if (s->stop) break;
    // Stalled: tasks waited a whole tick, no worker took one, and every
    // awake worker is inside a task (a worker that was woken and not yet
    // scheduled, on a busy machine, will take one: no more are woken for it).
    // Every queued task then gets a worker. Behind: the workers took fewer
    // tasks in the tick than were waiting at its start; one more helps.
    bool queued = !s->queue.empty();
    bool all_inside = s->tokens == 0 && s->threads - s->waiting == s->running;
    size_t more = 0;
    if (queued && queued_before && s->taken == seen && all_inside)
      more = s->queue.size();
    else if (queued && queued_before && s->tokens == 0 && s->taken - seen < backlog)
      more = 1;
    if (more > 0) {
      size_t woken = 0;
      StartWorkers(*s, s, more, &woken);
      lk.Unlock();
      Notify(*s, woken);
      lk.Lock();
    }
    queued_before = !s->queue.empty();
    backlog = s->queue.size();
    seen = s->taken;
  }
}

}  // namespace

HandlerPool::HandlerPool(std::chrono::milliseconds idleExit, size_t warm, size_t maxThreads, size_t maxQueued)
    : state_(std::make_shared<State>()) {
  state_->idle_exit = idleExit;
  state_->warm = warm;
  state_->max_threads = std::max<size_t>(maxThreads, 1);
  state_->max_queued = maxQueued;
}

HandlerPool::~HandlerPool() {
  std::list<std::thread> ended;
  std::thread overseer;
  {
    base::UniqueLock lk(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    state_->watch.notify_all();
    // Idle workers end at once; busy ones are not waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (state_->threads != state_->running &&
           state_->exited.wait_until(lk.native(), deadline) == std::cv_status::no_timeout) {
    }
    ended.swap(state_->ended);
    for (auto& t : state_->workers) t.detach();
    overseer.swap(state_->overseer);
  }
  if (overseer.joinable()) overseer.join();
  JoinAll(ended);
}

size_t HandlerPool::TrySubmitBatch(std::span<std::move_only_function<void()>> tasks,
                                   std::span<const HandlerRun> kinds) {
  if (tasks.empty()) return 0;
  std::list<std::thread> ended;
  State& s = *state_;
  base::UniqueLock lk(s.mu);
  ended.swap(s.ended);
  size_t accepted = 0;
  bool any_waits = false;
  for (auto& task : tasks) {
    // Room: workers not inside a task (idle, or started and not yet at their
    // first task), workers that may still be started, and the queue's places.
    size_t free = s.threads - s.running;
    size_t startable = s.threads < s.max_threads ? s.max_threads - s.threads : 0;
    if (s.queue.size() >= free + startable && s.queue.size() - free - startable >= s.max_queued) break;
    bool waits = accepted < kinds.size() && kinds[accepted] == HandlerRun::kWaits;
    s.queue.push_back(State::Queued{std::move(task), waits});
    any_waits = any_waits || waits;
    ++accepted;
  }
  size_t woken = 0;
  bool wake_overseer = false;
  if (accepted > 0) {
    size_t n = s.queue.size();
    // A worker inside a task that may wait will not come for the next one soon.
    size_t awake = s.threads - s.waiting - s.running_waits;
    size_t free = s.threads - s.waiting - s.running;  // awake and not inside a task
    if (!s.overseer_started) {
      try {
        s.overseer = std::thread(Overseer, state_);
        s.overseer_started = true;
      } catch (const std::system_error&) {
        // Without an overseer no task waits for a busy worker.
      }
    }
    size_t more = 0;  // workers to wake or start
    // A task that may wait must not hold up the ones queued behind it either.
    if (!s.overseer_started || any_waits)
      more = n > free ? n - free : 0;
    else if (awake == 0)
      more = 1;
    while ((awake + more) * kTasksPerAwakeWorker < n) ++more;
    size_t given = StartWorkers(s, state_, more, &woken);
    // Tasks left to workers that were already awake are watched.
    wake_overseer = n > given && s.overseer_asleep;
  }
  lk.Unlock();
  Notify(s, woken);
  if (wake_overseer) s.watch.notify_one();
  JoinAll(ended);  // workers that ended on their own are at, or near, their exit
  return accepted;
}

size_t HandlerPool::Threads() const {
  base::MutexLock lk(state_->mu);
  return state_->threads;
}

size_t HandlerPool::Busy() const {
  State& s = *state_;
  base::MutexLock lk(s.mu);
  // A queued task that a free worker is about to take is as good as running.
  return s.running + std::min(s.queue.size(), s.threads - s.running);
}

}  // namespace net

#include "net/handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace net {

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable cv;      // a task queued, or stopping
  std::condition_variable exited;  // a worker ended
  std::deque<std::move_only_function<void()>> queue;  // guarded by mu
  size_t threads = 0;  // guarded by mu
  size_t running = 0;  // workers inside a task; guarded by mu
  size_t waiting = 0;  // workers blocked waiting for a task; guarded by mu
  size_t spinning = 0; // workers briefly polling before they block; guarded by mu
  std::atomic<size_t> queued{0};  // queue.size(), readable without mu
  bool stop = false;   // guarded by mu
  std::chrono::milliseconds idle_exit{0};
  size_t warm = 0;
  size_t max_threads = SIZE_MAX;
  size_t max_queued = SIZE_MAX;
  // Workers are joined, not detached, so that a worker's thread-exit work
  // (library thread-local clean-up) is over before the pool is gone. A worker
  // that ends moves its own entry to `ended`; the next Submit or the
  // destructor joins it. Both guarded by mu.
  std::list<std::thread> workers;
  std::list<std::thread> ended;
};

namespace {

using WorkerEntry = std::list<std::thread>::iterator;

void JoinAll(std::list<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void Worker(std::shared_ptr<HandlerPool::State> s, WorkerEntry self) {
  // Also waits until Submit has stored this thread in its entry.
  std::unique_lock lk(s->mu);
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued.store(s->queue.size(), std::memory_order_relaxed);
      ++s->running;
      lk.unlock();
      task();
      task = nullptr;  // release the task's captures before counting as idle
      lk.lock();
      --s->running;
      continue;
    }
    if (s->stop) break;
    // A short poll before sleeping spares a wake-up per request under load;
    // yielding (not spinning) leaves the core to the I/O thread when it needs it.
    ++s->spinning;
    lk.unlock();
    for (int i = 0; i < 64 && s->queued.load(std::memory_order_relaxed) == 0; ++i) std::this_thread::yield();
    lk.lock();
    --s->spinning;
    if (!s->queue.empty() || s->stop) continue;
    ++s->waiting;
    bool woke = s->cv.wait_for(lk, s->idle_exit, [&] { return !s->queue.empty() || s->stop; });
    --s->waiting;
    if (!woke && s->threads > s->warm) break;
  }
  --s->threads;
  s->ended.splice(s->ended.end(), s->workers, self);
  s->exited.notify_all();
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
  {
    std::unique_lock lk(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    // Idle workers end at once; busy ones are not waited for.
    state_->exited.wait_for(lk, std::chrono::seconds(1),
                            [&] { return state_->waiting == 0 && state_->spinning == 0; });
    ended.swap(state_->ended);
    for (auto& t : state_->workers) t.detach();
  }
  JoinAll(ended);
}

bool HandlerPool::TrySubmit(std::move_only_function<void()>&& task) {
  std::list<std::thread> ended;
  std::unique_lock lk(state_->mu);
  ended.swap(state_->ended);
  State& s = *state_;
  // Room: workers not inside a task (idle, or started and not yet at their
  // first task), workers that may still be started, and the queue's places.
  size_t free = s.threads - s.running;
  size_t startable = s.threads < s.max_threads ? s.max_threads - s.threads : 0;
  if (s.queue.size() >= free + startable && s.queue.size() - free - startable >= s.max_queued) {
    lk.unlock();
    JoinAll(ended);
    return false;
  }
  state_->queue.push_back(std::move(task));
  state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
  size_t n = state_->queue.size();
  if (n <= state_->spinning) {
    // a polling worker takes it
  } else if (n <= state_->spinning + state_->waiting) {
    state_->cv.notify_one();
  } else if (state_->threads >= state_->max_threads) {
    // at the bound: the task waits for a worker
  } else {
    auto self = state_->workers.emplace(state_->workers.end());
    try {
      *self = std::thread(Worker, state_, self);
      ++state_->threads;
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a worker that is running.
      state_->workers.erase(self);
    }
  }
  lk.unlock();
  JoinAll(ended);  // workers that ended on their own are at, or near, their exit
  return true;
}

size_t HandlerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t HandlerPool::Busy() const {
  std::lock_guard lk(state_->mu);
  // Workers polling for a task have none: they are idle, not busy.
  return state_->threads - state_->waiting - state_->spinning;
}

}  // namespace net

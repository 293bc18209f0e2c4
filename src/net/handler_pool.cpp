#include "net/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <atomic>
#include <mutex>
#include <thread>

namespace net {

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable cv;      // a task queued, or stopping
  std::condition_variable exited;  // a worker ended
  std::deque<std::move_only_function<void()>> queue;  // guarded by mu
  size_t threads = 0;  // guarded by mu
  size_t waiting = 0;  // workers blocked waiting for a task; guarded by mu
  size_t spinning = 0; // workers briefly polling before they block; guarded by mu
  std::atomic<size_t> queued{0};  // queue.size(), readable without mu
  bool stop = false;   // guarded by mu
  std::chrono::milliseconds idle_exit{0};
  size_t warm = 0;
};

namespace {

void Worker(std::shared_ptr<HandlerPool::State> s) {
  std::unique_lock lk(s->mu);
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued.store(s->queue.size(), std::memory_order_relaxed);
      lk.unlock();
      task();
      task = nullptr;  // release the task's captures before counting as idle
      lk.lock();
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
  s->exited.notify_all();
}

}  // namespace

HandlerPool::HandlerPool(std::chrono::milliseconds idleExit, size_t warm) : state_(std::make_shared<State>()) {
  state_->idle_exit = idleExit;
  state_->warm = warm;
}

HandlerPool::~HandlerPool() {
  std::unique_lock lk(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
  // Idle workers end at once; busy ones are not waited for.
  state_->exited.wait_for(lk, std::chrono::seconds(1), [&] { return state_->waiting == 0; });
}

void HandlerPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lk(state_->mu);
  state_->queue.push_back(std::move(task));
  state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
  size_t n = state_->queue.size();
  if (n <= state_->spinning) return;  // a polling worker takes it
  if (n <= state_->spinning + state_->waiting) {
    state_->cv.notify_one();
    return;
  }
  ++state_->threads;
  lk.unlock();
  std::thread(Worker, state_).detach();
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

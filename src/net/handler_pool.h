// Runs every request as its own task. A task is queued for the workers that
// are awake (inside a task, or about to take one); a sleeping worker is woken,
// or a new one started, when none is awake or the queue is long for the
// awake ones. A task said to wait (on the backend, on a full queue) gets a
// worker of its own at once, and a worker inside such a task does not count
// as awake, so that nothing queues behind it. An overseer gives every queued
// task a worker of its own when all awake workers are stuck inside tasks (a
// handler may block on the backend or on a full queue for as long as it
// needs). Up to maxThreads; past that tasks wait in a queue of maxQueued, and
// past that they are refused. A worker left idle for idleExit ends, down to
// `warm` workers. The server's values are in limits.h (handlerIdleExit,
// handlerWarmThreads, maxHandlerThreads, maxQueuedRequests); without the
// last two the pool has no bound (tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "net/handler_run.h"

namespace net {

class HandlerPool {
 public:
  HandlerPool(std::chrono::milliseconds idleExit, size_t warm, size_t maxThreads = SIZE_MAX,
              size_t maxQueued = SIZE_MAX);
  // Idle workers end and are joined; a worker still inside a task finishes
  // it first, detached (the pool's state lives as long as its last worker).
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Never waits for a worker: queues the task, waking or starting a worker
  // when the task needs one (see above). False, with `task` left as it was, when the
  // workers are all busy at their bound and the queue is full.
  bool TrySubmit(std::move_only_function<void()>&& task) { return TrySubmitBatch({&task, 1}) == 1; }
  // As TrySubmit for several tasks with one lock and at most the wake-ups
  // they need together. Returns how many were taken, from the first on; the
  // others are left as they were. `kinds`, when given, has one entry per task,
  // kPool or kWaits (none: all kPool).
  size_t TrySubmitBatch(std::span<std::move_only_function<void()>> tasks, std::span<const HandlerRun> kinds = {});
  // As TrySubmit, for callers that do not fill the pool (tests).
  void Submit(std::move_only_function<void()> task) { (void)TrySubmit(std::move(task)); }

  size_t Threads() const;
  // Tasks running or about to: workers inside a task, and queued tasks that
  // a worker not inside one is there to take (not those waiting at the bound).
  size_t Busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net

// Runs every request as its own task. Workers are added whenever all are
// busy (a handler may block on the backend or on a full queue for as long as
// it needs), up to maxThreads; past that tasks wait in a queue of maxQueued,
// and past that they are refused. A worker left idle for idleExit ends, down
// to `warm` workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace net {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(10), size_t warm = 2,
                       size_t maxThreads = SIZE_MAX, size_t maxQueued = SIZE_MAX);
  // Idle workers end and are joined; a worker still inside a task finishes
  // it first, detached (the pool's state lives as long as its last worker).
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Never waits for a worker: starts one when none is free and the bound
  // allows, or queues the task. False, with `task` left as it was, when the
  // workers are all busy at their bound and the queue is full.
  bool TrySubmit(std::move_only_function<void()>&& task);
  // As TrySubmit, for callers that do not fill the pool (tests).
  void Submit(std::move_only_function<void()> task) { (void)TrySubmit(std::move(task)); }

  size_t Threads() const;
  size_t Busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net

// Runs every request as its own task. Workers are added whenever all are
// busy (a handler may block on the backend or on a full queue for as long as
// it needs), and a worker left idle for idleExit ends, down to `warm` workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace net {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(10), size_t warm = 2);
  // Idle workers end and are joined; a worker still inside a task finishes
  // it first, detached (the pool's state lives as long as its last worker).
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Never waits for a worker: starts one when none is free.
  void Submit(std::move_only_function<void()> task);

  size_t Threads() const;
  size_t Busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net

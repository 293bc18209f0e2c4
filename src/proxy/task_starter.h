// Starts background jobs (the submissions) on threads of their own, each at
// its start time, so that whoever hands a job over never waits for a thread to
// be created.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace proxy {

using Job = std::move_only_function<void()>;

class TaskStarter {
 public:
  // Threads the process's submissions may hold at once. Daemons can make
  // jobs (an upload from an unknown server forwards at once); past this many
  // running, jobs wait for a thread to end instead of each taking its own.
  static constexpr size_t kDefaultMaxRunning = 256;

  explicit TaskStarter(size_t maxRunning = kDefaultMaxRunning);
  // Stops starting jobs; jobs not started yet are dropped, running ones go on.
  ~TaskStarter();
  TaskStarter(const TaskStarter&) = delete;
  TaskStarter& operator=(const TaskStarter&) = delete;

  // Runs `job` on a thread of its own once `delay` has passed and fewer than
  // maxRunning jobs are running.
  void Start(std::chrono::milliseconds delay, Job job);
  // The same for many jobs, handed over at once.
  void Start(std::vector<std::pair<std::chrono::milliseconds, Job>> jobs);

  // Waits until no job is waiting or running; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Jobs waiting for their start time plus jobs running.
  size_t Pending() const;

 private:
  struct State;
  void Dispatch();

  std::shared_ptr<State> state_;
  std::thread dispatcher_;
};

// The starter of the process's submissions, made on first use.
TaskStarter& submissionStarter();

}  // namespace proxy

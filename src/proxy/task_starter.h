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
  // Enough for a minute's flush of a thousand environments against a backend
  // that takes a minute to answer each.
  static constexpr size_t kDefaultMaxRunning = 1024;
  // Jobs due to start that may wait for a thread. Past this many, the one
  // that has waited longest is dropped (and logged): while the backend does
  // not answer, jobs arrive faster than threads come free, and keeping them
  // all would let memory grow for as long as the outage lasts.
  static constexpr size_t kDefaultMaxBacklog = 4096;

  explicit TaskStarter(size_t maxRunning = kDefaultMaxRunning, size_t maxBacklog = kDefaultMaxBacklog);
  // Stops starting jobs; jobs not started yet are dropped, running ones go on.
  ~TaskStarter();
  TaskStarter(const TaskStarter&) = delete;
  TaskStarter& operator=(const TaskStarter&) = delete;

  // Runs `job` on a thread of its own once `delay` has passed and fewer than
  // maxRunning jobs are running. Due jobs start in the order of their start
  // times.
  void Start(std::chrono::milliseconds delay, Job job);
  // The same for many jobs, handed over at once.
  void Start(std::vector<std::pair<std::chrono::milliseconds, Job>> jobs);

  // Stops starting jobs: those not started yet are dropped, running ones go on.
  void Stop();

  // Waits until no job is waiting or running; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Jobs waiting for their start time or for a thread, plus jobs running.
  size_t Pending() const;
  // Jobs dropped so far because the backlog was full.
  size_t Dropped() const;

 private:
  struct State;
  void Dispatch();

  std::shared_ptr<State> state_;
  std::thread dispatcher_;
};

}  // namespace proxy

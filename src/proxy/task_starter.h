// Runs background jobs (the submissions) at their start times on a few
// threads of its own. A job that sends holds no thread while the backend
// answers: it keeps its Slot and goes on when the answer comes. Whoever hands
// a job over never waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace proxy {

class TaskStarter {
  struct State;

 public:
  // A job's place among those in progress. The job counts as in progress
  // until its slot is gone: a job that waits on the backend moves its slot
  // into the callback and goes on with Then.
  class Slot {
   public:
    // A slot of no starter: Then runs the next step at once (tests, benchmarks).
    Slot() = default;
    Slot(Slot&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();

    // Runs `step` on one of the starter's threads, ahead of jobs not yet
    // started, still holding this slot. Once the starter has stopped, `step`
    // is dropped and the slot given back.
    void Then(std::move_only_function<void(Slot)> step) &&;

   private:
    friend class TaskStarter;
    explicit Slot(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };
  using Job = std::move_only_function<void(Slot)>;
  // Work a job needs done before its start time (encoding and compressing a
  // minute, which in memory is several times its compressed size): it
  // returns the job itself.
  using Prepare = std::move_only_function<Job()>;

  // Jobs in progress at once. Daemons can make jobs (an upload from an
  // unknown server forwards at once); past this many, jobs wait for one to
  // end. Each holds its body and an exchange with the backend (and its
  // connection while the backend answers): enough for a minute's flush of a
  // thousand environments against a backend that takes a minute to answer each.
  static constexpr size_t kDefaultMaxRunning = 1024;
  // Jobs due to start that may wait for a slot. Past this many, the one
  // that has waited longest is dropped (and logged): while the backend does
  // not answer, jobs arrive faster than slots come free, and keeping them
  // all would let memory grow for as long as the outage lasts.
  static constexpr size_t kDefaultMaxBacklog = 4096;
  // A preparation still waiting this long after its job's start time is
  // dropped (and logged): the processor has fallen a minute behind, and
  // keeping every minute's aggregates until it catches up would let memory
  // grow for as long as it stays behind.
  static constexpr std::chrono::seconds kMaxPreparationLag{60};
  // Threads that run the jobs' own work (encoding a minute, compressing it,
  // caching an answer): a little more than the cores, so that a job that
  // does wait (a send without a callback) does not hold up all the others.
  static constexpr size_t kDefaultThreads = 4;

  // The threads' scheduling priority, as a nice value added to the
  // process's: their work (encoding, compressing) is background work, and
  // must not take the processor from the threads daemons wait on (the
  // orchestrator above all: while it is behind, its queue is full and every
  // upload waits).
  static constexpr int kDefaultNice = 10;

  explicit TaskStarter(size_t maxRunning = kDefaultMaxRunning, size_t maxBacklog = kDefaultMaxBacklog,
                       size_t threads = kDefaultThreads, int nice = kDefaultNice,
                       std::chrono::milliseconds maxPreparationLag = kMaxPreparationLag);
  // Stops starting jobs; jobs not started yet are dropped.
  ~TaskStarter();
  TaskStarter(const TaskStarter&) = delete;
  TaskStarter& operator=(const TaskStarter&) = delete;

  // Runs `job` once `delay` has passed and fewer than maxRunning jobs are in
  // progress. Due jobs start in the order of their start times.
  void Start(std::chrono::milliseconds delay, Job job);
  // The same for many jobs, handed over at once.
  void Start(std::vector<std::pair<std::chrono::milliseconds, Job>> jobs);
  // Runs each `prepare` as soon as a thread is free of next steps and due
  // jobs (preparing counts neither in progress nor in the backlog), then the
  // job it returns as Start would, `delay` after this call (at once when
  // that has passed).
  void StartPrepared(std::vector<std::pair<std::chrono::milliseconds, Prepare>> jobs);

  // Stops starting jobs: those not started yet, and next steps not yet run,
  // are dropped; steps running now end first.
  void Stop();

  // Waits until no job is waiting or in progress; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Jobs waiting to be prepared, for their start time or for a slot, plus
  // jobs in progress.
  size_t Pending() const;
  // Jobs dropped so far because the backlog was full.
  size_t Dropped() const;
  // The threads the starter runs jobs on.
  size_t Threads() const { return threads_.size(); }

 private:
  static void Work(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

using Job = TaskStarter::Job;

}  // namespace proxy

// The server's shared state (internal): options, TLS context, I/O threads,
// handler pool, the budget of request bodies and the connection count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <openssl/ssl.h>
#include <unistd.h>
#include <boost/asio.hpp>

#include "base/log_rate.h"
#include "base/mutex.h"
#include "net/accept_retry.h"
#include "net/body_budget.h"
#include "net/handler_pool.h"
#include "net/repeated_failures.h"
#include "net/server.h"
#include "net/session.h"

namespace net {

class Connection;

struct IoWorker {
  boost::asio::io_context ioc{1};
  // Scratch space of this I/O thread for ciphertext read from sockets and the
  // plaintext TLS makes of it: connections hold no buffer while idle.
  std::vector<char> cipher_scratch = std::vector<char>(size_t{64} * 1024);
  std::vector<char> plain_scratch = std::vector<char>(size_t{64} * 1024);
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unordered_set<Connection*> conns;  // this worker's thread only
  // Requests dispatched and not yet handed to the pool (this worker's thread
  // only): the pool's tasks, and beside each where a refusal goes (its
  // connection, and the request's id there).
  struct PendingRequest {
    std::shared_ptr<Connection> conn;
    uint64_t id;
  };
  std::vector<std::move_only_function<void()>> pending_runs;
  std::vector<HandlerRun> pending_kinds;
  std::vector<PendingRequest> pending;
  bool flush_posted = false;
};

// Owned by the Server and by every handler task still running (a handler
// may outlive the server: its answer is posted to an io_context of the core).
// The core owns the io_contexts, and through their pending operations every
// connection; connections borrow it.
struct Server::Core : std::enable_shared_from_this<Server::Core> {
  ServerOptions opts;
  SessionSettings sessions;  // what every session is given
  SSL_CTX* ctx = nullptr;
  std::vector<std::unique_ptr<IoWorker>> workers;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  size_t next_worker = 0;  // acceptor thread only
  // Accepts failed for lack of descriptors, and the last such error's text
  // (acceptor thread only).
  RepeatedFailures accept_failures{opts.limits.failureLogInterval};
  std::string accept_failure_text;
  // The rate of the lines clients can repeat (handshake failures, faults,
  // late bodies), per kind; any thread.
  mutable base::LogRateLimiter log_rate;
  // Answers dropped past Limits::maxAnswerBytesHeld (any I/O thread), and
  // whether some are not yet told.
  base::Mutex dropped_mu;
  RepeatedFailures answers_dropped GUARDED_BY(dropped_mu){opts.limits.failureLogInterval};
  std::atomic<bool> answers_dropped_untold{false};
  HandlerPool pool;
  std::atomic<bool> shutting_down{false};
  base::Mutex mu;
  std::condition_variable cv;  // conn_count reached 0, or stopped
  size_t conn_count GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;  // I/O threads started
  uint16_t port = 0;

  explicit Core(ServerOptions o)
      : opts(std::move(o)),
        pool(opts.limits.handlerIdleExit, opts.limits.handlerWarmThreads, opts.limits.maxHandlerThreads,
             opts.limits.maxQueuedRequests) {
    sessions.limits = opts.limits;
    sessions.readTimeout = opts.readTimeout;
    sessions.writeTimeout = opts.writeTimeout;
    sessions.idleTimeout = opts.idleTimeout;
    sessions.bodies = std::make_shared<BodyBudget>(opts.limits.maxBodyBytesHeld);
    sessions.answers = std::make_shared<BodyBudget>(opts.limits.maxAnswerBytesHeld);
    sessions.counters = opts.counters ? opts.counters : std::make_shared<ServerCounters>();
  }
  ~Core() {
    acceptor.reset();  // belongs to the first io_context
    workers.clear();   // then the io_contexts: pending handlers own connections
    if (ctx) SSL_CTX_free(ctx);
  }
  // A line a client can repeat: held to the rate of its kind (a string
  // literal; see base::LogRateLimiter), the rest told once a minute.
  void logLimited(std::string_view kind, std::string_view line) const {
    const auto now = base::LogRateLimiter::Clock::now();
    if (log_rate.Admit(kind, now)) log(line);
    tellHeldBack(now);
  }
  // Writes the summaries of held-back lines that are due; also asked on
  // every accept, so that a flood that stopped is still told.
  void tellHeldBack(base::LogRateLimiter::Clock::time_point now) const {
    log_rate.Summaries(now, [this](std::string_view kind, uint64_t n) {
      while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
      log("suppressed " + std::to_string(n) + (n == 1 ? " log line like: " : " log lines like: ") + std::string(kind));
    });
  }
  void log(std::string_view line) const {
    if (opts.errorLog) {
      opts.errorLog(line);
    } else {
      std::string l(line);
      if (l.empty() || l.back() != '\n') l += '\n';
      (void)!::write(STDERR_FILENO, l.data(), l.size());
    }
  }
  // An answer did not fit Limits::maxAnswerBytesHeld (`dropped`), or one
  // did while earlier drops are not yet told: logged when a line is due.
  void answersDropped(bool dropped) {
    uint64_t n = 0;
    {
      base::MutexLock lk(dropped_mu);
      const auto now = RepeatedFailures::Clock::now();
      n = dropped ? answers_dropped.Failed(now) : answers_dropped.Due(now);
      answers_dropped_untold.store(answers_dropped.Pending() > 0, std::memory_order_relaxed);
    }
    if (n > 0)
      log("http: answers held for writing are at their limit of " + std::to_string(opts.limits.maxAnswerBytesHeld) +
          " bytes; " + std::to_string(n) + (n == 1 ? " answer" : " answers") + " dropped since the last such line");
  }
  void connOpened() {
    base::MutexLock lk(mu);
    ++conn_count;
  }
  void connClosed() {
    base::MutexLock lk(mu);
    if (--conn_count == 0) cv.notify_all();
  }
};

}  // namespace net

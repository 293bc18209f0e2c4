/*
 * Runs the proxy's process from listening to exit. The calling thread raises the descriptor limit,
 * builds the routes, starts the metrics listener if one is configured, hands the daemons' server
 * to a second thread and then waits for a signal. The two threads share the server pointer and a
 * stopping flag under one mutex, so a signal is handled whether or not listening has finished.
 * BlockShutdownSignals must have run before other threads start, since sigwait relies on the
 * signals being blocked.
 */
#include "proxy/serve.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "apm/util/log.h"
#include "base/mutex.h"
#include "net/server.h"
#include "proxy/access_log.h"
#include "proxy/debug_log.h"
#include "proxy/panic.h"

namespace proxy {

namespace {

// Used for both the blocking and the sigwait, so the signals waited for are exactly the blocked
// ones.
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The first SIGINT or SIGTERM. Both stay blocked in every thread afterwards,
// so later ones are swallowed.
int WaitForSignal() {
  const sigset_t set = ShutdownSignals();
  int sig = 0;
  // sigwait returns an error number instead of a signal on failure; the loop waits again, so sig
  // is set when it ends.
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServeSettings DefaultServeSettings(const Config& conf) {
  ServeSettings s;
  s.address = conf.HttpAddress;
  s.certFile = conf.CertFile;
  s.keyFile = conf.PrivateKeyFile;
  return s;
}

std::expected<OpenFilesLimit, std::string> RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(std::string(std::strerror(errno)));
  OpenFilesLimit out{.before = lim.rlim_cur, .after = lim.rlim_cur};
  // With the soft limit already at the hard one there is nothing to set, and before equals after.
  // Otherwise a soft limit of 1024 under a hard one of 4096 gives before 1024, after 4096.
  if (lim.rlim_cur == lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(std::string(std::strerror(errno)));
  out.after = lim.rlim_cur;
  return out;
}

net::ServerOptions HttpsServerOptions(const net::Router& router, const ServeSettings& settings) {
  net::ServerOptions opts;
  opts.address = settings.address;
  opts.certFile = settings.certFile;
  opts.keyFile = settings.keyFile;
  opts.readTimeout = settings.readTimeout;
  opts.writeTimeout = settings.writeTimeout;
  opts.idleTimeout = settings.idleTimeout;
  opts.handler = HttpLoggingHandler(router.AsHandler(), settings.requestCounts);
  opts.counters = settings.serverCounters;
  // Holds a plain pointer to the router, not a copy, hence the lifetime rule on `router`.
  opts.classify = [r = &router](const net::Request& req) { return r->Classify(req); };
  opts.errorLog = [](std::string_view line) { apm::util::StdLog().Print(line); };
  opts.describeFault = [](const std::exception_ptr& e) { return CurrentPanicSite(e).stack; };
  return opts;
}

void serveHTTPS(const Controllers& controllers, const ServeSettings& settings) {
  // A failure here is only logged: serving goes on with the limit as it was.
  if (auto files = RaiseOpenFilesLimit(); !files)
    debugLog("Cannot raise the open files limit: {}\n", files.error());
  else if (files->after != files->before)
    debugLog("Open files limit: {} (raised from {})\n", files->after, files->before);
  else
    debugLog("Open files limit: {}\n", files->after);
  // Stays alive as long as the server needs it, because this function leaves only by ending the
  // process.
  auto router = NewRouteTable(controllers);
  const net::ServerOptions opts = HttpsServerOptions(*router, settings);

  // The operators' listener: its own thread, before the daemons' listener,
  // so that it answers from the first moment the proxy serves.
  std::unique_ptr<MetricsListener> metrics;
  if (!settings.metrics.address.empty()) {
    // Copied because the settings are const and the fault handler has to be filled in.
    MetricsListenerOptions mo = settings.metrics;
    mo.onFault = [](const std::exception_ptr& e) { ReportPanic("metrics listener", e); };
    auto started = MetricsListener::Start(std::move(mo));
    if (!started) {
      apm::util::StdLog().Printf("metrics listener error: {}\n", started.error());
      std::_Exit(1);
    }
    metrics = std::move(*started);
    apm::util::StdLog().Printf("Serving metrics on {} (port {})", settings.metrics.address, metrics->Port());
  }

  // The serving task.
  struct {
    base::Mutex mu;
    std::unique_ptr<net::Server> server GUARDED_BY(mu);
    bool stopping GUARDED_BY(mu) = false;
  } state;
  std::thread serving([&] {
    apm::util::StdLog().Printf("Starting HTTP server, listening on {}", opts.address);
    auto listening = net::Server::Listen(opts);
    if (!listening) {
      apm::util::StdLog().Printf("HTTP server error: {}\n", listening.error());
      std::_Exit(1);
    }
    net::Server* s = nullptr;
    {
      base::MutexLock lk(state.mu);
      // The signal came while Listen was still running: the main thread saw no server to shut
      // down, so this one must not start serving.
      if (state.stopping) return;
      state.server = std::move(*listening);
      s = state.server.get();
    }
    // Called without the lock, through the raw pointer; holding it would block the main thread
    // from reaching Shutdown.
    s->Serve();  // returns once shut down; ends without a log line
  });

  int sig = WaitForSignal();
  apm::util::StdLog().Printf("Caught signal: '{}'. Shutting down...", sig == SIGINT ? "interrupt" : "terminated");
  if (metrics) metrics->Drain();
  net::Server* s = nullptr;
  {
    base::MutexLock lk(state.mu);
    state.stopping = true;
    s = state.server.get();
  }
  // No server yet means no requests to wait for, which counts as graceful.
  bool graceful = s ? s->Shutdown(settings.shutdownLimit) : true;
  if (graceful) {
    apm::util::StdLog().Print("Server gracefully stopped.");
  } else {
    apm::util::StdLog().Printf("Failed to shutdown server gracefully: {}\n", "context deadline exceeded");
  }
  if (s) s->Close();
  if (settings.finish) settings.finish();
  // The process ends here: what `finish` did not submit is dropped with it.
  // Returning would run static destructors that wait for sender threads
  // still talking to the backend, which can take minutes.
  std::_Exit(0);
}

}  // namespace proxy

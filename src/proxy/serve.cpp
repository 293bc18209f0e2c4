#include "proxy/serve.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "apm/util/log.h"
#include "net/server.h"
#include "proxy/config.h"
#include "proxy/utils.h"

namespace proxy {

namespace {

// The first signal's number reaches the main task through this pipe; the
// handler stays installed so that later signals are swallowed.
int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t signalSeen = 0;

extern "C" void OnSignal(int sig) {
  if (signalSeen) return;
  signalSeen = 1;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
}

int WaitForSignal() {
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

}  // namespace

ServeSettings DefaultServeSettings() {
  ServeSettings s;
  s.address = conf.HttpAddress;
  s.certFile = conf.CertFile;
  s.keyFile = conf.PrivateKeyFile;
  return s;
}

void serveHTTPS(const Controllers& controllers, const ServeSettings& settings) {
  auto router = NewRouteTable(controllers);
  net::ServerOptions opts;
  opts.address = settings.address;
  opts.certFile = settings.certFile;
  opts.keyFile = settings.keyFile;
  opts.readTimeout = settings.readTimeout;
  opts.writeTimeout = settings.writeTimeout;
  opts.idleTimeout = settings.idleTimeout;
  opts.handler = HttpLoggingHandler(router->AsHandler());
  opts.errorLog = [](std::string_view line) { apm::util::StdLog().Print(line); };
  opts.describeFault = [](const std::exception_ptr& e) { return CurrentPanicSite(e).stack; };

  // The signal pipe is made before serving starts so that no signal is missed.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    apm::util::StdLog().Printf("HTTP server error: {}\n", std::strerror(errno));
    std::_Exit(1);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The serving task.
  std::mutex mu;
  std::unique_ptr<net::Server> server;  // guarded by mu once serving starts
  bool stopping = false;                // guarded by mu
  std::thread serving([&] {
    apm::util::StdLog().Printf("Starting HTTP server, listening on {}", opts.address);
    auto listening = net::Server::Listen(opts);
    if (!listening) {
      apm::util::StdLog().Printf("HTTP server error: {}\n", listening.error());
      std::_Exit(1);
    }
    net::Server* s = nullptr;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      server = std::move(*listening);
      s = server.get();
    }
    s->Serve();  // returns once shut down; ends without a log line
  });

  int sig = WaitForSignal();
  apm::util::StdLog().Printf("Caught signal: '{}'. Shutting down...", sig == SIGINT ? "interrupt" : "terminated");
  net::Server* s = nullptr;
  {
    std::lock_guard lk(mu);
    stopping = true;
    s = server.get();
  }
  bool graceful = s ? s->Shutdown(settings.shutdownLimit) : true;
  if (graceful) {
    apm::util::StdLog().Print("Server gracefully stopped.");
  } else {
    apm::util::StdLog().Printf("Failed to shutdown server gracefully: {}\n", "context deadline exceeded");
  }
  // The process ends here: measurements held for the minute, submissions
  // under way and the retry buffer are dropped with it. Returning would run
  // static destructors that wait for sender threads still talking to the
  // backend, which can take minutes.
  if (s) s->Close();
  std::_Exit(0);
}

}  // namespace proxy

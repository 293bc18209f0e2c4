// The HTTPS server with the proxy's frame (access-log wrapper, router) and one
// trivial route, for load tests: bench_server PORT CERT KEY [IO_THREADS]
//   GET /ok answers 200 "ok"; POST /api/profile/create/multipart answers 200
//   {"ok":true} once the whole upload is read (a stand-in for the backend in
//   relay benchmarks); every other path is the router's 404.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "net/router.h"
#include "net/server.h"
#include "proxy/access_log.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_server PORT CERT KEY [IO_THREADS]\n";
    return 2;
  }
  net::Router router;
  router.Handle("/ok", [](const net::Request&) { return net::Response{.status = 0, .header = {}, .body = "ok"}; });
  router.Handle("/api/profile/create/multipart",
                [](const net::Request&) { return net::Response{.status = 0, .header = {}, .body = "{\"ok\":true}"}; });
  net::ServerOptions o;
  o.address = std::string("127.0.0.1:") + argv[1];
  o.certFile = argv[2];
  o.keyFile = argv[3];
  if (argc > 4) o.ioThreads = static_cast<size_t>(std::atoi(argv[4]));
  o.handler = proxy::HttpLoggingHandler(router.AsHandler());
  auto server = net::Server::Listen(o);
  if (!server) {
    std::cerr << "HTTP server error: " << server.error() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread serving([&] { (*server)->Serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Shutdown(std::chrono::seconds(1));
  (*server)->Close();
  serving.join();
  return 0;
}

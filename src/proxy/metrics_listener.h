// The operators' listener (-metrics-listen): plain HTTP/1.1 on a thread and
// accept loop of its own, so that a scrape is answered whatever the daemons'
// listener is going through. It answers GET /metrics, /healthz and /readyz,
// 404 for any other path and 405 for any other method; it refuses request
// bodies (413), header sections past kMaxHeaderBytes (431) and connections
// past kMaxConnections, and closes a connection that does not send its
// request, or take its answer, within the time limit. Plain HTTP: it is meant
// for loopback or a management network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace proxy {

struct MetricsListenerOptions {
  std::string address;  // "host:port", "[::1]:port", ":port" for every interface; empty: no listener
  // The body of /metrics (called on the listener's thread).
  std::function<std::string()> render;
  // Why /readyz is 503, one line; "" when ready (called on the listener's thread).
  std::function<std::string()> notReady;
  // For a request's header to arrive (from the connection's start or the
  // previous answer), and for an answer to be taken.
  std::chrono::milliseconds timeout{5000};
  // A fault while answering (the request gets a 500); none: ignored.
  std::function<void(const std::exception_ptr&)> onFault;
};

class MetricsListener {
 public:
  // Connections served at once; more are closed as soon as they are taken.
  // Scrapers are few (a Prometheus server or two, a health check, an
  // operator's curl) and each needs one connection at a time: a few spare
  // ones leave room, and the bound keeps a client that opens connections by
  // the thousand from holding the listener's memory and descriptors.
  static constexpr size_t kMaxConnections = 16;
  // A request line and header fields; a scraper sends a few hundred bytes.
  static constexpr size_t kMaxHeaderBytes = size_t{8} * 1024;

  // Binds and listens, then answers on a thread of its own. The error names
  // the address and the reason.
  static std::expected<std::unique_ptr<MetricsListener>, std::string> Start(MetricsListenerOptions options);
  // Stops the thread; connections still open are closed.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The bound port (the system's choice when the address asked for 0).
  uint16_t Port() const;
  // The process is shutting down: /healthz and /readyz answer 503 from now
  // on, so that a health check stops sending work here; /metrics still answers.
  void Drain();

  struct State;

 private:
  explicit MetricsListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace proxy

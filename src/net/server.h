// The HTTPS server: TLS (OpenSSL) with ALPN choosing HTTP/2 (nghttp2) or
// HTTP/1.1 (Boost.Beast's parser) on one port. I/O threads only move bytes;
// every complete request runs as its own task on a HandlerPool, and its
// buffered response is handed back to the connection when the handler returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/counters.h"
#include "net/http.h"
#include "net/limits.h"

namespace net {

struct ServerOptions {
  std::string address;   // "host:port"; "[::1]:port"; ":port" for every interface
  std::string certFile;  // PEM certificate chain, leaf first
  std::string keyFile;   // PEM private key
  Handler handler;
  // Chooses, from the complete request, where its handler runs; none: kPool.
  std::function<HandlerRun(const Request&)> classify;
  // Time limits: the whole request (header and body) from its first byte;
  // the response written from the end of the request header; an idle
  // keep-alive connection (or HTTP/2 connection without streams).
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
  size_t ioThreads = 0;  // 0: one per processor
  Limits limits;         // what one client may make the server hold
  // The server's own log lines (TLS handshake errors, faults in handlers).
  // Default: standard error.
  std::function<void(std::string_view)> errorLog;
  // Text logged after a handler's fault (its stack); may be empty.
  std::function<std::string(const std::exception_ptr&)> describeFault;
  // Where refusals and open connections are counted; none: the server keeps
  // its own (Counters()).
  std::shared_ptr<ServerCounters> counters;
};

class Server {
 public:
  // Loads certificate and key, binds and listens. The error text is what
  // "HTTP server error: %s" shows (address in use, unloadable certificate...).
  static std::expected<std::unique_ptr<Server>, std::string> Listen(ServerOptions options);
  ~Server();  // NOLINT(bugprone-exception-escape): see Server::~Server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the system's choice when the address asked for 0).
  uint16_t Port() const;

  // Serves on the I/O threads until Close; returns after they stopped.
  void Serve();

  // Graceful shutdown: stops accepting at once, closes idle connections and
  // lets active ones finish their requests (closing them afterwards). True
  // when every connection ended within limit.
  bool Shutdown(std::chrono::milliseconds limit);

  // Stops the I/O threads (connections still open are dropped); Serve returns.
  void Close();

  // Handlers still running (a request whose handler outlives the server).
  size_t BusyHandlers() const;
  // Open connections.
  size_t Connections() const;
  // Bytes of handlers' answers held for writing (Limits::maxAnswerBytesHeld).
  uint64_t AnswerBytesHeld() const;
  // Refusals and connections by protocol, counted since the server started.
  const ServerCounters& Counters() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace net

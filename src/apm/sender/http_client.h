// The HTTP client the sender talks to the backend with: every exchange runs on
// one transfer thread (libcurl's multi interface), so a request waiting on the
// backend holds a few kilobytes, not a thread. Connections are kept open
// between exchanges, up to a bound, and TLS sessions and DNS answers are shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apm/sender/error.h"

namespace apm::sender {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given, in this order; an empty value is sent as an empty header.
  // No User-Agent, Accept, Content-Type or Expect header is added by the client.
  HeaderList headers;
  // Not copied: it must stay valid until Do() returns or Start()'s callback
  // has been called (every attempt resends it whole).
  std::string_view body;
  // When set and true, the caller no longer wants the answer (its own client
  // has gone): the transfer under way is abandoned, and no retry is made.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final answer, in arrival order
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // whole (connection lost, time-out, larger than the answer limit); `body`
  // then holds what was read.
  std::optional<std::string> bodyError;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// A failure without an answer.
struct TransportError {
  std::string text;
  bool timeout = false;
};

// Time limits, so that a silent backend or proxy cannot hold a caller forever.
struct TimeLimits {
  // TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // The exchange is abandoned when fewer than 1 byte per second moved (either
  // way) over this period: covers a backend that accepts and never answers.
  std::chrono::milliseconds lowSpeed{std::chrono::seconds(120)};
  // The whole exchange, upload of the largest submission on a slow link included.
  std::chrono::milliseconds total{std::chrono::minutes(10)};
  // An answer body beyond this is not read further (the exchange fails with a
  // body read error) so a broken backend cannot exhaust memory.
  std::size_t maxAnswerBytes = 64u << 20;
};

struct TransportSettings {
  std::string proxy;          // empty: direct; process proxy variables are never consulted
  bool insecure = false;      // no certificate or host name verification at all
  bool systemRoots = true;    // trust the system's roots (false: only extraRootsPem)
  std::string extraRootsPem;  // PEM certificates trusted besides the system's roots
  TimeLimits limits;
  std::vector<std::string> resolve;  // "host:port:address" overrides (tests)
  // Connections kept open while idle; past it the longest-idle one is
  // closed. A burst of concurrent sends opens one connection each, and
  // without this bound the descriptors would stay taken after it.
  long maxIdleConnections = 32;
  // An idle connection older than this is not reused but closed.
  std::chrono::seconds maxIdleTime{60};
};

struct InlineRetrySettings {
  bool enabled = false;
  int maxRetries = 3;  // attempts = maxRetries + 1
  std::chrono::milliseconds waitMin{std::chrono::seconds(1)};
  std::chrono::milliseconds waitMax{std::chrono::seconds(30)};
  // The wait made for each wait between attempts (made as a timer on the
  // transfer thread); tests record the figure and shorten it.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
  // Called before every attempt with its index (0 for the first), on the
  // transfer thread.
  std::function<void(int attempt, const HttpRequest&)> onAttempt;
};

using HttpResult = std::expected<HttpResponse, TransportError>;
// Called once with an exchange's final result, on the transfer thread: it must
// not block (hand longer work to a thread of one's own).
using HttpCallback = std::move_only_function<void(HttpResult)>;

class HttpClient {
 public:
  // Fails when the proxy URL is refused by libcurl or the extra roots hold no
  // usable certificate data.
  static std::expected<std::unique_ptr<HttpClient>, Error> New(TransportSettings transport, InlineRetrySettings retry);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request, with the in-request retries when they are enabled: only
  // attempts without an answer are retried. Safe from any thread; waits for
  // the result.
  HttpResult Do(const HttpRequest& request) const;
  // The same without waiting: `done` gets the result. A client being
  // destroyed ends the exchanges under way with a failure.
  void Start(HttpRequest request, HttpCallback done) const;

  // Exchanges under way (sent or waiting to retry), and connections open.
  std::size_t Active() const;
  std::size_t OpenConnections() const;

  const TransportSettings& transport() const { return transport_; }

 private:
  struct Impl;
  HttpClient(TransportSettings transport, InlineRetrySettings retry);

  TransportSettings transport_;
  InlineRetrySettings retry_;
  std::unique_ptr<Impl> impl_;
};

// The URL with the password of its user information (if any) replaced by "xxxxx".
std::string RedactUrl(std::string_view url);

}  // namespace apm::sender

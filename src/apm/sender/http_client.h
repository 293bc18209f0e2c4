// The HTTP client the sender talks to the backend with: a pool of libcurl easy
// handles, each keeping its connection open between transfers, over one share
// handle for TLS sessions and DNS answers.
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
  // Not copied: it must stay valid until Do() returns (every attempt resends it whole).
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
};

struct InlineRetrySettings {
  bool enabled = false;
  int maxRetries = 3;  // attempts = maxRetries + 1
  std::chrono::milliseconds waitMin{std::chrono::seconds(1)};
  std::chrono::milliseconds waitMax{std::chrono::seconds(30)};
  // Waits between attempts; replaced by tests.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called before every attempt with its index (0 for the first).
  std::function<void(int attempt, const HttpRequest&)> onAttempt;
};

class HttpClient {
 public:
  // Fails when the proxy URL is refused by libcurl or the extra roots hold no
  // usable certificate data.
  static std::expected<std::unique_ptr<HttpClient>, Error> New(TransportSettings transport, InlineRetrySettings retry);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request, with the in-request retries when they are enabled: only
  // attempts without an answer are retried. Safe from any thread.
  std::expected<HttpResponse, TransportError> Do(const HttpRequest& request) const;

  const TransportSettings& transport() const { return transport_; }

 private:
  struct Impl;
  HttpClient(TransportSettings transport, InlineRetrySettings retry);
  std::expected<HttpResponse, TransportError> attempt(const HttpRequest& request) const;

  TransportSettings transport_;
  InlineRetrySettings retry_;
  std::unique_ptr<Impl> impl_;
};

// The URL with the password of its user information (if any) replaced by "xxxxx".
std::string RedactUrl(std::string_view url);

}  // namespace apm::sender

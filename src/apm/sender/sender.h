// The backend sender: the only way from the proxy to the vendor's ingest
// backend. Posts bodies, classifies and counts failures, retries them inside
// the call or through the retry buffer. Callers build the bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apm/sender/error.h"
#include "apm/sender/http_client.h"
#include "apm/sender/request.h"
#include "apm/sender/request_queue.h"
#include "apm/util/log.h"
#include "base/mutex.h"

namespace apm::sender {

// The vendor's ingest endpoint: the default of -server.
inline constexpr std::string_view kDefaultServerUrl = "https://ingest.quorvane.example";
// Host-name prefix of the vendor's ingest service: a base address on any other
// host (or on such a host at the relay port 8137) is a relay-proxy setup.
inline constexpr std::string_view kIngestHostPrefix = "ingest.";
// Where users learn to fix a backend certificate that names no host.
inline constexpr std::string_view kTlsTroubleshootingUrl =
    "https://docs.quorvane.example/troubleshooting/tls-certificates";

enum class HttpRetryMechanism : int {
  RetryMechanismInline = 1,    // the client retries failures without an answer inside the call
  RetryMechanismBuffered = 2,  // failed requests wait in the retry buffer for a retry cycle
};

struct HttpRetryConfig {
  std::int64_t BufferCapacityMB = 0;
  std::int64_t RetryCyclePayloadLimitBytes = 0;
  std::uint32_t MaxRetries = 0;
  std::uint32_t RetryIntervalSeconds = 0;
  std::uint32_t RequestTtlSeconds = 0;
};

HttpRetryConfig BuildHttpRetryConfig(bool proxySetup);
// "&{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 ...}"
std::string FormatHttpRetryConfig(const HttpRetryConfig& c);
// Whether a base address with this host part ("host[:port]" as written) and
// port text points at a relay proxy rather than the vendor's ingest service.
bool IsQuorvaneProxySetup(std::string_view hostAndPort, std::string_view port);

// Failed sends since start, by class. Updated by single atomic additions.
struct BackendErrorCounters {
  std::atomic<std::uint32_t> Timeouts{0};
  std::atomic<std::uint32_t> ConnectionErrors{0};
  std::atomic<std::uint32_t> ServerErrors{0};
  std::atomic<std::uint32_t> ClientErrors{0};
};

// The retry buffer's figures; all zero without one.
struct RetryBufferFigures {
  std::int64_t heldBytes = 0, heldRequests = 0;
  // Since start: requests sent again by a retry cycle, and those let go
  // without being sent: to make room, too old, or out of tries.
  std::uint64_t resends = 0, droppedForRoom = 0, expired = 0, gaveUp = 0;
};

// Gets what Send returns, on a thread of the sender's own: it must not block.
using SendCallback = std::move_only_function<void(std::expected<std::string, Error>)>;

class Sender {
 public:
  virtual ~Sender() = default;
  // The bare client, with the TLS, proxy and (inline mechanism) retry
  // settings; requests made with it are not counted, logged or buffered.
  virtual const HttpClient& Client() const = 0;
  // POSTs payload to base address + path. On success, the whole answer body.
  // A payload view with a null data pointer stands for "no buffer".
  virtual std::expected<std::string, Error> Send(std::string_view payload, std::string_view path,
                                                 const HeaderMap& headers) = 0;
  // The same without waiting: `done` gets the result, and the payload is held
  // until then (null stands for "no buffer"). Here: Send on the calling thread.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep path and headers with the request
  virtual void SendAsync(std::shared_ptr<const std::string> payload, std::string path, HeaderMap headers,
                         SendCallback done) {
    done(Send(payload ? std::string_view(*payload) : std::string_view(), path, headers));
  }
  virtual RetryBufferFigures RetryFigures() const { return {}; }
  // Threads the sender runs now: its transfer thread, the retry worker and
  // the retry cycles under way.
  virtual std::size_t Threads() const { return 0; }
  // One retry cycle now, on the calling thread; nothing without a retry buffer.
  virtual void RetryNow() {}
};

// Knobs that tests turn; the product uses the defaults.
struct SenderOptions {
  TimeLimits limits;
  // The wait made for each wait of the in-request retries (default: as asked).
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> retryWait;
  // Replaces the retry worker's tick interval (the configured seconds stay
  // as they are in retryConfig and its log line).
  std::optional<std::chrono::milliseconds> retryInterval;
  // Monotonic clock for request ages and the request-delay header.
  MonoClock clock;
  // "host:port:address" name overrides.
  std::vector<std::string> resolve;
};

class HttpSender final : public Sender {
 public:
  ~HttpSender() override;

  const HttpClient& Client() const override { return *client_; }
  std::expected<std::string, Error> Send(std::string_view payload, std::string_view path,
                                         const HeaderMap& headers) override;
  // Holds no thread while the backend answers: the exchange runs on the
  // client's transfer thread, and a failure that goes to the retry buffer
  // waits there with the callback.
  void SendAsync(std::shared_ptr<const std::string> payload, std::string path, HeaderMap headers,
                 SendCallback done) override;

  // One exchange with the backend, classified and counted.
  std::expected<std::string, Error> doSend(const RequestData& request);
  // Send with the retry buffer: one send, then the buffer and the caller waits.
  std::expected<std::string, Error> trySendOrQueueForRetry(std::string_view payload, std::string_view path,
                                                           const HeaderMap& headers);
  // One retry cycle (normally started by the worker only).
  void retryPreviousRequests();
  RetryBufferFigures RetryFigures() const override;
  std::size_t Threads() const override;
  void RetryNow() override;

  RequestData NewRequestData(std::string_view payload, std::string path, HeaderMap headers,
                             std::shared_ptr<ResultQueue> resultOut) const;

  BackendErrorCounters BackendErrors;
  BackendErrorCounters RecentBackendErrors;
  std::uint32_t backendFails() const { return backendFails_.load(); }
  std::uint32_t retriesLastSend() const { return retriesLastSend_.load(); }
  HttpRetryMechanism retryMechanism() const { return retryMechanism_; }
  const std::optional<HttpRetryConfig>& retryConfig() const { return retryConfig_; }
  RequestQueue* requestQueue() const { return requestQueue_.get(); }

 private:
  friend std::expected<std::unique_ptr<HttpSender>, Error> NewHttpSender(std::string, std::string, const std::string&,
                                                                         const std::string&, bool, bool, bool,
                                                                         util::Logger&, HttpRetryMechanism,
                                                                         SenderOptions);
  HttpSender(std::string baseAddr, std::string userAgent, bool dryRun, bool debug, util::Logger& logger,
             HttpRetryMechanism mechanism, SenderOptions options);
  void startWorker();
  void workerLoop();
  std::expected<HttpRequest, Error> buildRequest(const RequestData& request) const;
  std::expected<std::string, Error> classify(HttpResult answer, const std::string& path);

  std::unique_ptr<HttpClient> client_;
  // Set when the sender is being destroyed: exchanges the client ends then
  // are not counted, logged or buffered.
  std::atomic<bool> closing_{false};
  const std::string baseAddr_;
  const std::string userAgent_;
  std::atomic<std::uint32_t> backendFails_{0};
  const bool debug_;
  const bool dryRun_;
  util::Logger& logger_;
  std::atomic<std::uint32_t> retriesLastSend_{0};
  std::atomic<std::uint64_t> resends_{0}, gaveUp_{0};
  std::atomic<std::size_t> cyclesRunning_{0};
  const HttpRetryMechanism retryMechanism_;
  std::optional<HttpRetryConfig> retryConfig_;
  std::unique_ptr<RequestQueue> requestQueue_;
  SenderOptions options_;

  // The retry worker; stopped and joined (with its cycles) on destruction.
  std::thread worker_;
  base::Mutex workerMutex_;
  std::condition_variable workerCv_;
  bool stopping_ GUARDED_BY(workerMutex_) = false;
};

// Builds the sender. Arguments as the command line gives them: base address
// (-server), User-Agent, proxy URL (-proxy, empty for none), an extra trusted
// certificate file (empty: system roots only), -dryrun, -debug, -insecure,
// the sender log (must outlive the sender), and the retry mechanism.
std::expected<std::unique_ptr<HttpSender>, Error> NewHttpSender(std::string baseAddr, std::string userAgent,
                                                                const std::string& proxy,
                                                                const std::string& serverCertFile, bool dryRun,
                                                                bool debug, bool insecure, util::Logger& logger,
                                                                HttpRetryMechanism retryMechanism,
                                                                SenderOptions options = {});

}  // namespace apm::sender

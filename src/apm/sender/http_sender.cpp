/*
 * Posts payloads to the backend and turns each outcome into an answer body or an error. Send
 * blocks its caller and SendAsync reports through a callback; both build a RequestData, have
 * buildRequest make the HTTP form, and sort the answer in classify. With inline retries the client
 * repeats attempts itself. In buffered mode a request error puts the request into the queue, and a
 * worker thread starts periodic cycles that resend from it and hand the final result to the
 * request's ResultQueue. The client and the queue must exist before the worker starts, because its
 * cycles use both.
 */
#include <curl/curl.h>
#include <unistd.h>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstring>

#include "apm/sender/sender.h"
#include "apm/util/codec.h"
#include "apm/util/file.h"
#include "base/ascii.h"

namespace apm::sender {
namespace {

// What the caller gets once the last permitted resend has failed; the error of that resend itself
// is not passed on.
constexpr std::string_view kGaveUpText = "[HTTP retry] Failed to send message after max amount of retries";

// The kind (see base::LogRateLimiter) of the line that shows a backend's
// client-error answer on its own; a summary of held-back ones names it.
constexpr std::string_view kClientErrorBody = "(backend client-error answer bodies)";

// Sets a header, replacing an earlier one of the same (canonical) name in place.
void SetHeader(HeaderList& list, std::string_view name, std::string value) {
  // Names are compared in canonical form, so a caller's "user-agent" replaces the sender's own
  // User-Agent instead of adding a second header.
  std::string key = base::CanonicalMimeHeaderKey(name);
  for (auto& [k, v] : list) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(key), std::move(value));
}

// The trusted-root bundle libcurl uses by default, if it can be read.
std::optional<std::string> SystemRootsProblem() {
  CURL* h = curl_easy_init();
  if (!h) return "cannot create HTTP client handle";
  char* path = nullptr;
  std::optional<std::string> problem;
  // The path is libcurl's own memory, released with the handle, so the message is built before the
  // cleanup. A build without a default bundle path gives null and counts as no problem.
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path && ::access(path, R_OK) != 0)
    problem = fmt::format("open {}: {}", path, std::strerror(errno));
  curl_easy_cleanup(h);
  return problem;
}

}  // namespace

// The values are positional and must follow the field order of the struct. The two setups share
// the first two values; the last three are all smaller behind a proxy.
HttpRetryConfig BuildHttpRetryConfig(bool proxySetup) {
  if (proxySetup) return {50, 5242880, 3, 10, 30};
  return {50, 5242880, 5, 60, 600};
}

std::string FormatHttpRetryConfig(const HttpRetryConfig& c) {
  return fmt::format(
      "&{{BufferCapacityMB:{} RetryCyclePayloadLimitBytes:{} MaxRetries:{} RetryIntervalSeconds:{} "
      "RequestTtlSeconds:{}}}",
      c.BufferCapacityMB, c.RetryCyclePayloadLimitBytes, c.MaxRetries, c.RetryIntervalSeconds, c.RequestTtlSeconds);
}

// A host without the ingest prefix counts as a proxy whatever its port. With the prefix the port
// decides: 8137 means proxy, while 443 or no port at all means direct.
bool IsQuorvaneProxySetup(std::string_view hostAndPort, std::string_view port) {
  if (!hostAndPort.starts_with(kIngestHostPrefix)) return true;
  return port == "8137";
}

HttpSender::HttpSender(std::string baseAddr, std::string userAgent, bool dryRun, bool debug, util::Logger& logger,
                       HttpRetryMechanism mechanism, SenderOptions options)
    : baseAddr_(std::move(baseAddr)),
      userAgent_(std::move(userAgent)),
      debug_(debug),
      dryRun_(dryRun),
      logger_(logger),
      retryMechanism_(mechanism),
      options_(std::move(options)) {
  // buildRequest calls the clock without checking it, and an empty std::function would throw
  // there.
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

// closing_ is set first so that the failures handed out while the client shuts down go straight to
// the SendAsync callbacks instead of into the retry buffer.
HttpSender::~HttpSender() {
  // The client's exchanges end first, while what their callbacks use exists.
  closing_.store(true);
  client_.reset();
  {
    // Setting the flag under the mutex keeps the worker from missing the notification between its
    // check of stopping_ and its wait.
    base::MutexLock lock(workerMutex_);
    stopping_ = true;
  }
  workerCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Sets up the transport, the client and, in buffered mode, the queue and worker, in that order;
// the first failure ends it with an error. The base address is checked here only in buffered mode;
// otherwise a malformed one shows up when buildRequest parses the full URL.
std::expected<std::unique_ptr<HttpSender>, Error> NewHttpSender(std::string baseAddr, std::string userAgent,
                                                                const std::string& proxy,
                                                                const std::string& serverCertFile, bool dryRun,
                                                                bool debug, bool insecure, util::Logger& logger,
                                                                HttpRetryMechanism retryMechanism,
                                                                SenderOptions options) {
  TransportSettings transport;
  transport.insecure = insecure;
  transport.limits = options.limits;
  transport.resolve = options.resolve;
  // Copied now because options is moved into the sender on the next statement.
  auto retryWait = options.retryWait;
  std::unique_ptr<HttpSender> s(new HttpSender(std::move(baseAddr), std::move(userAgent), dryRun, debug, logger,
                                               retryMechanism, std::move(options)));

  if (!serverCertFile.empty()) {
    auto pem = util::ReadWholeFile(serverCertFile);
    if (!pem) return std::unexpected(Error(std::move(pem.error())));
    // The given certificate normally adds to the system's roots. When their bundle cannot be read,
    // creation still goes on, with the given certificate as the only trusted root.
    if (auto problem = SystemRootsProblem()) {
      logger.Printf("Failed to copy system cert pool, using a new cert pool: {}\n", *problem);
      transport.systemRoots = false;
    }
    transport.extraRootsPem = std::move(*pem);
  }

  if (!proxy.empty()) {
    if (!boost::urls::parse_uri_reference(proxy)) return std::unexpected(Error("Invalid proxy url given: " + proxy));
    transport.proxy = proxy;
    logger.Printf("Using HTTP Proxy: {}", RedactUrl(proxy));
  }

  // Retries stay disabled here outside inline mode, so in buffered mode one doSend is one attempt
  // and the Tries count stays exact.
  InlineRetrySettings retry;
  if (retryMechanism == HttpRetryMechanism::RetryMechanismInline) {
    retry.enabled = true;
    retry.wait = std::move(retryWait);
    // The raw pointer stays valid when the unique_ptr is returned, since the object itself does
    // not move. The sender owns the client that holds this hook.
    HttpSender* self = s.get();
    retry.onAttempt = [self](int attempt, const HttpRequest& request) {
      // One figure is shared by all sends, so with concurrent sends it shows the attempt that
      // started last.
      self->retriesLastSend_.store(static_cast<std::uint32_t>(attempt));
      // A line for each retry of a failed send, held to its kind's rate as
      // the failure lines are (classify).
      if (attempt > 0)
        self->logger_.LimitedPrintf("[retry {}] requesting {} method {}", attempt, RedactUrl(request.url),
                                    request.method);
    };
  }
  auto client = HttpClient::New(std::move(transport), std::move(retry));
  if (!client) return std::unexpected(client.error());
  s->client_ = std::move(*client);

  if (retryMechanism == HttpRetryMechanism::RetryMechanismBuffered) {
    auto url = boost::urls::parse_uri(s->baseAddr_);
    if (!url) return std::unexpected(Error("Invalid profiler url given: " + s->baseAddr_));
    bool proxySetup = IsQuorvaneProxySetup(url->encoded_host_and_port(), url->port());
    if (proxySetup) util::logMsg(3, "Proxy mode detected");
    s->retryConfig_ = BuildHttpRetryConfig(proxySetup);
    util::logMsg(3, "HTTP retry config: {}", FormatHttpRetryConfig(*s->retryConfig_));
    s->requestQueue_ = NewRequestQueue(s->retryConfig_->BufferCapacityMB, s->options_.clock);
    s->startWorker();
  }
  return s;
}

// Stamps the request with the sender's own clock, the one buildRequest later reads to work out its
// age.
RequestData HttpSender::NewRequestData(std::string_view payload, std::string path, HeaderMap headers,
                                       std::shared_ptr<ResultQueue> resultOut) const {
  return sender::NewRequestData(payload, std::move(path), std::move(headers), std::move(resultOut), options_.clock);
}

// Blocks until the final result, which in buffered mode can take several retry cycles. The payload
// is only viewed, so it must stay valid until the return. A dry run ends in an error by design, as
// nothing was sent.
std::expected<std::string, Error> HttpSender::Send(std::string_view payload, std::string_view path,
                                                   const HeaderMap& headers) {
  if (dryRun_) {
    if (debug_) logger_.Print(payload.data() == nullptr ? std::string_view("<nil>") : payload);
    return std::unexpected(Error("Running in dry mode"));
  }
  if (retryMechanism_ == HttpRetryMechanism::RetryMechanismBuffered)
    return trySendOrQueueForRetry(payload, path, headers);
  RequestData request = NewRequestData(payload, std::string(path), headers, nullptr);
  return doSend(request);
}

// Runs again for every resend, so the delay header grows with the request's age. The result's body
// is a view of the request's payload, and whoever owns those bytes must keep them through the
// exchange.
std::expected<HttpRequest, Error> HttpSender::buildRequest(const RequestData& request) const {
  HttpRequest http;
  http.method = "POST";
  // The two parts are joined as they are, with no slash added or removed between them.
  http.url = baseAddr_ + request.Path;
  if (auto parsed = boost::urls::parse_uri(http.url); !parsed)
    return std::unexpected(Error(fmt::format("parse \"{}\": {}", RedactUrl(http.url), parsed.error().message())));
  http.body = request.Payload;

  // Later calls win: a caller's header can replace the User-Agent, even with an empty value, but
  // the delay header set last overrides one given by the caller.
  SetHeader(http.headers, "User-Agent", userAgent_);
  for (const auto& [name, value] : request.Headers) SetHeader(http.headers, name, value);
  // Whole seconds, rounded down: an age of 2.9 s is sent as 2. A clock that yields a negative age,
  // say -0.5 s, floors to -1 and is raised to 0.
  auto age = options_.clock() - request.CreatedAtMono;
  auto delay = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(age).count());
  SetHeader(http.headers, "Quorvane-Request-Delay", std::to_string(delay));
  // An empty User-Agent means none at all.
  std::erase_if(http.headers, [](const auto& kv) { return kv.first == "User-Agent" && kv.second.empty(); });
  return http;
}

// Waits for the exchange, so it must not be called on the client's transfer thread, which has to
// deliver the very result being waited for.
std::expected<std::string, Error> HttpSender::doSend(const RequestData& request) {
  auto http = buildRequest(request);
  if (!http) return std::unexpected(std::move(http.error()));
  return classify(client_->Do(*http), request.Path);
}

// Sorts an outcome into no answer, 5xx, 4xx or success; a status below 400, redirects included, is
// a success. Callers decide on buffering from IsRequestError of the error returned here. SendAsync
// runs this on the transfer thread. backendFails_ counts failures in a row, across all sends.
std::expected<std::string, Error> HttpSender::classify(HttpResult answer, const std::string& path) {
  // A line for each failed send: held to its kind's rate, as a busy client
  // can make the proxy forward uploads to a failing backend at will.
  if (!answer) {
    const TransportError& failure = answer.error();
    if (failure.timeout) {
      BackendErrors.Timeouts.fetch_add(1);
      RecentBackendErrors.Timeouts.fetch_add(1);
    } else {
      BackendErrors.ConnectionErrors.fetch_add(1);
      RecentBackendErrors.ConnectionErrors.fetch_add(1);
    }
    backendFails_.fetch_add(1);
    util::StdLog().LimitedPrintf("HTTP-Error: {}", failure.text);
    // The hint depends on this exact wording in the failure text; if the wording changes, the hint
    // silently stops appearing.
    if (failure.text.find("x509: certificate is not valid for any names") != std::string::npos)
      util::StdLog().LimitedPrintf("See {}", kTlsTroubleshootingUrl);
    return std::unexpected(NewRequestError(Error::Transport(failure.text, failure.timeout)));
  }

  HttpResponse& resp = *answer;
  // Tested before the 4xx case, whose condition would also match these statuses.
  if (resp.status >= 500) {
    BackendErrors.ServerErrors.fetch_add(1);
    RecentBackendErrors.ServerErrors.fetch_add(1);
    backendFails_.fetch_add(1);
    util::StdLog().LimitedPrintf("HTTP-Error [{}] calling '{}': {}", resp.status, path, resp.body);
    return std::unexpected(ServerStatusError(resp.status, path));
  }
  if (resp.status >= 400) {
    BackendErrors.ClientErrors.fetch_add(1);
    RecentBackendErrors.ClientErrors.fetch_add(1);
    backendFails_.fetch_add(1);
    // The body is logged once: either on a line of its own, with rest then emptied, or at the end
    // of the status line. The type must match exactly, so "application/json; charset=utf-8" takes
    // the second way unless debug_ is set.
    std::string_view rest = resp.body;
    if (debug_ || resp.Header("Content-Type") == "application/json") {
      util::StdLog().LimitedPrint(kClientErrorBody, resp.body);
      rest = {};
    }
    util::StdLog().LimitedPrintf("HTTP-Error [{}] calling '{}': {}", resp.status, path, rest);
    return std::unexpected(Error::Http(resp.status, path));
  }
  // The streak ends as soon as such a status arrives, even if reading the body then failed. In
  // that case the partial body is dropped and the caller gets an error.
  backendFails_.store(0);
  if (resp.bodyError) return std::unexpected(Error(*resp.bodyError));
  return std::move(resp.body);
}

// Calls done on the calling thread for a dry run or a malformed URL, otherwise on the transfer
// thread or on the thread that settles the buffered request, so done must not block. A null
// payload is sent as an empty body.
void HttpSender::SendAsync(std::shared_ptr<const std::string> payload, std::string path, HeaderMap headers,
                           SendCallback done) {
  const std::string_view view = payload ? std::string_view(*payload) : std::string_view();
  if (dryRun_) {
    if (debug_) logger_.Print(view.data() == nullptr ? std::string_view("<nil>") : view);
    done(std::unexpected(Error("Running in dry mode")));
    return;
  }
  RequestData request = NewRequestData(view, std::move(path), std::move(headers), nullptr);
  // Moving the pointer leaves the string where it is, so the view taken above stays valid for as
  // long as the request holds Owner.
  request.Owner = std::move(payload);
  auto http = buildRequest(request);
  if (!http) {
    done(std::unexpected(std::move(http.error())));
    return;
  }
  // The callback carries the request, and with it the payload bytes that the HTTP request only
  // views.
  client_->Start(std::move(*http), [this, request = std::move(request),
                                    done = std::move(done)](HttpResult answer) mutable {
    // A failure during shutdown is neither counted against the backend nor buffered. An answer
    // that did arrive is still classified as usual.
    if (closing_.load() && !answer) {
      done(std::unexpected(Error(std::move(answer.error().text))));
      return;
    }
    auto result = classify(std::move(answer), request.Path);
    if (result || !result.error().IsRequestError() || retryMechanism_ != HttpRetryMechanism::RetryMechanismBuffered) {
      done(std::move(result));
      return;
    }
    // As Send does, but the buffer holds the callback rather than a waiting caller.
    auto out = std::make_shared<ResultQueue>([done = std::move(done)](SendResult r) mutable {
      if (r.err) {
        done(std::unexpected(std::move(*r.err)));
      } else {
        done(std::move(r.responseBody));
      }
    });
    // Counts the send that has just failed.
    request.Tries = 1;
    // The local copy of the pointer is still needed below: the request is moved into the queue
    // call and gone if that call refuses it.
    request.ResultOut = out;
    if (auto err = requestQueue_->EnqueueRequest(std::move(request))) {
      util::logMsg(3, "[HTTP retry] Failed to store request in buffer for later retries: {}", err->Text());
      out->Deliver(SendResult{{}, std::move(*err)});
    }
  });
}

// Makes the first send on the caller's thread and buffers the request only after a request error;
// success and other errors return at once.
std::expected<std::string, Error> HttpSender::trySendOrQueueForRetry(std::string_view payload, std::string_view path,
                                                                     const HeaderMap& headers) {
  auto resultOut = std::make_shared<ResultQueue>();
  RequestData request = NewRequestData(payload, std::string(path), headers, resultOut);
  auto first = doSend(request);
  if (first || !first.error().IsRequestError()) return first;

  request.Tries = 1;
  // A refused request will get no delivery, so this must return without calling Take, which would
  // wait forever.
  if (auto err = requestQueue_->EnqueueRequest(std::move(request))) {
    util::logMsg(3, "[HTTP retry] Failed to store request in buffer for later retries: {}", err->Text());
    return std::unexpected(*err);
  }
  // The caller stays blocked here until a retry cycle or the queue settles the request, which
  // keeps the payload view valid meanwhile.
  SendResult result = resultOut->Take();
  if (result.err) return std::unexpected(std::move(*result.err));
  return std::move(result.responseBody);
}

// One retry cycle: takes a batch off the queue and resends it request by request. Cycles may
// overlap with each other and with RetryNow, but a dequeued request belongs to one of them only. A
// requeued request goes to the back and keeps its creation time, so its time to live is not
// renewed.
void HttpSender::retryPreviousRequests() {
  const HttpRetryConfig& cfg = *retryConfig_;
  const std::int64_t previous = requestQueue_->SizeBytes();
  auto batch = requestQueue_->DequeueUpToBytes(cfg.RetryCyclePayloadLimitBytes, cfg.RequestTtlSeconds);
  if (!batch.empty()) {
    const std::int64_t level = requestQueue_->SizeBytes();
    // Other threads may add requests between the two readings, so the difference can be negative;
    // without the clamp the unsigned cast would print a huge size.
    util::logMsg(3, "[HTTP retry] Dequeued {} requests ({}) for retry - new buffer level at {}/{}", batch.size(),
                 ByteSizeText(static_cast<std::uint64_t>(std::max<std::int64_t>(0, previous - level))),
                 ByteSizeText(static_cast<std::uint64_t>(level)),
                 ByteSizeText(static_cast<std::uint64_t>(requestQueue_->CapacityBytes())));
  }
  for (RequestData& request : batch) {
    // Kept apart from the request, which is moved away on requeueing while its result may still
    // have to be delivered.
    std::shared_ptr<ResultQueue> out = request.ResultOut;
    auto deliver = [&](SendResult r) {
      if (out) out->Deliver(std::move(r));
    };
    resends_.fetch_add(1, std::memory_order_relaxed);
    auto result = doSend(request);
    if (result) {
      deliver(SendResult{std::move(*result), std::nullopt});
    } else if (!result.error().IsRequestError()) {
      deliver(SendResult{{}, std::move(result.error())});
    } else if (request.Tries < cfg.MaxRetries) {
      // Tries starts at 1 for the first send. With MaxRetries 3, failed resends raise it to 2 and
      // then 3, and the third failed resend gives up: four sends in all.
      ++request.Tries;
      util::logMsg(3, "[HTTP retry] Retry failed on try {} - requeueing request", request.Tries + 1);
      if (auto err = requestQueue_->EnqueueRequest(std::move(request))) {
        util::logMsg(3, "[HTTP retry] Failed to store request in buffer for later retries: {}", err->Text());
        deliver(SendResult{{}, std::move(*err)});
      }
    } else {
      util::logMsg(3, "[HTTP retry] Dropping request after failing max amount of retries.");
      gaveUp_.fetch_add(1, std::memory_order_relaxed);
      deliver(SendResult{{}, Error(std::string(kGaveUpText))});
    }
  }
}

// The figures are read one after another, not under one lock, so they may be slightly out of step
// while cycles run.
RetryBufferFigures HttpSender::RetryFigures() const {
  RetryBufferFigures f;
  if (!requestQueue_) return f;
  f.heldBytes = requestQueue_->SizeBytes();
  f.heldRequests = requestQueue_->GetLength();
  f.resends = resends_.load(std::memory_order_relaxed);
  f.droppedForRoom = requestQueue_->DroppedForRoom();
  f.expired = requestQueue_->DiscardedTooOld();
  f.gaveUp = gaveUp_.load(std::memory_order_relaxed);
  return f;
}

// The constant 1 is the client's transfer thread; the worker and the running cycles are added to
// it.
std::size_t HttpSender::Threads() const {
  return 1 + (worker_.joinable() ? 1 : 0) + cyclesRunning_.load(std::memory_order_relaxed);
}

// Runs a cycle on the calling thread and returns when its batch is done; without a buffer it does
// nothing.
void HttpSender::RetryNow() {
  if (retryMechanism_ == HttpRetryMechanism::RetryMechanismBuffered && requestQueue_ && retryConfig_)
    retryPreviousRequests();
}

// The zero test reads the configuration, so options_.retryInterval cannot switch cycles on when
// the configured interval is 0.
void HttpSender::startWorker() {
  if (retryConfig_->RetryIntervalSeconds == 0) return;  // no cycles, ever
  worker_ = std::thread([this] { workerLoop(); });
}

void HttpSender::workerLoop() {
  const auto interval = options_.retryInterval.value_or(
      std::chrono::milliseconds(std::chrono::seconds(retryConfig_->RetryIntervalSeconds)));
  struct Cycle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Cycle> cycles;
  auto next = std::chrono::steady_clock::now() + interval;
  base::UniqueLock lock(workerMutex_);
  for (;;) {
    // A notification or a spurious wake-up repeats the wait with the same deadline; only a timeout
    // or stopping_ ends the loop.
    while (!stopping_ && workerCv_.wait_until(lock.native(), next) == std::cv_status::no_timeout) {
    }
    if (stopping_) break;
    // Counted from the previous deadline rather than from now, so the schedule does not drift by
    // the time spent here.
    next += interval;
    // A cycle still running does not delay the next one: each runs on its own thread.
    std::erase_if(cycles, [](Cycle& c) {
      // Only finished cycles are joined, so the join does not hold up the schedule.
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    // Shared between the thread and its entry, because entries move when the vector grows or is
    // pruned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Raised before the thread exists, so the thread's own decrement cannot come first and wrap
    // the unsigned count.
    cyclesRunning_.fetch_add(1, std::memory_order_relaxed);
    cycles.push_back(Cycle{std::thread([this, done] {
                             retryPreviousRequests();
                             cyclesRunning_.fetch_sub(1, std::memory_order_relaxed);
                             done->store(true);
                           }),
                           done});
  }
  // Released before the joins, which can last as long as the sends still running in the cycles.
  lock.Unlock();
  for (auto& c : cycles) c.thread.join();
}

}  // namespace apm::sender

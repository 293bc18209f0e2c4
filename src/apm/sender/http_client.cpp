/*
 * Sends HTTP requests through one libcurl multi handle driven by one background thread, so
 * transfers share connections, DNS results and TLS sessions. A request enters through Start, waits
 * in a mutex-guarded list and is taken over by Run, which begins an attempt, polls the sockets and
 * hands each ended transfer to Finish. Finish either delivers a result through Complete or parks
 * the request until its next retry is due. Callbacks of accepted requests run on that thread, so
 * one that blocks stalls the other transfers. Destruction ends the loop, which fails what is left,
 * before the libcurl handles are freed.
 */
#include "apm/sender/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/mutex.h"

namespace apm::sender {
namespace {

// Returns a view into the same memory. Line ends are cut only at the back, where header lines
// carry them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Clients may be created on several threads, so call_once keeps the process-wide libcurl set-up to
// a single run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  HttpResponse response;
  bool headersComplete = false;  // the final (non-1xx) status and headers arrived
  bool tooLarge = false;
  std::size_t maxBody = 0;
};

// Called by libcurl once per header line, status and blank lines included. Returning anything but
// the full length would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier 1xx answer's headers do not count.
    t->response.headers.clear();
    t->headersComplete = false;
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
    // without a space gives 0, which never counts as a complete answer.
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // The blank line closes a header block. After a 1xx status the flag stays false, because the
  // real answer is still to come.
  if (Trim(line).empty()) {
    if (t->response.status >= 200) t->headersComplete = true;
    return size * n;
  }
  // Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". Repeated names are kept as
  // separate entries in order of arrival.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A body of exactly maxBody bytes passes. With a limit of 100 and 90 bytes held, a block of 20
  // is refused whole and the body stays at 90.
  if (t->response.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

// The share handle's locks: one mutex per kind of shared data.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m;
};

// The access kind is ignored: readers lock exclusively too, so one plain mutex per data kind is
// enough.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->m[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->m[data].unlock(); }

// One request with its attempts. Owned by the transfer thread from Start()
// until its callback has been called.
struct Exchange {
  HttpRequest request;
  HttpCallback done;
  int attempt = 0;  // index of the attempt under way or next
  TransportError last;
  // The attempt under way.
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpClient::Impl {
  Impl(const TransportSettings& t, const InlineRetrySettings& r) : transport(t), retry(r) {}

  // References to the HttpClient's own settings, not copies: New still fills in a default after
  // this object is built.
  const TransportSettings& transport;
  const InlineRetrySettings& retry;
  ShareLocks locks;
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<X509, X509Free>> extraRoots;
  curl_slist* resolve = nullptr;
  // Both counters are changed and read with relaxed order: they are figures to look at and order
  // no other data.
  std::atomic<std::size_t> sockets{0};
  std::atomic<std::size_t> active{0};

  base::Mutex mu;
  std::vector<std::unique_ptr<Exchange>> incoming GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread loop;

  // The transfer thread's own.
  std::unordered_map<Exchange*, std::unique_ptr<Exchange>> running;
  // Sorted by due time, so begin() is the next retry; a multimap lets two retries share the same
  // instant.
  std::multimap<Clock::time_point, std::unique_ptr<Exchange>> retryWaits;
  // Idle easy handles keep their settings; at most as many as idle connections.
  std::vector<CURL*> idleHandles;

  ~Impl() {
    {
      // The order matters: set the flag, wake the loop, join it, and only then free handles the
      // loop was using. The easy handles go before the multi and share handles they refer to, and
      // the resolve list outlives them. The null and joinable checks cover a client whose creation
      // failed halfway.
      base::MutexLock lock(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (loop.joinable()) loop.join();
    for (CURL* h : idleHandles) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(resolve);
  }

  static CURLcode OnSslCtx(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // The store takes its own reference to each certificate, so extraRoots keeps ownership and can
    // serve later TLS contexts as well.
    for (auto& cert : self->extraRoots) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
  }
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    // Close-on-exec keeps these sockets from leaking into programs the process starts. Opening and
    // closing must both go through this pair of callbacks, or the count drifts.
    curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Impl*>(user)->sockets.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }
  static int OnCloseSocket(void* user, curl_socket_t fd) {
    static_cast<Impl*>(user)->sockets.fetch_sub(1, std::memory_order_relaxed);
    return ::close(fd);
  }

  CURL* NewHandle();
  void Run();
  void Begin(std::unique_ptr<Exchange> ex);
  void Finish(Exchange* key, CURLcode rc);
  void Complete(std::unique_ptr<Exchange> ex, HttpResult result);
  void FailAll(const std::string& why);
};

// Names compare without regard to case; of repeated headers the first one wins.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

std::string RedactUrl(std::string_view url) {
  // The user information runs to the last "@": a password may hold "/", "?"
  // or "#" unencoded, and a proxy may be given without a scheme. Masking too
  // much of an odd URL costs nothing; showing a password does.
  const auto scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  // The colon's position is relative to start. In "u:p@h:80", start is 0, the colon 1 and the "@"
  // 3, giving "u:xxxxx@h:80".
  const auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name alone
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

HttpClient::HttpClient(TransportSettings transport, InlineRetrySettings retry)
    : transport_(std::move(transport)), retry_(std::move(retry)), impl_(std::make_unique<Impl>(transport_, retry_)) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, Error> HttpClient::New(TransportSettings transport,
                                                                  InlineRetrySettings retry) {
  // Has to precede the other libcurl calls. From here on an early return destroys c, which frees
  // whatever was already created.
  GlobalInit();
  std::unique_ptr<HttpClient> c(new HttpClient(std::move(transport), std::move(retry)));
  Impl& impl = *c->impl_;

  // Certificates that cannot be parsed (and blocks that are no certificates) are skipped.
  if (!c->transport_.extraRootsPem.empty()) {
    BIO* bio =
        BIO_new_mem_buf(c->transport_.extraRootsPem.data(), static_cast<int>(c->transport_.extraRootsPem.size()));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* der = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
      if (std::string_view(name) == "CERTIFICATE") {
        // d2i_X509 advances the pointer it is given, so it gets a copy and der still points at the
        // block to free.
        const unsigned char* p = der;
        if (X509* x = d2i_X509(nullptr, &p, len)) impl.extraRoots.emplace_back(x);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
    }
    BIO_free(bio);
  }

  impl.share = curl_share_init();
  if (!impl.share) return std::unexpected(Error("cannot create HTTP client share handle"));
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl.locks);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);

  impl.multi = curl_multi_init();
  if (!impl.multi) return std::unexpected(Error("cannot create HTTP client multi handle"));
  curl_multi_setopt(impl.multi, CURLMOPT_MAXCONNECTS, std::max(1L, c->transport_.maxIdleConnections));

  for (const auto& r : c->transport_.resolve) impl.resolve = curl_slist_append(impl.resolve, r.c_str());

  // Set before the thread starts, because Finish calls wait without testing it and the settings
  // are read there without a lock.
  if (!c->retry_.wait) c->retry_.wait = [](std::chrono::milliseconds d) { return d; };
  impl.loop = std::thread([&impl] { impl.Run(); });
  return c;
}

// Blocks until the callback has run, which keeps the captured promise alive. It must not be called
// from a completion callback: the transfer thread would wait for itself.
HttpResult HttpClient::Do(const HttpRequest& request) const {
  std::promise<HttpResult> promise;
  auto result = promise.get_future();
  Start(request, [&promise](HttpResult r) { promise.set_value(std::move(r)); });
  return result.get();
}

void HttpClient::Start(HttpRequest request, HttpCallback done) const {
  auto ex = std::make_unique<Exchange>();
  ex->request = std::move(request);
  ex->done = std::move(done);
  // A refused request is set aside so that its callback runs on the calling thread after mu is
  // released.
  std::unique_ptr<Exchange> refused;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->stopping) {
      refused = std::move(ex);
    } else {
      // Counted before the lock is released, so the transfer thread cannot subtract the request
      // first.
      impl_->active.fetch_add(1, std::memory_order_relaxed);
      impl_->incoming.push_back(std::move(ex));
    }
  }
  if (refused) {
    refused->done(std::unexpected(TransportError{"the HTTP client is shutting down", false}));
    return;
  }
  // A wake-up sent while the loop is not polling makes its next poll return at once, so the
  // hand-over is not slept through.
  curl_multi_wakeup(impl_->multi);
}

std::size_t HttpClient::Active() const { return impl_->active.load(std::memory_order_relaxed); }
std::size_t HttpClient::OpenConnections() const { return impl_->sockets.load(std::memory_order_relaxed); }

// Sets only what is the same for all requests, as a reused handle skips this part; Begin sets the
// rest for each attempt. Returns null if libcurl cannot create a handle.
CURL* HttpClient::Impl::NewHandle() {
  if (!idleHandles.empty()) {
    CURL* h = idleHandles.back();
    idleHandles.pop_back();
    return h;
  }
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Transfers run on a background thread, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are not followed: a 3xx answer goes back to the caller like any other.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(transport.maxIdleTime.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.limits.connect.count()));
  // Together with the next option this ends a transfer that stays below 1 byte per second for the
  // given time. The setting is divided by 1000 to whole seconds, at least 1, since 0 would switch
  // the check off: 2500 gives 2, 400 gives 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(transport.limits.lowSpeed.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transport.limits.total.count()));
  // An empty proxy also keeps libcurl from reading http_proxy and friends.
  curl_easy_setopt(h, CURLOPT_PROXY, transport.proxy.c_str());
  // An empty exception list makes libcurl ignore no_proxy/NO_PROXY, which it
  // otherwise reads even for an explicitly set proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, transport.proxy.empty() ? "*" : "");
  // Otherwise a proxy's own 200 to CONNECT would reach OnHeader and mark the answer complete
  // before the server had said anything.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (transport.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing both paths drops libcurl's default certificate locations, leaving the extra roots
    // added in OnSslCtx.
    if (!transport.systemRoots) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!extraRoots.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslCtx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }
  }
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  return h;
}

// One attempt of `ex`: a handle set for its request, added to the transfers.
void HttpClient::Impl::Begin(std::unique_ptr<Exchange> ex) {
  // The index is 0 for the first try. The hook runs on the transfer thread, before the handle is
  // set up.
  if (retry.enabled && retry.onAttempt) retry.onAttempt(ex->attempt, ex->request);
  CURL* h = NewHandle();
  if (!h) {
    Complete(std::move(ex), std::unexpected(TransportError{"cannot create HTTP client handle", false}));
    return;
  }
  // Stays valid after ex is moved into running below, since only the pointer moves.
  const HttpRequest& request = ex->request;
  ex->handle = h;
  // Starts each attempt afresh, so a failed attempt's partial headers or body cannot mix with the
  // next answer. Finish takes a non-empty errbuf as libcurl's message, hence the clearing.
  ex->transfer = Transfer{};
  ex->transfer.maxBody = transport.limits.maxAnswerBytes;
  ex->errbuf.fill(0);

  // Headers libcurl would add on its own are suppressed unless the caller sets them.
  auto has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
  };
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header whose value is only blanks ("Name:" means
    // "remove"); such a value goes out empty, the form "Name;" asks for that.
    std::string_view v = Trim(value);
    std::string line = v.empty() ? name + ";" : name + ": " + std::string(v);
    ex->headers = curl_slist_append(ex->headers, line.c_str());
  }
  // "Name:" with nothing after it tells libcurl to leave its default header out. The list copies
  // each string, so temporaries are fine here.
  for (std::string_view name : {"Accept", "Content-Type", "Expect"})
    if (!has(name)) ex->headers = curl_slist_append(ex->headers, (std::string(name) + ":").c_str());

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          // A non-zero return makes libcurl abort the transfer. The caller's cancel function is
          // therefore called on the transfer thread.
          return (*static_cast<const std::function<bool()>*>(ud))() ? 1 : 0;
        });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex->request.cancelled);
  } else {
    // Needed on a reused handle, which may still have the progress callback of an earlier request
    // switched on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->errbuf.data());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex->transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex->transfer);
  // Lets Run get from a finished easy handle back to its Exchange.
  curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
  // Clears a method left over from an earlier request; otherwise a reused handle could send a GET
  // under that name.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The body is sent from the caller's buffer, without a copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // The explicit size lets the body hold zero bytes. Methods other than GET and POST use the
    // POST set-up with only the method name replaced.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  Exchange* key = ex.get();
  // Registered before the handle is added, because Finish looks the exchange up in running even
  // when adding fails.
  running.emplace(key, std::move(ex));
  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
    // Finish reads its detail text from errbuf, so the multi handle's message is put there. This
    // failure can be retried like others.
    std::snprintf(key->errbuf.data(), key->errbuf.size(), "%s", curl_multi_strerror(mc));
    Finish(key, CURLE_FAILED_INIT);
  }
}

// The attempt under way has ended with `rc`: its result, or a retry.
void HttpClient::Impl::Finish(Exchange* key, CURLcode rc) {
  auto node = running.extract(key);
  std::unique_ptr<Exchange> ex = std::move(node.mapped());
  CURL* h = ex->handle;
  // The handle is detached first, then its pointers into the Exchange are cleared, and only then
  // is the header list freed. A pooled handle thus keeps no pointer to a request that is gone.
  curl_multi_remove_handle(multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PRIVATE, nullptr);
  curl_slist_free_all(ex->headers);
  ex->headers = nullptr;
  ex->handle = nullptr;
  // Handles beyond what idle connections could use are not kept.
  if (idleHandles.size() < static_cast<std::size_t>(std::max(1L, transport.maxIdleConnections))) {
    idleHandles.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }

  Transfer& t = ex->transfer;
  const HttpRequest& request = ex->request;
  if (rc == CURLE_OK && t.headersComplete) {
    Complete(std::move(ex), std::move(t.response));
    return;
  }
  std::string detail = ex->errbuf[0] ? std::string(Trim(ex->errbuf.data())) : curl_easy_strerror(rc);
  // Once status and headers are in, the request counts as answered and is not retried, even if the
  // body broke off. The caller gets the partial body together with bodyError.
  if (t.headersComplete) {
    // The answer arrived; only its body is incomplete.
    t.response.bodyError = t.tooLarge ? fmt::format("answer body exceeds {} bytes", transport.limits.maxAnswerBytes)
                                      : fmt::format("reading answer body: {}", detail);
    Complete(std::move(ex), std::move(t.response));
    return;
  }
  if (rc == CURLE_OK) detail = "connection closed before the answer was complete";
  // A certificate that names no host at all: keep the wording users search for.
  if (rc == CURLE_PEER_FAILED_VERIFICATION && detail.find("unable to obtain common name") != std::string::npos)
    detail = "x509: certificate is not valid for any names, " + detail;
  ex->last = TransportError{fmt::format("{} \"{}\": {}", request.method, RedactUrl(request.url), detail),
                            rc == CURLE_OPERATION_TIMEDOUT};
  if (!retry.enabled) {
    // Taken out first because Complete receives ex by move, and the order in which arguments are
    // evaluated is not fixed.
    TransportError failure = std::move(ex->last);
    Complete(std::move(ex), std::unexpected(std::move(failure)));
    return;
  }
  const bool gone = request.cancelled && request.cancelled();
  // maxRetries does not count the first try: a value of 3 allows 4 attempts.
  if (ex->attempt < retry.maxRetries && !gone) {
    // The wait doubles with each attempt up to waitMax, and the wait function may then change it.
    // With 100 ms and a cap of 500 ms the bases are 100, 200, 400, 500.
    const auto wait = retry.wait(std::min(retry.waitMin * (int64_t{1} << ex->attempt), retry.waitMax));
    ++ex->attempt;
    retryWaits.emplace(Clock::now() + wait, std::move(ex));
    return;
  }
  // A failure the retries gave up on is not reported as a time-out.
  TransportError failure{fmt::format("{} {} giving up after {} attempt(s): {}", request.method, RedactUrl(request.url),
                                     ex->attempt + 1, ex->last.text),
                         false};
  Complete(std::move(ex), std::unexpected(std::move(failure)));
}

// Every accepted request ends here exactly once. The count drops before the callback, so a
// callback that reads Active() no longer sees its own request.
void HttpClient::Impl::Complete(std::unique_ptr<Exchange> ex, HttpResult result) {
  active.fetch_sub(1, std::memory_order_relaxed);
  HttpCallback done = std::move(ex->done);
  ex.reset();  // the request (and what its callback does not hold) goes first
  done(std::move(result));
}

// Runs on the transfer thread after the loop has ended. It bypasses Finish, which could schedule a
// retry. Everything is first gathered into one list, so callbacks run with the containers empty
// and mu released; as stopping is set, Start adds nothing more to incoming.
void HttpClient::Impl::FailAll(const std::string& why) {
  std::vector<std::unique_ptr<Exchange>> all;
  for (auto& [key, ex] : running) {
    curl_multi_remove_handle(multi, ex->handle);
    curl_easy_cleanup(ex->handle);
    curl_slist_free_all(ex->headers);
    all.push_back(std::move(ex));
  }
  running.clear();
  for (auto& [due, ex] : retryWaits) all.push_back(std::move(ex));
  retryWaits.clear();
  {
    base::MutexLock lock(mu);
    for (auto& ex : incoming) all.push_back(std::move(ex));
    incoming.clear();
  }
  for (auto& ex : all) Complete(std::move(ex), std::unexpected(TransportError{why, false}));
}

void HttpClient::Impl::Run() {
  std::vector<std::unique_ptr<Exchange>> taken;
  for (;;) {
    {
      base::MutexLock lock(mu);
      if (stopping) break;
      // Only the swap is done under the lock. Begin may end in a callback, and that callback may
      // call Start, which locks mu.
      taken.swap(incoming);
    }
    for (auto& ex : taken) Begin(std::move(ex));
    taken.clear();

    // Retries whose wait is over, and waits whose caller has gone.
    const auto now = Clock::now();
    bool watchCancel = false;
    for (auto it = retryWaits.begin(); it != retryWaits.end();) {
      Exchange& ex = *it->second;
      if (ex.request.cancelled && ex.request.cancelled()) {
        // The attempt index was already raised when the retry was parked, so here it equals the
        // number of attempts made; Finish adds 1 because it has not raised it yet.
        TransportError failure{fmt::format("{} {} giving up after {} attempt(s): {}", ex.request.method,
                                           RedactUrl(ex.request.url), ex.attempt, ex.last.text),
                               false};
        auto owned = std::move(it->second);
        it = retryWaits.erase(it);
        Complete(std::move(owned), std::unexpected(std::move(failure)));
      } else if (it->first <= now) {
        auto owned = std::move(it->second);
        // Erased before Begin, which may fail at once and park the exchange again; inserting into
        // a multimap leaves this iterator valid.
        it = retryWaits.erase(it);
        Begin(std::move(owned));
      } else {
        // Nothing wakes the loop when a caller cancels, so waiting requests that can be cancelled
        // shorten the sleep to 100 ms.
        watchCancel = watchCancel || static_cast<bool>(ex.request.cancelled);
        ++it;
      }
    }

    int still = 0;
    curl_multi_perform(multi, &still);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      // The result is read before the call, since Finish removes the handle and the message is not
      // valid after that.
      Finish(static_cast<Exchange*>(priv), m->data.result);
    }

    // Sleep until a socket is ready, libcurl's own next timeout, the next
    // retry, a caller's hand-over (wake-up), or a look at gone callers.
    long curlWait = -1;
    curl_multi_timeout(multi, &curlWait);
    // A negative value means libcurl has no timer pending; the sleep is capped at one second
    // either way.
    long wait = curlWait < 0 ? 1000 : std::min(curlWait, 1000L);
    if (!retryWaits.empty()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin without
      // sleeping until the retry was due.
      auto untilRetry = std::chrono::ceil<std::chrono::milliseconds>(retryWaits.begin()->first - Clock::now()).count();
      wait = std::min<long>(wait, std::max<long>(0, untilRetry));
    }
    if (watchCancel) wait = std::min(wait, 100L);
    if (wait > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  FailAll("the HTTP client is shutting down");
}

}  // namespace apm::sender

#include "apm/sender/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/mutex.h"

namespace apm::sender {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier 1xx answer's headers do not count.
    t->response.headers.clear();
    t->headersComplete = false;
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (Trim(line).empty()) {
    if (t->response.status >= 200) t->headersComplete = true;
    return size * n;
  }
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

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->m[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->m[data].unlock(); }

}  // namespace

struct HttpClient::Impl {
  ShareLocks locks;
  CURLSH* share = nullptr;
  std::vector<std::unique_ptr<X509, X509Free>> extraRoots;
  curl_slist* resolve = nullptr;

  // Idle easy handles; each keeps its settings between transfers.
  mutable base::Mutex poolMutex;
  mutable std::vector<CURL*> pool GUARDED_BY(poolMutex);

  ~Impl() {
    for (CURL* h : pool) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(resolve);
  }

  static CURLcode OnSslCtx(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (auto& cert : self->extraRoots) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
  }
};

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
  const auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name alone
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

HttpClient::HttpClient(TransportSettings transport, InlineRetrySettings retry)
    : transport_(std::move(transport)), retry_(std::move(retry)), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, Error> HttpClient::New(TransportSettings transport,
                                                                  InlineRetrySettings retry) {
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
  // Connections are not shared: libcurl does not support one connection cache
  // used by easy handles on concurrent threads. Each pooled handle keeps its
  // own connection alive instead, and the pool hands the most recently used
  // handle out first, so sequential sends stay on one connection.
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);

  for (const auto& r : c->transport_.resolve) impl.resolve = curl_slist_append(impl.resolve, r.c_str());

  if (!c->retry_.sleep) c->retry_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return c;
}

std::expected<HttpResponse, TransportError> HttpClient::Do(const HttpRequest& request) const {
  if (!retry_.enabled) return attempt(request);
  TransportError last;
  int attempts = 0;
  for (int i = 0; i <= retry_.maxRetries; ++i) {
    if (retry_.onAttempt) retry_.onAttempt(i, request);
    auto r = attempt(request);
    ++attempts;
    if (r) return r;  // an answer is never retried, whatever its status
    last = std::move(r.error());
    if (i == retry_.maxRetries) break;
    if (request.cancelled && request.cancelled()) break;
    auto wait = std::min(retry_.waitMin * (int64_t{1} << i), retry_.waitMax);
    if (!request.cancelled) {
      retry_.sleep(wait);
      continue;
    }
    // Waited in slices, so that a caller who has gone ends the cycle soon.
    for (auto left = wait; left.count() > 0 && !request.cancelled();) {
      auto slice = std::min(left, std::chrono::milliseconds(100));
      retry_.sleep(slice);
      left -= slice;
    }
    if (request.cancelled()) break;
  }
  // A failure the retries gave up on is not reported as a time-out.
  return std::unexpected(TransportError{fmt::format("{} {} giving up after {} attempt(s): {}", request.method,
                                                    RedactUrl(request.url), attempts, last.text),
                                        false});
}

std::expected<HttpResponse, TransportError> HttpClient::attempt(const HttpRequest& request) const {
  CURL* h = nullptr;
  {
    base::MutexLock lock(impl_->poolMutex);
    if (!impl_->pool.empty()) {
      h = impl_->pool.back();
      impl_->pool.pop_back();
    }
  }
  if (!h) {
    h = curl_easy_init();
    if (!h) return std::unexpected(TransportError{"cannot create HTTP client handle", false});
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport_.limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max<long>(1, static_cast<long>(transport_.limits.lowSpeed.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transport_.limits.total.count()));
    // An empty proxy also keeps libcurl from reading http_proxy and friends.
    curl_easy_setopt(h, CURLOPT_PROXY, transport_.proxy.c_str());
    // An empty exception list makes libcurl ignore no_proxy/NO_PROXY, which it
    // otherwise reads even for an explicitly set proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, transport_.proxy.empty() ? "*" : "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (transport_.insecure) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!transport_.systemRoots) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      }
      if (!impl_->extraRoots.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslCtx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
      }
    }
    if (impl_->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, impl_->resolve);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  }

  Transfer t;
  t.maxBody = transport_.limits.maxAnswerBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Headers libcurl would add on its own are suppressed unless the caller sets them.
  curl_slist* list = nullptr;
  auto has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
  };
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header whose value is only blanks ("Name:" means
    // "remove"); such a value goes out empty, the form "Name;" asks for that.
    std::string_view v = Trim(value);
    std::string line = v.empty() ? name + ";" : name + ": " + std::string(v);
    list = curl_slist_append(list, line.c_str());
  }
  for (std::string_view name : {"Accept", "Content-Type", "Expect"})
    if (!has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return (*static_cast<const std::function<bool()>*>(ud))() ? 1 : 0;
        });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(&request.cancelled));
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The body is sent from the caller's buffer, without a copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(list);
  {
    base::MutexLock lock(impl_->poolMutex);
    impl_->pool.push_back(h);
  }

  if (rc == CURLE_OK && t.headersComplete) return std::move(t.response);

  std::string detail = errbuf[0] ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
  if (t.headersComplete) {
    // The answer arrived; only its body is incomplete.
    t.response.bodyError = t.tooLarge ? fmt::format("answer body exceeds {} bytes", transport_.limits.maxAnswerBytes)
                                      : fmt::format("reading answer body: {}", detail);
    return std::move(t.response);
  }
  if (rc == CURLE_OK) detail = "connection closed before the answer was complete";
  // A certificate that names no host at all: keep the wording users search for.
  if (rc == CURLE_PEER_FAILED_VERIFICATION && detail.find("unable to obtain common name") != std::string::npos)
    detail = "x509: certificate is not valid for any names, " + detail;
  return std::unexpected(TransportError{fmt::format("{} \"{}\": {}", request.method, RedactUrl(request.url), detail),
                                        rc == CURLE_OPERATION_TIMEDOUT});
}

}  // namespace apm::sender

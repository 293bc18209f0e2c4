// Test peers for the HTTPS server: a throw-away certificate, a raw TLS client
// (for byte-exact and slow clients) and a libcurl client (HTTP/1.1 and HTTP/2).
#pragma once

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testpeer {

// Holds paths only: destroying it leaves the folder and both PEM files on disk.
struct CertFiles {
  std::filesystem::path dir, cert, key;
};

// A self-signed P-256 certificate for 127.0.0.1 and localhost in a fresh folder.
inline CertFiles MakeCert() {
  CertFiles f;
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/qv-net-test.XXXXXX";
  f.dir = ::mkdtemp(tmpl);
  f.cert = f.dir / "cert.pem";
  f.key = f.dir / "key.pem";
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets are seconds from now: valid from one minute ago, which tolerates a small clock
  // difference, until 86400 s (one day) ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The subject name is edited in place inside the certificate, so it must be complete before it
  // is copied as issuer. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* cf = std::fopen(f.cert.c_str(), "w");
  PEM_write_X509(cf, x);
  std::fclose(cf);
  FILE* kf = std::fopen(f.key.c_str(), "w");
  // The null cipher writes the key unencrypted, so it can be loaded without a passphrase.
  PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(kf);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return f;
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small writes leave at once instead of waiting to be merged;
  // slow clients that send in pieces depend on this.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // Splits the duration into whole seconds and leftover microseconds: 1500 ms becomes 1 s and
  // 500000 us. A zero duration turns the time-out off.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking TLS client on one connection.
class TlsClient {
 public:
  // Connects and completes the handshake. A failure is reported only through ok(), and ssl_ stays
  // null when the TCP connect fails, so check ok() before sending or reading. A null alpn sends no
  // ALPN offer.
  explicit TlsClient(uint16_t port, const char* alpn = "http/1.1") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = Connect(port);
    if (fd_ < 0) return;
    // Set before the handshake, so that SSL_connect cannot wait forever on a silent server.
    SetRecvTimeout(fd_, std::chrono::seconds(5));
    ssl_ = SSL_new(ctx_);
    if (alpn) {
      // ALPN wants each name prefixed by a length byte: "http/1.1" becomes the byte 8 followed by
      // its 8 characters, 9 bytes in all.
      std::string wire(1, static_cast<char>(std::strlen(alpn)));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed separately. No
    // SSL_shutdown is made, so the peer sees the TCP close without a TLS close_notify.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  bool Send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads until the peer closes (or the receive time-out); returns what came.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    SetRecvTimeout(fd_, timeout);
    std::string out;
    char buf[4096];
    while (true) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // A failed read can leave entries in this thread's OpenSSL error queue, which would mislead a
    // later SSL_get_error.
    ERR_clear_error();
    return out;
  }
  // Reads one HTTP/1.1 response with a Content-Length body.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    SetRecvTimeout(fd_, timeout);
    std::string out;
    char buf[4096];
    while (true) {
      // Searches the whole buffer after each read, so a blank line split across two reads is still
      // found.
      size_t hdr = out.find("\r\n\r\n");
      if (hdr != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. A
        // missing header, or a match beyond the header block, counts as an empty body.
        size_t len = cl == std::string::npos || cl > hdr ? 0 : std::stoul(out.substr(cl + 16, 20));
        if (out.size() >= hdr + 4 + len) return out.substr(0, hdr + 4 + len);
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      // On a close or time-out the caller gets the partial response, possibly empty.
      if (n <= 0) {
        ERR_clear_error();
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the server closed the connection (TLS close or EOF) within timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    SetRecvTimeout(fd_, timeout);
    char buf[256];
    int n = SSL_read(ssl_, buf, sizeof buf);
    // Arriving data proves the connection open, but the bytes read here are discarded.
    if (n > 0) return false;
    int err = SSL_get_error(ssl_, n);
    int e = errno;
    ERR_clear_error();
    // An expired receive time-out shows up as WANT_READ, or as a syscall error with EAGAIN; both
    // mean still open. Other failures, such as close_notify, EOF or a reset, count as closed.
    if (err == SSL_ERROR_WANT_READ) return false;
    return !(err == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK));
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

struct CurlResult {
  // Stays 0 when no response arrived; look at code for the transport error.
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
  long httpVersion = 0;
};

// One request through libcurl; http2 selects HTTP/2 by ALPN.
inline CurlResult CurlRequest(const std::string& url, bool http2, const std::string& method = "GET",
                              const std::string& body = "", std::vector<std::string> headers = {},
                              long timeoutMs = 5000) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // HTTP/2 is only offered here, and the server may settle on HTTP/1.1, so a test that needs
  // HTTP/2 must check httpVersion.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Keeps sequences such as "/../" in the path, which libcurl would otherwise resolve before
  // sending.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD")
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty POST still needs its zero-length body set. libcurl does not copy POSTFIELDS, so body
  // must outlive the transfer; the explicit size lets it contain NUL bytes.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than s * n would abort the transfer.
  auto append = +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(c);
  // Lower-cases values as well as names, so expectations on headers must be written in lower case.
  for (char& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.httpVersion);
  if (hl) curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace testpeer

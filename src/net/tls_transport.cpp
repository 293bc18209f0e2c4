/*
 * Runs the server side of TLS entirely in memory. The caller lends received ciphertext through
 * SetInput, calls Handshake until it is Done and then ReadPlain until it returns Nothing, while a
 * custom BIO feeds those bytes to OpenSSL and collects what OpenSSL emits in out_. The input is
 * borrowed, not copied, so it must stay valid until it is consumed or cleared. Handshake messages
 * and close_notify land in the same output as encrypted data, so Out() has to be sent after those
 * steps too, not just after Write.
 */
#include "net/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace net {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Takes the oldest queued error as the cause and empties the rest: the queue belongs to the
// thread, and leftovers would mislead a later SSL_get_error, even for another connection.
std::string OpenSslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Preference: h2, then http/1.1. A client offering neither (curl --http1.0
  // offers "http/1.0") goes on without ALPN and is served HTTP/1.x.
  auto offered = [&](std::string_view proto) -> const unsigned char* {
    // The list is length-prefixed names. For 2 "h2" 8 "http/1.1" inlen is 12: i goes 0, 3, 12, and
    // the second entry just fits since 3 + 1 + 8 = 12. An entry running past the end stops the
    // scan.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == proto) return in + i + 1;
      i += 1 + n;
    }
    return nullptr;
  };
  for (std::string_view p : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (const unsigned char* at = offered(p)) {
      *out = at;
      *outlen = static_cast<unsigned char>(p.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// The BIO reads ciphertext from the bytes being fed and appends ciphertext
// to the transport's output string.
struct TlsBioAccess {
  // One method table serves all transports, built on first use and kept for the life of the
  // process; each BIO finds its own transport through BIO_get_data.
  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-conn");
      // Takes all it is given, so OpenSSL never has to wait for room to write, and the callers
      // below need to handle only WANT_READ.
      BIO_meth_set_write(b, [](BIO* bio, const char* data, int len) -> int {
        auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
        t->out_.append(data, static_cast<size_t>(len));
        return len;
      });
      BIO_meth_set_read(b, [](BIO* bio, char* data, int len) -> int {
        auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // Empty input means "not yet", not end of stream: -1 with the retry flag makes
        // SSL_get_error report WANT_READ, so the call can be repeated after the next SetInput.
        if (t->in_len_ == 0) {
          BIO_set_retry_read(bio);
          return -1;
        }
        size_t n = std::min(t->in_len_, static_cast<size_t>(len));
        std::memcpy(data, t->in_, n);
        t->in_ += n;
        t->in_len_ -= n;
        return static_cast<int>(n);
      });
      // OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure, so flush
      // must answer 1 although there is nothing to do.
      BIO_meth_set_ctrl(b, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(b, [](BIO* bio) -> int {
        BIO_set_init(bio, 1);
        return 1;
      });
      return b;
    }();
    return m;
  }
  static bool HasInput(const TlsTransport& t) { return t.in_len_ > 0; }
};

TlsTransport::TlsTransport(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  BIO* bio = BIO_new(TlsBioAccess::Method());
  // The BIO keeps a raw pointer to this object, which therefore must not change address; copying
  // is deleted in the header. SSL_set_bio then hands the BIO to ssl_, and SSL_free releases both.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsTransport::~TlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

TlsTransport::Step TlsTransport::Handshake(std::string* why) {
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshake_done_ = true;
    return Step::Done;
  }
  // SSL_get_error looks at the error queue as well as at r, so it has to run before anything
  // clears the queue.
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return Step::WantMore;
  *why = err == SSL_ERROR_SSL ? OpenSslErrorText() : "EOF";
  ERR_clear_error();
  in_len_ = 0;
  return Step::Failed;
}

// Without an agreed protocol proto stays null and plen 0, which gives an empty view. Otherwise the
// view points into memory of ssl_ and must not outlive it.
std::string_view TlsTransport::Alpn() const {
  const unsigned char* proto = nullptr;
  unsigned int plen = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &plen);
  return std::string_view(reinterpret_cast<const char*>(proto), plen);
}

TlsTransport::Read TlsTransport::ReadPlain(char* buf, size_t cap, size_t* n) {
  // A read with nothing left to decrypt would only allocate the record
  // buffer again (about 17 KiB), which an idle connection must not hold.
  if (in_len_ == 0 && !SSL_has_pending(ssl_)) return Read::Nothing;
  // SSL_read yields at most one record's plaintext, so a single call may leave input behind. The
  // cap of 1 << 30 keeps the length within int.
  int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
  if (r > 0) {
    *n = static_cast<size_t>(r);
    return Read::Bytes;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return Read::Nothing;
  ERR_clear_error();
  // After close_notify or a failure the rest of the fed ciphertext is dropped, as nothing after it
  // can be decrypted.
  in_len_ = 0;
  return err == SSL_ERROR_ZERO_RETURN ? Read::PeerClosed : Read::Failed;
}

// Empty data never reaches SSL_write and counts as success. When a later chunk fails, records of
// earlier chunks are already in out_.
bool TlsTransport::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30));
    int n = SSL_write(ssl_, data.data() + off, chunk);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TlsTransport::Shutdown() {
  // The result is ignored, since 0 only means that the client's own close_notify has not arrived.
  SSL_shutdown(ssl_);  // close_notify into out_
  ERR_clear_error();
}

void TlsTransport::FreeBuffers() { SSL_free_buffers(ssl_); }

std::expected<SSL_CTX*, std::string> MakeTlsContext(const std::string& certFile, const std::string& keyFile) {
  // The contents read here serve only the error texts and the PEM check below; OpenSSL opens both
  // files again by path.
  auto cert = ReadWholeFile(certFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadWholeFile(keyFile);
  if (!key) return std::unexpected(key.error());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return std::unexpected(OpenSslErrorText());
  // Every failure from here on must go through fail, or ctx leaks. An argument using
  // OpenSslErrorText is evaluated before the body clears the queue, so its text survives. On
  // success the caller owns ctx.
  auto fail = [&](std::string why) -> std::expected<SSL_CTX*, std::string> {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return std::unexpected(std::move(why));
  };
  if (cert->find("-----BEGIN") == std::string::npos)
    return fail("tls: failed to find any PEM data in certificate input");
  if (key->find("-----BEGIN") == std::string::npos) return fail("tls: failed to find any PEM data in key input");
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return fail("tls: failed to load certificate: " + OpenSslErrorText());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("tls: failed to load private key: " + OpenSslErrorText());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("tls: private key does not match public key");
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // No server-side session cache (it would keep a session per client), and no
  // TLS 1.3 tickets: issuing one after the handshake leaves about 11 KiB with
  // each connection for its whole life. Daemons keep their connections open,
  // so resumption would save little.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  return ctx;
}

}  // namespace net

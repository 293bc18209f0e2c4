// TLS over a connection's bytes: an SSL object whose BIO reads the
// ciphertext being fed and appends the ciphertext it makes to Out(), which
// the connection writes to the socket. No socket and no I/O here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace net {

// The server's TLS context: certificate chain and key from PEM files, ALPN
// choosing h2 then http/1.1, no session cache or tickets. The error text is
// what "HTTP server error: %s" shows.
std::expected<SSL_CTX*, std::string> MakeTlsContext(const std::string& certFile, const std::string& keyFile);

class TlsTransport {
 public:
  explicit TlsTransport(SSL_CTX* ctx);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Ciphertext from the client, read by the calls below until ClearInput.
  void SetInput(const char* data, size_t len) {
    in_ = data;
    in_len_ = len;
  }
  void ClearInput() { in_len_ = 0; }

  enum class Step { Done, WantMore, Failed };
  // Advances the handshake; on Failed, `why` says what went wrong.
  Step Handshake(std::string* why);
  bool HandshakeDone() const { return handshake_done_; }
  // The protocol ALPN chose ("h2", "http/1.1" or empty).
  std::string_view Alpn() const;

  enum class Read { Bytes, Nothing, PeerClosed, Failed };
  // Decrypts into buf; with Read::Bytes, *n bytes are there.
  Read ReadPlain(char* buf, size_t cap, size_t* n);

  // Encrypts plaintext into Out(); false when TLS failed.
  bool Write(std::string_view data);
  // Queues close_notify into Out().
  void Shutdown();
  // Lets go of the record buffers (an idle connection keeps none).
  void FreeBuffers();

  std::string& Out() { return out_; }
  const std::string& Out() const { return out_; }

 private:
  friend struct TlsBioAccess;
  SSL* ssl_ = nullptr;
  const char* in_ = nullptr;
  size_t in_len_ = 0;
  std::string out_;
  bool handshake_done_ = false;
};

}  // namespace net

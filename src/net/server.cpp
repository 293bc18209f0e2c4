#include "net/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "net/accept_retry.h"
#include "net/body_budget.h"
#include "net/handler_pool.h"
#include "net/router.h"

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {


std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string OpenSslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Preference: h2, then http/1.1. A client offering neither (curl --http1.0
  // offers "http/1.0") goes on without ALPN and is served HTTP/1.x.
  auto offered = [&](std::string_view proto) -> const unsigned char* {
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

// ---- a BIO that reads ciphertext from the bytes being fed and appends
// ciphertext to the connection's output string.
struct BioIo {
  const char* in = nullptr;
  size_t in_len = 0;
  std::string* out = nullptr;
};

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-conn");
    BIO_meth_set_write(b, [](BIO* bio, const char* data, int len) -> int {
      auto* io = static_cast<BioIo*>(BIO_get_data(bio));
      io->out->append(data, static_cast<size_t>(len));
      return len;
    });
    BIO_meth_set_read(b, [](BIO* bio, char* data, int len) -> int {
      auto* io = static_cast<BioIo*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      if (io->in_len == 0) {
        BIO_set_retry_read(bio);
        return -1;
      }
      size_t n = std::min(io->in_len, static_cast<size_t>(len));
      std::memcpy(data, io->in, n);
      io->in += n;
      io->in_len -= n;
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(b, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(b, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return b;
  }();
  return m;
}

// The body of an HTTP/1.1 request as the parser reads it: only bytes that
// came are held. Beast's string_body reserves the declared Content-Length
// before a byte arrives (2^47 ends the process); the declared length is
// checked against Limits::maxBodyBytes by the parser's body_limit instead.
struct RequestBody {
  struct value_type {
    std::string bytes;
    BodyCharge charge;        // the bytes held, against Limits::maxBodyBytesHeld
    bool overBudget = false;  // refused: the budget of all bodies is spent
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.bytes.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t n = 0;
      if (!body_.charge.Add(boost::beast::buffer_bytes(buffers))) {
        body_.overBudget = true;
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// True when the request head in `in` is complete and folds a field line
// (a line break followed by a space or tab: obs-fold).
bool H1HeadHasObsFold(std::string_view in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = in.substr(0, end + 2);
  for (size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

// What makes a request head's framing unsafe to read (RFC 9112 sections 6.1
// and 6.3, 3.2): a Transfer-Encoding whose last coding is not chunked (the
// body's end cannot be known; Beast 1.81 reads it as no body, so the body
// would be served as the next request), Transfer-Encoding beside
// Content-Length, or more than one Host.
template <class Header>
std::optional<std::string> H1FramingError(const Header& h) {
  if (h.find(http::field::transfer_encoding) != h.end()) {
    if (!h.chunked()) return "400 Bad Request: unsupported Transfer-Encoding";
    if (h.find(http::field::content_length) != h.end())
      return "400 Bad Request: Transfer-Encoding with Content-Length";
  }
  auto hosts = h.equal_range(http::field::host);
  if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second)
    return "400 Bad Request: repeated Host header";
  return std::nullopt;
}

// The error response of the API frame (Part 2.1) for the server's own
// refusals: {"msg":...,"status":N} and a line feed. Messages are constants
// with nothing to escape.
std::string ErrorBody(int status, std::string_view msg) {
  return "{\"msg\":\"" + std::string(msg) + "\",\"status\":" + std::to_string(status) + "}\n";
}

}  // namespace

// ------------------------------------------------------------------ core

class Conn;

struct IoWorker {
  asio::io_context ioc{1};
  // Scratch space of this I/O thread for ciphertext read from sockets and the
  // plaintext TLS makes of it: connections hold no buffer while idle.
  std::vector<char> cipher_scratch = std::vector<char>(64 * 1024);
  std::vector<char> plain_scratch = std::vector<char>(64 * 1024);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unordered_set<Conn*> conns;  // this worker's thread only
};

struct Server::Core {
  ServerOptions opts;
  SSL_CTX* ctx = nullptr;
  std::vector<std::unique_ptr<IoWorker>> workers;
  std::optional<tcp::acceptor> acceptor;
  size_t next_worker = 0;  // acceptor thread only
  HandlerPool pool;
  std::shared_ptr<BodyBudget> bodies;  // request bodies held, all connections
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;  // conn_count reached 0, or stopped
  size_t conn_count = 0;       // guarded by mu
  bool stopped = false;        // guarded by mu
  bool serving = false;        // I/O threads started; guarded by mu
  uint16_t port = 0;

  explicit Core(ServerOptions o)
      : opts(std::move(o)),
        pool(opts.handlerIdleExit, 2, opts.limits.maxHandlerThreads, opts.limits.maxQueuedRequests),
        bodies(std::make_shared<BodyBudget>(opts.limits.maxBodyBytesHeld)) {}
  ~Core() {
    acceptor.reset();  // belongs to the first io_context
    workers.clear();   // then the io_contexts: pending handlers own connections
    if (ctx) SSL_CTX_free(ctx);
  }
  void log(std::string_view line) const {
    if (opts.errorLog) {
      opts.errorLog(line);
    } else {
      std::string l(line);
      if (l.empty() || l.back() != '\n') l += '\n';
      (void)!::write(STDERR_FILENO, l.data(), l.size());
    }
  }
  void connOpened() {
    std::lock_guard lk(mu);
    ++conn_count;
  }
  void connClosed() {
    std::lock_guard lk(mu);
    if (--conn_count == 0) cv.notify_all();
  }
};

// ------------------------------------------------------------------ connection

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Core& core, std::shared_ptr<Server::Core> core_ref, IoWorker& io, tcp::socket sock)
      : core_(core), core_ref_(std::move(core_ref)), io_(io), sock_(std::move(sock)), timer_(io.ioc) {}
  ~Conn() {
    if (h2_) nghttp2_session_del(h2_);
    if (ssl_) SSL_free(ssl_);
  }

  void Start();
  void OnShutdown();
  void CloseNow();

  // Runs f for this connection on its I/O thread. Whatever f throws ends
  // this connection, never the I/O thread and the other connections on it.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      core_.log("http: closing connection from " + remote_ + " after a fault: " + e.what());
      CloseNow();
    } catch (...) {
      core_.log("http: closing connection from " + remote_ + " after a fault");
      CloseNow();
    }
  }

 private:
  enum class Phase { Handshake, Http1, Http2 };
  enum class H1State { WaitingFirst, Reading, InFlight };

  struct H2Stream {
    int32_t id = 0;
    Request req;
    bool complete = false;
    bool dispatched = false;
    bool responded = false;
    bool saw_content_length = false;
    // Answered by the server itself (413, 503). The rest of the body is read
    // and dropped: no RST_STREAM(NO_ERROR) after the answer, which curl 7.88
    // takes for a failed stream and loses the answer with.
    bool refused = false;
    bool handler_running = false;
    bool head = false;  // a HEAD request: the answer goes without its body
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    uint64_t header_bytes = 0;  // decoded header list so far
    BodyCharge charge;
    Clock::time_point start;
    std::string resp_body;
    size_t resp_off = 0;
  };

  // TLS and socket
  void waitRead();
  void onReadable(const boost::system::error_code& ec);
  void feed(const char* data, size_t len);
  void onHandshakeDone();
  void onPlain(const char* data, size_t len);
  void sendPlain(std::string_view data);
  void flushOut();
  void closeGracefully();
  void onPeerClosed();
  void armTimer(Clock::time_point deadline);
  void onTimer();

  // HTTP/1.1
  void h1Parse();
  void h1Dispatch(std::optional<std::string> bodyError);
  void h1BadRequest(int status, std::string_view text);
  void h1Refuse(int status, std::string_view msg);
  void h1Done(std::unique_ptr<BufferedResponse> resp, bool faulted);
  void h1AfterWrite();

  // HTTP/2
  bool h2Init();
  void h2Flush();
  void h2Dispatch(H2Stream& st, std::optional<std::string> bodyError);
  void h2Done(int32_t id, std::unique_ptr<BufferedResponse> resp, bool faulted);
  void h2Sweep();
  void h2Reset(int32_t id, uint32_t code);
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud);

  void h2Refuse(H2Stream& st, int status, std::string_view msg);
  void h2Respond(H2Stream& st, BufferedResponse& resp);

  void runHandler(Request req, BodyCharge charge, std::function<void(std::unique_ptr<BufferedResponse>, bool)> done);

  Server::Core& core_;
  std::shared_ptr<Server::Core> core_ref_;  // dropped when the connection closes
  IoWorker& io_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  SSL* ssl_ = nullptr;
  BioIo bio_;
  std::string remote_;
  Phase phase_ = Phase::Handshake;
  bool closed_ = false;
  bool waiting_read_ = false;
  bool write_in_flight_ = false;
  bool close_after_flush_ = false;
  bool saw_first_bytes_ = false;
  bool read_paused_ = false;
  std::string out_;          // TLS output not yet handed to the socket
  std::string out_writing_;  // TLS output being written
  Clock::time_point write_started_{};
  size_t pendingBytes() const { return out_.size() + out_writing_.size(); }
  bool backlogged() const { return pendingBytes() >= core_.opts.limits.maxPendingWriteBytes; }
  Clock::time_point deadline_{};

  // HTTP/1.1 state
  H1State h1_state_ = H1State::WaitingFirst;
  std::string inbuf_;  // plaintext not yet parsed
  std::optional<http::request_parser<RequestBody>> parser_;
  bool sent_continue_ = false;
  bool keep_alive_ = true;
  bool h1_header_done_ = false;
  bool h1_answer_queued_ = false;  // the current request's answer is in the output
  bool head_request_ = false;
  bool req_proto_10_ = false;
  bool served_any_ = false;
  Clock::time_point h1_write_deadline_{};
  bool h1_lingering_ = false;  // refused: dropping input until closing
  size_t h1_lingered_ = 0;
  std::shared_ptr<std::atomic<bool>> h1_abandoned_;  // of the request in flight  // a keep-alive connection: later requests get the idle limit first

  // HTTP/2 state
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  Clock::time_point h2_idle_since_{};
  bool h2_goaway_ = false;
  bool h2_in_recv_ = false;
  bool h2_flush_scheduled_ = false;
  int32_t h2_last_stream_ = 0;  // highest stream the client opened
  // Streams closed (reset by the client, timed out) while their handler
  // still runs: they keep their place under Limits::maxConcurrentStreams.
  size_t h2_orphans_ = 0;
  // Streams this server reset lately: frames the client sent before it
  // learnt of the reset are not a protocol error.
  std::array<int32_t, 16> h2_reset_ring_{};
  size_t h2_reset_next_ = 0;
};

void Conn::Start() {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : FormatEndpoint(ep);
  ssl_ = SSL_new(core_.ctx);
  BIO* bio = BIO_new(ConnBioMethod());
  bio_.out = &out_;
  BIO_set_data(bio, &bio_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  io_.conns.insert(this);
  core_.connOpened();
  armTimer(Clock::now() + core_.opts.readTimeout);
  waitRead();
}

void Conn::armTimer(Clock::time_point deadline) {
  deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->guarded([&] { self->onTimer(); });
  });
}

void Conn::onTimer() {
  if (closed_) return;
  if (close_after_flush_) {
    CloseNow();  // the peer did not take the last bytes in time
    return;
  }
  if (h1_lingering_) {
    closeGracefully();
    return;
  }
  if (phase_ == Phase::Http2) {
    h2Sweep();
    return;
  }
  if (Clock::now() < deadline_) return;  // re-armed meanwhile
  if (phase_ == Phase::Http1 && h1_state_ == H1State::Reading && h1_header_done_) {
    // The body did not arrive in time: the handler learns it as a read error.
    h1Dispatch("read tcp " + remote_ + ": i/o timeout");
    return;
  }
  if (phase_ == Phase::Http1 && h1_state_ != H1State::InFlight) {
    closeGracefully();
    return;
  }
  CloseNow();
}

void Conn::waitRead() {
  // A client that does not take its output gets nothing more read: what it
  // sends (PINGs, SETTINGS) would only queue more output.
  if (closed_ || waiting_read_ || read_paused_ || backlogged()) return;
  waiting_read_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->waiting_read_ = false;
    self->guarded([&] { self->onReadable(ec); });
  });
}

void Conn::onReadable(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) {
    CloseNow();
    return;
  }
  boost::system::error_code rec;
  size_t n = sock_.read_some(asio::buffer(io_.cipher_scratch), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    waitRead();
    return;
  }
  if (rec || n == 0) {
    onPeerClosed();
    return;
  }
  feed(io_.cipher_scratch.data(), n);
  if (!closed_) waitRead();
}

void Conn::onPeerClosed() {
  if (h1_lingering_) {
    closeGracefully();
    return;
  }
  // A client closing without close_notify (common with HTTP/2) is a normal end.
  if (phase_ == Phase::Http1 && h1_state_ == H1State::Reading && h1_header_done_) {
    keep_alive_ = false;
    read_paused_ = true;
    h1Dispatch("unexpected EOF");
    return;
  }
  if (phase_ == Phase::Http1 && h1_state_ == H1State::InFlight) {
    // The answer may still reach a half-closed client; stop reading.
    keep_alive_ = false;
    read_paused_ = true;
    return;
  }
  CloseNow();
}

void Conn::feed(const char* data, size_t len) {
  if (!saw_first_bytes_) {
    saw_first_bytes_ = true;
    if (len >= 5) {
      std::string_view hdr(data, 5);
      if (hdr == "GET /" || hdr == "HEAD " || hdr == "POST " || hdr == "PUT /" || hdr == "OPTIO") {
        out_ = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
        close_after_flush_ = true;
        flushOut();
        return;
      }
    }
  }
  bio_.in = data;
  bio_.in_len = len;
  if (phase_ == Phase::Handshake) {
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        flushOut();
        return;
      }
      std::string why = err == SSL_ERROR_SSL ? OpenSslErrorText() : "EOF";
      ERR_clear_error();
      core_.log("http: TLS handshake error from " + remote_ + ": " + why);
      bio_.in_len = 0;
      close_after_flush_ = true;
      flushOut();
      return;
    }
    onHandshakeDone();
    if (closed_) return;
  }
  while (!closed_) {
    // A read with nothing left to decrypt would only allocate the record
    // buffer again (about 17 KiB), which an idle connection must not hold.
    if (bio_.in_len == 0 && !SSL_has_pending(ssl_)) break;
    int n = SSL_read(ssl_, io_.plain_scratch.data(), static_cast<int>(io_.plain_scratch.size()));
    if (n > 0) {
      onPlain(io_.plain_scratch.data(), static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) break;
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) {
      bio_.in_len = 0;
      onPeerClosed();
      break;
    }
    bio_.in_len = 0;
    CloseNow();
    break;
  }
  bio_.in_len = 0;
  if (!closed_) flushOut();
}

void Conn::onHandshakeDone() {
  const unsigned char* proto = nullptr;
  unsigned int plen = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &plen);
  if (plen == 2 && std::memcmp(proto, "h2", 2) == 0) {
    phase_ = Phase::Http2;
    if (!h2Init()) {
      CloseNow();
      return;
    }
    h2_idle_since_ = Clock::now();
    h2Sweep();
  } else {
    phase_ = Phase::Http1;
    h1_state_ = H1State::WaitingFirst;
    // The first request must come within the read limit.
    armTimer(Clock::now() + core_.opts.readTimeout);
    if (core_.shutting_down) closeGracefully();
  }
}

void Conn::onPlain(const char* data, size_t len) {
  if (phase_ == Phase::Http1) {
    if (h1_lingering_) {
      // After a refusal: the rest of the request is read and dropped.
      h1_lingered_ += len;
      if (h1_lingered_ > core_.opts.limits.lingerBytes) closeGracefully();
      return;
    }
    inbuf_.append(data, len);
    h1Parse();
  } else if (phase_ == Phase::Http2) {
    h2_in_recv_ = true;
    ssize_t r = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(data), len);
    h2_in_recv_ = false;
    if (r < 0) {
      CloseNow();
      return;
    }
    h2Flush();
  }
}

void Conn::sendPlain(std::string_view data) {
  if (closed_ || data.empty()) return;
  size_t off = 0;
  while (off < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30));
    int n = SSL_write(ssl_, data.data() + off, chunk);
    if (n <= 0) {
      ERR_clear_error();
      CloseNow();
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Conn::flushOut() {
  if (closed_ || write_in_flight_) return;
  if (out_.empty()) {
    if (close_after_flush_) CloseNow();
    return;
  }
  write_in_flight_ = true;
  write_started_ = Clock::now();
  out_writing_.swap(out_);
  asio::async_write(sock_, asio::buffer(out_writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      self->write_in_flight_ = false;
                      if (self->closed_) return;
                      if (ec) {
                        self->CloseNow();
                        return;
                      }
                      // Idle connections keep no buffers.
                      std::string().swap(self->out_writing_);
                      if (!self->out_.empty()) {
                        self->flushOut();
                        return;
                      }
                      if (self->close_after_flush_) {
                        self->CloseNow();
                        return;
                      }
                      // Only the answer's own write ends the request (not, say, TLS
                      // tickets written while the handler runs).
                      if (self->phase_ == Phase::Http1 && self->h1_state_ == H1State::InFlight &&
                          self->h1_answer_queued_) {
                        self->guarded([&] { self->h1AfterWrite(); });
                        return;
                      }
                      if (self->phase_ == Phase::Http2) {
                        // Output drained: take more from the session, read again.
                        self->guarded([&] {
                          self->h2Flush();
                          self->waitRead();
                        });
                      }
                    });
}

void Conn::closeGracefully() {
  if (closed_) return;
  if (phase_ != Phase::Handshake) {
    SSL_shutdown(ssl_);  // close_notify into out_
    ERR_clear_error();
  }
  close_after_flush_ = true;
  read_paused_ = true;
  armTimer(Clock::now() + std::chrono::seconds(1));
  flushOut();
}

void Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  io_.conns.erase(this);
  core_ref_.reset();
  for (auto& [id, st] : streams_) st->abandoned->store(true, std::memory_order_relaxed);
  if (h1_abandoned_) h1_abandoned_->store(true, std::memory_order_relaxed);
  streams_.clear();
  parser_.reset();
  std::string().swap(inbuf_);
  std::string().swap(out_);
  core_.connClosed();
}

void Conn::OnShutdown() {
  if (closed_) return;
  switch (phase_) {
    case Phase::Handshake:
      CloseNow();
      break;
    case Phase::Http1:
      if (h1_state_ == H1State::WaitingFirst) closeGracefully();
      else keep_alive_ = false;
      break;
    case Phase::Http2:
      if (!h2_goaway_) {
        h2_goaway_ = true;
        nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
      }
      h2Flush();
      break;
  }
}

void Conn::runHandler(Request req, BodyCharge charge,
                      std::function<void(std::unique_ptr<BufferedResponse>, bool)> done) {
  struct Task {
    std::shared_ptr<Server::Core> core;  // destroyed last: owns the io_context
    std::shared_ptr<Conn> conn;
    Request req;
    BodyCharge charge;  // the body's bytes count until the handler is done with them
    std::function<void(std::unique_ptr<BufferedResponse>, bool)> done;
  };
  auto task = std::make_unique<Task>(
      Task{core_ref_, shared_from_this(), std::move(req), std::move(charge), std::move(done)});
  Task* refused = task.get();  // still ours if the pool does not take it
  std::move_only_function<void()> run = [t = std::move(task)]() mutable {
    auto resp = std::make_unique<BufferedResponse>();
    bool faulted = false;
    try {
      t->core->opts.handler(*resp, t->req);
    } catch (...) {
      faulted = true;
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::string line = "http: panic serving " + t->req.remoteAddr + ": " + what;
      if (t->core->opts.describeFault) {
        std::string stack = t->core->opts.describeFault(std::current_exception());
        if (!stack.empty()) line += "\n" + stack;
      }
      t->core->log(line);
    }
    if (!faulted) resp->Finish();
    auto conn = t->conn;
    asio::post(conn->io_.ioc, [conn, done = std::move(t->done), resp = std::move(resp), faulted]() mutable {
      conn->guarded([&] { done(std::move(resp), faulted); });
    });
    t.reset();  // the request, its body and its charge go before the answer is sent
  };
  if (core_.pool.TrySubmit(std::move(run))) return;
  // Every handler thread is busy and the queue behind them is full: the
  // request is answered at once, and its body let go.
  auto reply = std::move(refused->done);
  run = nullptr;
  auto resp = std::make_unique<BufferedResponse>();
  resp->WriteHeader(503);
  resp->Write(ErrorBody(503, "server busy: too many requests in progress"));
  resp->Finish();
  reply(std::move(resp), false);
}

// ------------------------------------------------------------------ HTTP/1.1

void Conn::h1Parse() {
  while (!closed_ && h1_state_ != H1State::InFlight && !inbuf_.empty()) {
    if (!parser_) {
      parser_.emplace();
      const Limits& lim = core_.opts.limits;
      parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(lim.maxHeaderBytes, UINT32_MAX)));
      parser_->body_limit(lim.maxBodyBytes);
      parser_->eager(true);
      parser_->get().body().charge = BodyCharge(core_.bodies);
      sent_continue_ = false;
      h1_header_done_ = false;
      if (h1_state_ == H1State::WaitingFirst) {
        h1_state_ = H1State::Reading;
        // The first request's limit runs from the handshake; later ones from their first byte.
        if (served_any_) armTimer(Clock::now() + core_.opts.readTimeout);
      }
    }
    if (!parser_->is_header_done() && H1HeadHasObsFold(inbuf_)) {
      // RFC 9112 section 5.2: a server may refuse a line folding with 400.
      h1BadRequest(400, "400 Bad Request: obsolete line folding");
      return;
    }
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(asio::buffer(inbuf_), ec);
    } catch (const std::length_error&) {
      // Beast 1.81 throws for a field line of 64 KiB or more (possible only
      // with a header limit raised above that).
      h1BadRequest(431, "431 Request Header Fields Too Large");
      return;
    } catch (const std::exception&) {
      h1BadRequest(400, "400 Bad Request");
      return;
    }
    inbuf_.erase(0, used);
    if (ec == http::error::need_more) {
      if (!parser_->is_header_done() && inbuf_.size() > core_.opts.limits.maxHeaderBytes) {
        h1BadRequest(431, "431 Request Header Fields Too Large");
      }
      break;
    }
    if (ec) {
      if (ec == http::error::header_limit) h1BadRequest(431, "431 Request Header Fields Too Large");
      else if (ec == http::error::body_limit) h1Refuse(413, "request body too large");
      else if (parser_->get().body().overBudget) h1Refuse(503, "server busy: too many request bodies held");
      else h1BadRequest(400, "400 Bad Request");
      return;
    }
    if (parser_->is_header_done() && !h1_header_done_) {
      h1_header_done_ = true;
      // The answer must be written within the write limit from here (Part 1.1).
      h1_write_deadline_ = Clock::now() + core_.opts.writeTimeout;
      const auto& h = parser_->get();
      if (auto bad = H1FramingError(h)) {
        h1BadRequest(400, *bad);
        return;
      }
      if (!sent_continue_ && !parser_->is_done() && EqualsIgnoreCase(h[http::field::expect], "100-continue") &&
          h.version() >= 11) {
        sent_continue_ = true;
        sendPlain("HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (parser_->is_done()) {
      h1Dispatch(std::nullopt);
      return;
    }
    if (used == 0) break;
  }
  if (!closed_) flushOut();
}

void Conn::h1BadRequest(int status, std::string_view text) {
  std::string resp = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(text);
  parser_.reset();
  std::string().swap(inbuf_);
  h1_state_ = H1State::InFlight;
  sendPlain(resp);
  // Closing at once would leave the rest of the request unread, and the
  // client's TCP would then take a reset, often before reading the answer:
  // read and drop what follows for a while first (nginx's lingering close).
  h1_lingering_ = true;
  read_paused_ = false;
  armTimer(Clock::now() + core_.opts.limits.lingerTime);
  flushOut();
  waitRead();
}

void Conn::h1Refuse(int status, std::string_view msg) {
  std::string body = ErrorBody(status, msg);
  h1BadRequest(status, body);
}

void Conn::h1Dispatch(std::optional<std::string> bodyError) {
  auto msg = parser_->release();
  parser_.reset();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remoteAddr = remote_;
  std::string_view target = msg.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t p = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", p);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  auto path = UnescapePath(rawPath);
  bool hostMissing = msg.version() >= 11 && msg.find(http::field::host) == msg.end();
  if (!path || (rawPath.empty() && target != "*") || hostMissing) {
    h1BadRequest(400, hostMissing ? "400 Bad Request: missing required Host header" : "400 Bad Request");
    return;
  }
  req.path = std::move(*path);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  if (msg.find(http::field::content_length) != msg.end() && !msg.chunked()) {
    req.contentLength = static_cast<int64_t>(msg.body().bytes.size());
    auto cl = msg[http::field::content_length];
    try {
      req.contentLength = std::stoll(std::string(cl));
    } catch (...) {
    }
  } else if (msg.chunked()) {
    req.contentLength = -1;
  } else {
    req.contentLength = 0;
  }
  req.body = std::move(msg.body().bytes);
  req.bodyError = std::move(bodyError);
  keep_alive_ = keep_alive_ && msg.keep_alive() && !req.bodyError;
  head_request_ = req.method == "HEAD";
  h1_abandoned_ = std::make_shared<std::atomic<bool>>(false);
  req.abandoned = h1_abandoned_;
  req_proto_10_ = msg.version() == 10;
  h1_state_ = H1State::InFlight;
  read_paused_ = true;
  // The response must be written within the write limit from the end of
  // the request header, not from here: reading the body used some of it.
  armTimer(h1_write_deadline_);
  runHandler(std::move(req), std::move(msg.body().charge),
             [self = shared_from_this()](std::unique_ptr<BufferedResponse> resp, bool faulted) {
    self->h1Done(std::move(resp), faulted);
  });
}

void Conn::h1Done(std::unique_ptr<BufferedResponse> resp, bool faulted) {
  if (closed_) return;
  if (faulted) {
    // The request is abandoned: no answer, the connection closes.
    closeGracefully();
    return;
  }
  if (core_.shutting_down) keep_alive_ = false;
  int status = resp->Status();
  std::string out;
  out.reserve(256 + resp->Body().size());
  out += req_proto_10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  const Headers& h = resp->FinalHeader();
  bool hasDate = false;
  for (const auto& [k, v] : h.All()) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding") ||
        EqualsIgnoreCase(k, "Connection"))
      continue;
    if (EqualsIgnoreCase(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(resp->Body().size());
    out += "\r\n";
  }
  if (!keep_alive_) out += "Connection: close\r\n";
  else if (req_proto_10_) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (bodyAllowed && !head_request_) out += resp->Body();
  resp.reset();
  h1_answer_queued_ = true;
  sendPlain(out);
  if (!keep_alive_) {
    closeGracefully();
    return;
  }
  flushOut();
}

void Conn::h1AfterWrite() {
  // The answer is out: wait for the next request within the idle limit.
  h1_state_ = H1State::WaitingFirst;
  h1_answer_queued_ = false;
  h1_abandoned_.reset();
  served_any_ = true;
  read_paused_ = false;
  if (core_.shutting_down) {
    closeGracefully();
    return;
  }
  armTimer(Clock::now() + core_.opts.idleTimeout);
  if (inbuf_.empty()) {
    // Idle keep-alive connections are the many: keep them small.
    std::string().swap(inbuf_);
    SSL_free_buffers(ssl_);
  } else {
    h1Parse();
  }
  waitRead();
}

// ------------------------------------------------------------------ HTTP/2

bool Conn::h2Init() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  const Limits& lim = core_.opts.limits;
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_outbound_ack(opt, lim.maxOutboundAck);
  nghttp2_option_set_stream_reset_rate_limit(opt, lim.streamResetBurst, lim.streamResetRate);
  nghttp2_option_set_max_continuations(opt, lim.maxContinuations);
  int rv = nghttp2_session_server_new2(&h2_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_.opts.limits.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(core_.opts.limits.maxHeaderBytes)},
  };
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
  if (core_.shutting_down) {
    h2_goaway_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  h2Flush();
  return true;
}

void Conn::h2Flush() {
  if (closed_ || !h2_) return;
  std::string buf;
  // Output is taken from the session only while the connection's queue is
  // under its bound; the rest waits in nghttp2 (whose ACK bound then ends a
  // control-frame flood) until the client reads.
  const size_t cap = core_.opts.limits.maxPendingWriteBytes;
  while (pendingBytes() + buf.size() < cap) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      CloseNow();
      return;
    }
    if (n == 0) break;
    buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (buf.size() >= (1 << 16)) {
      sendPlain(buf);
      buf.clear();
    }
  }
  sendPlain(buf);
  if (closed_) return;
  if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
    closeGracefully();
    return;
  }
  if (h2_goaway_ && streams_.empty() && !nghttp2_session_want_write(h2_)) {
    closeGracefully();
    return;
  }
  flushOut();
}

void Conn::h2Sweep() {
  if (closed_) return;
  auto now = Clock::now();
  const auto& o = core_.opts;
  if (write_in_flight_ && now >= write_started_ + o.writeTimeout) {
    // The client has taken nothing of its output for the write time limit.
    CloseNow();
    return;
  }
  std::vector<int32_t> late_body, late_write;
  for (auto& [id, st] : streams_) {
    if (!st->complete && !st->dispatched && now >= st->start + o.readTimeout) late_body.push_back(id);
    if (now >= st->start + o.writeTimeout && !(st->responded && st->resp_off >= st->resp_body.size()))
      late_write.push_back(id);
  }
  for (int32_t id : late_body) {
    auto it = streams_.find(id);
    if (it != streams_.end()) h2Dispatch(*it->second, "i/o timeout");
  }
  for (int32_t id : late_write) h2Reset(id, NGHTTP2_INTERNAL_ERROR);
  if (streams_.empty() && now >= h2_idle_since_ + o.idleTimeout && !h2_goaway_) {
    h2_goaway_ = true;
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  h2Flush();
  if (closed_) return;
  auto tick = std::min({o.readTimeout, o.writeTimeout, o.idleTimeout}) / 4;
  tick = std::clamp(tick, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
  armTimer(now + tick);
}

void Conn::h2Reset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code);
  h2_reset_ring_[h2_reset_next_++ % h2_reset_ring_.size()] = id;
}

int Conn::onBeginFrame(nghttp2_session* s, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id >= c->h2_last_stream_) return 0;
  // HEADERS on a stream below the newest one: trailers of a stream still
  // open, or frames racing our own reset, are fine. Anything else is a
  // stream identifier the client may not use (RFC 9113 section 5.1.1);
  // nghttp2 ignores it unless it still remembers the stream.
  if (nghttp2_session_find_stream(s, hd->stream_id) != nullptr) return 0;
  for (int32_t id : c->h2_reset_ring_)
    if (id == hd->stream_id) return 0;
  nghttp2_session_terminate_session(s, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->h2_last_stream_ = std::max(c->h2_last_stream_, f->hd.stream_id);
  if (c->streams_.size() + c->h2_orphans_ >= c->core_.opts.limits.maxConcurrentStreams) {
    // Streams in processing include reset ones whose handler still runs
    // (HTTP/2 rapid reset): no new handler until one of those returns.
    c->h2Reset(f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto st = std::make_unique<H2Stream>();
  st->id = f->hd.stream_id;
  st->start = Clock::now();
  st->req.proto = "HTTP/2.0";
  st->req.remoteAddr = c->remote_;
  st->req.contentLength = -1;
  st->charge = BodyCharge(c->core_.bodies);
  c->streams_[st->id] = std::move(st);
  return 0;
}

int Conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  H2Stream& st = *it->second;
  if (st.refused) return 0;
  // The decoded header list, counted as RFC 9113 counts it against the
  // SETTINGS_MAX_HEADER_LIST_SIZE advertised: nghttp2 does not enforce it,
  // and a small block can refer to one stored field thousands of times.
  st.header_bytes += namelen + valuelen + 32;
  if (st.header_bytes > c->core_.opts.limits.maxHeaderBytes) {
    st.refused = true;
    st.dispatched = true;
    st.req = Request();
    c->h2Reset(st.id, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  Request& r = st.req;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    r.method = std::string(v);
  } else if (n == ":path") {
    r.target = std::string(v);
  } else if (n == ":authority") {
    r.header.Add("Host", v);
  } else if (!n.empty() && n[0] != ':') {
    if (n == "content-length") {
      st.saw_content_length = true;
      try {
        r.contentLength = std::stoll(std::string(v));
      } catch (...) {
        r.contentLength = 0;
      }
    }
    r.header.Add(n, v);
  }
  return 0;
}

int Conn::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end() || it->second->dispatched) return 0;
  H2Stream& st = *it->second;
  if (st.req.body.size() + len > c->core_.opts.limits.maxBodyBytes) {
    c->h2Refuse(st, 413, "request body too large");
    return 0;
  }
  if (!st.charge.Add(len)) {
    c->h2Refuse(st, 503, "server busy: too many request bodies held");
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  H2Stream& st = *it->second;
  if (f->hd.type == NGHTTP2_HEADERS && !st.dispatched && st.saw_content_length &&
      static_cast<uint64_t>(st.req.contentLength) > c->core_.opts.limits.maxBodyBytes) {
    c->h2Refuse(st, 413, "request body too large");  // declared too long: refused before a byte is read
    return 0;
  }
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st.saw_content_length)
    st.req.contentLength = 0;
  if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st.dispatched) {
    st.complete = true;
    c->h2Dispatch(st, std::nullopt);
  }
  return 0;
}

int Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  if (it->second->handler_running) {
    it->second->abandoned->store(true, std::memory_order_relaxed);
    ++c->h2_orphans_;
  }
  c->streams_.erase(it);
  if (c->streams_.empty()) c->h2_idle_since_ = Clock::now();
  return 0;
}

ssize_t Conn::readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                       nghttp2_data_source*, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  H2Stream& st = *it->second;
  size_t n = std::min(length, st.resp_body.size() - st.resp_off);
  std::memcpy(buf, st.resp_body.data() + st.resp_off, n);
  st.resp_off += n;
  if (st.resp_off >= st.resp_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Conn::h2Dispatch(H2Stream& st, std::optional<std::string> bodyError) {
  st.dispatched = true;
  Request& r = st.req;
  std::string_view target = r.target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  auto path = UnescapePath(rawPath);
  int32_t id = st.id;
  if (!path) {
    st.refused = true;
    h2Reset(id, NGHTTP2_PROTOCOL_ERROR);
    if (!h2_in_recv_) h2Flush();
    return;
  }
  r.path = std::move(*path);
  r.bodyError = std::move(bodyError);
  r.abandoned = st.abandoned;
  st.head = r.method == "HEAD";
  st.handler_running = true;
  Request req = std::move(r);
  runHandler(std::move(req), std::move(st.charge),
             [self = shared_from_this(), id](std::unique_ptr<BufferedResponse> resp, bool faulted) {
    self->h2Done(id, std::move(resp), faulted);
  });
}

void Conn::h2Refuse(H2Stream& st, int status, std::string_view msg) {
  st.dispatched = true;
  st.refused = true;
  std::string().swap(st.req.body);
  st.charge.Release();
  BufferedResponse resp;
  resp.WriteHeader(status);
  resp.Write(ErrorBody(status, msg));
  resp.Finish();
  h2Respond(st, resp);
}

void Conn::h2Done(int32_t id, std::unique_ptr<BufferedResponse> resp, bool faulted) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Reset or timed out meanwhile: its place under the stream limit is free now.
    if (h2_orphans_ > 0) --h2_orphans_;
    h2Flush();
    return;
  }
  H2Stream& st = *it->second;
  st.handler_running = false;
  if (faulted) {
    h2Reset(id, NGHTTP2_INTERNAL_ERROR);
    h2Flush();
    return;
  }
  h2Respond(st, *resp);
}

void Conn::h2Respond(H2Stream& st, BufferedResponse& resp) {
  int32_t id = st.id;
  int status = resp.Status();
  std::string statusText = std::to_string(status);
  std::string date = HttpDateNow();
  std::vector<std::string> names;  // lower-case copies kept alive for the nv array
  std::vector<nghttp2_nv> nva;
  const Headers& h = resp.FinalHeader();
  names.reserve(h.All().size());
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", statusText));
  bool hasDate = false;
  for (const auto& [k, v] : h.All()) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding") ||
        EqualsIgnoreCase(k, "Connection") || EqualsIgnoreCase(k, "Keep-Alive") || EqualsIgnoreCase(k, "Upgrade"))
      continue;
    if (EqualsIgnoreCase(k, "Date")) hasDate = true;
    std::string lower = k;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    names.push_back(std::move(lower));
  }
  size_t ni = 0;
  for (const auto& [k, v] : h.All()) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding") ||
        EqualsIgnoreCase(k, "Connection") || EqualsIgnoreCase(k, "Keep-Alive") || EqualsIgnoreCase(k, "Upgrade"))
      continue;
    nva.push_back(nv(names[ni++], v));
  }
  if (!hasDate) nva.push_back(nv("date", date));
  bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  std::string clen = std::to_string(resp.Body().size());
  if (bodyAllowed) nva.push_back(nv("content-length", clen));
  bool head = st.head;
  st.responded = true;
  if (bodyAllowed && !head && !resp.Body().empty()) {
    st.resp_body = std::move(resp.MutableBody());
    nghttp2_data_provider prd{};
    prd.read_callback = readBody;
    nghttp2_submit_response(h2_, id, nva.data(), nva.size(), &prd);
  } else {
    nghttp2_submit_response(h2_, id, nva.data(), nva.size(), nullptr);
  }
  // Answers finishing together leave in one TLS write.
  if (!h2_flush_scheduled_ && !h2_in_recv_) {
    h2_flush_scheduled_ = true;
    asio::post(io_.ioc, [self = shared_from_this()] {
      self->h2_flush_scheduled_ = false;
      self->guarded([&] { self->h2Flush(); });
    });
  }
}

// ------------------------------------------------------------------ server

namespace {

}  // namespace

std::chrono::milliseconds AcceptRetryDelay(const boost::system::error_code& ec) {
  // A client that gave up before its connection was taken, or a signal: the
  // next accept may succeed at once. Anything else is likely to repeat.
  if (!ec || ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
      ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == boost::system::errc::protocol_error)
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(50);
}

namespace {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::expected<SSL_CTX*, std::string> MakeTlsContext(const ServerOptions& o) {
  auto cert = ReadWholeFile(o.certFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadWholeFile(o.keyFile);
  if (!key) return std::unexpected(key.error());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return std::unexpected(OpenSslErrorText());
  auto fail = [&](std::string why) -> std::expected<SSL_CTX*, std::string> {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return std::unexpected(std::move(why));
  };
  if (cert->find("-----BEGIN") == std::string::npos)
    return fail("tls: failed to find any PEM data in certificate input");
  if (key->find("-----BEGIN") == std::string::npos) return fail("tls: failed to find any PEM data in key input");
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1)
    return fail("tls: failed to load certificate: " + OpenSslErrorText());
  if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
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

std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return std::unexpected("listen tcp " + address + ": unknown port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(p));
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty())
    return std::unexpected("listen tcp " + address + ": lookup " + host + ": no such host");
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

void Accept(const std::shared_ptr<Server::Core>& core) {
  if (!core->acceptor || !core->acceptor->is_open()) return;
  IoWorker& target = *core->workers[core->next_worker++ % core->workers.size()];
  core->acceptor->async_accept(target.ioc, [core, &target](const boost::system::error_code& ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !core->acceptor || !core->acceptor->is_open()) return;
    if (!ec) {
      if (core->shutting_down) {
        boost::system::error_code ignored;
        sock.close(ignored);
      } else {
        asio::post(target.ioc, [core, &target, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
          auto c = std::make_shared<Conn>(*core, core, target, std::move(*s));
          c->Start();
        });
      }
    } else if (auto delay = AcceptRetryDelay(ec); delay.count() > 0) {
      // Out of descriptors, memory or buffers, or refused: back off briefly
      // instead of spinning a core on an error that will come again at once.
      auto t = std::make_shared<asio::steady_timer>(core->workers[0]->ioc, delay);
      t->async_wait([core, t](const boost::system::error_code&) { Accept(core); });
      return;
    }
    Accept(core);
  });
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::Listen(ServerOptions options) {
  auto core = std::make_shared<Core>(std::move(options));
  size_t n = core->opts.ioThreads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) core->workers.push_back(std::make_unique<IoWorker>());
  auto ctx = MakeTlsContext(core->opts);
  if (!ctx) return std::unexpected(ctx.error());
  core->ctx = *ctx;
  auto ep = ResolveListen(core->workers[0]->ioc, core->opts.address);
  if (!ep) return std::unexpected(ep.error());
  boost::system::error_code ec;
  core->acceptor.emplace(core->workers[0]->ioc);
  auto& acc = *core->acceptor;
  acc.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (ec) return std::unexpected("listen tcp " + core->opts.address + ": bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp " + core->opts.address + ": listen: " + LowerFirst(ec.message()));
  core->port = acc.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Close(); }

uint16_t Server::Port() const { return core_->port; }

void Server::Serve() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped || core_->serving) return;
    core_->serving = true;
  }
  for (auto& w : core_->workers) w->guard.emplace(w->ioc.get_executor());
  asio::post(core_->workers[0]->ioc, [core = core_] { Accept(core); });
  for (size_t i = 1; i < core_->workers.size(); ++i) {
    IoWorker* w = core_->workers[i].get();
    w->thread = std::thread([w] { w->ioc.run(); });
  }
  core_->workers[0]->ioc.run();
  for (size_t i = 1; i < core_->workers.size(); ++i)
    if (core_->workers[i]->thread.joinable()) core_->workers[i]->thread.join();
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  core_->shutting_down = true;
  auto deadline = Clock::now() + limit;
  {
    std::lock_guard lk(core_->mu);
    if (!core_->serving || core_->stopped) return core_->conn_count == 0;
  }
  // Handlers posted here hold plain pointers: the I/O threads run them before
  // they stop, and a handler left in a context that never runs must not keep
  // the context's owner alive.
  asio::post(core_->workers[0]->ioc, [core = core_.get()] {
    boost::system::error_code ec;
    if (core->acceptor) core->acceptor->close(ec);
  });
  for (auto& w : core_->workers) {
    asio::post(w->ioc, [w = w.get()] {
      std::vector<Conn*> conns(w->conns.begin(), w->conns.end());
      for (Conn* c : conns) c->OnShutdown();
    });
  }
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_until(lk, deadline, [&] { return core_->conn_count == 0; });
}

void Server::Close() {
  bool serving = false;
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    serving = core_->serving;
  }
  core_->shutting_down = true;
  if (!serving) {
    boost::system::error_code ec;
    if (core_->acceptor) core_->acceptor->close(ec);
    return;
  }
  for (auto& w : core_->workers) {
    asio::post(w->ioc, [core = core_.get(), w = w.get()] {
      boost::system::error_code ec;
      if (w == core->workers[0].get() && core->acceptor) core->acceptor->close(ec);
      std::vector<Conn*> conns(w->conns.begin(), w->conns.end());
      for (Conn* c : conns) c->CloseNow();
    });
    w->guard.reset();
  }
}

size_t Server::BusyHandlers() const { return core_->pool.Busy(); }

size_t Server::Connections() const {
  std::lock_guard lk(core_->mu);
  return core_->conn_count;
}

}  // namespace net

#include "net/connection.h"

#include <cstring>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Connection::Connection(Server::Core& core, IoWorker& io, tcp::socket sock)
    : core_(core), io_(io), sock_(std::move(sock)), timer_(io.ioc), tls_(core.ctx) {}

Connection::~Connection() = default;

void Connection::Start() {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  auto ep = sock_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : FormatEndpoint(ep);
  io_.conns.insert(this);
  core_.connOpened();
  ArmTimer(Clock::now() + core_.opts.readTimeout);
  waitRead();
}

void Connection::ArmTimer(Clock::time_point deadline) {
  deadline_ = deadline;
  // Deadlines mostly move later (every request pushes them on): the timer is
  // then left to fire early and set again, instead of a system call to reset
  // it on every request.
  if (timer_set_ && timer_at_ <= deadline) return;
  startTimer(deadline);
}

void Connection::startTimer(Clock::time_point at) {
  timer_set_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // replaced by a newer wait, or closing
    self->guarded([&] {
      if (self->closed_) return;
      self->timer_set_ = false;
      if (Clock::now() < self->deadline_)
        self->startTimer(self->deadline_);
      else
        self->onTimer();
    });
  });
}

void Connection::onTimer() {
  if (closed_) return;
  if (lingering_) {
    CloseNow();  // the client was still sending when its time ran out
    return;
  }
  if (close_after_flush_) {
    CloseNow();  // the peer did not take the last bytes in time
    return;
  }
  if (write_in_flight_ && Clock::now() >= write_started_ + core_.opts.writeTimeout) {
    // The client has taken nothing of its output for the write time limit.
    CloseNow();
    return;
  }
  if (!session_) {
    CloseNow();  // no handshake within the read limit
    return;
  }
  session_->OnTimer();
}

void Connection::SetReading(bool on) {
  if (on && close_after_flush_) return;  // closing: nothing more is read
  read_paused_ = !on;
  if (on) waitRead();
}

void Connection::waitRead() {
  // A client that does not take its output gets nothing more read: what it
  // sends (PINGs, SETTINGS) would only queue more output.
  if (closed_ || waiting_read_ || read_paused_ || backlogged()) return;
  waiting_read_ = true;
  // A read, not a wait for readiness: asio re-registers the socket with
  // epoll for every wait, a system call per request. The small buffer of
  // the connection takes a request of the usual size.
  sock_.async_read_some(asio::buffer(first_read_),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                          self->waiting_read_ = false;
                          self->guarded([&] { self->onRead(ec, n); });
                        });
}

void Connection::onRead(const boost::system::error_code& ec, size_t n) {
  if (closed_) return;
  if (ec || n == 0) {
    if (ec == asio::error::operation_aborted) return;
    onPeerClosed();
    return;
  }
  feed(first_read_.data(), n);
  // The buffer was filled: more is likely waiting (an upload), and is read
  // in large pieces into the thread's scratch space, while it lasts.
  bool more = n == first_read_.size();
  for (int i = 0; more && i < kReadsPerTurn && !closed_ && !read_paused_ && !backlogged(); ++i) {
    boost::system::error_code rec;
    size_t m = sock_.read_some(asio::buffer(io_.cipher_scratch), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec || m == 0) {
      onPeerClosed();
      return;
    }
    feed(io_.cipher_scratch.data(), m);
    more = m == io_.cipher_scratch.size();
  }
  if (!closed_) waitRead();
}

void Connection::onPeerClosed() {
  if (lingering_) {
    // All it sent was read, so closing makes no reset; the answer may still
    // be going out to a client that only shut its write side.
    close_after_flush_ = true;
    read_paused_ = true;
    flushOut();
    return;
  }
  // A client closing without close_notify (common with HTTP/2) is a normal end.
  if (session_)
    session_->OnPeerClosed();
  else
    CloseNow();
}

void Connection::feed(const char* data, size_t len) {
  if (lingering_) return;  // the rest of a refused request: dropped unread
  if (!saw_first_bytes_) {
    saw_first_bytes_ = true;
    if (len >= 5) {
      std::string_view hdr(data, 5);
      if (hdr == "GET /" || hdr == "HEAD " || hdr == "POST " || hdr == "PUT /" || hdr == "OPTIO") {
        core_.sessions.Refused(Refusal::kMalformed);
        tls_.Out() = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
        close_after_flush_ = true;
        flushOut();
        return;
      }
    }
  }
  tls_.SetInput(data, len);
  if (!tls_.HandshakeDone()) {
    std::string why;
    switch (tls_.Handshake(&why)) {
      case TlsTransport::Step::WantMore:
        flushOut();
        return;
      case TlsTransport::Step::Failed:
        core_.sessions.Refused(Refusal::kTlsHandshake);
        static constexpr std::string_view kLine = "http: TLS handshake error from ";
        core_.logLimited(kLine, std::string(kLine) + remote_ + ": " + why);
        close_after_flush_ = true;
        flushOut();
        return;
      case TlsTransport::Step::Done:
        onHandshakeDone();
        if (closed_) return;
        break;
    }
  }
  while (!closed_ && !lingering_) {
    size_t n = 0;
    auto r = tls_.ReadPlain(io_.plain_scratch.data(), io_.plain_scratch.size(), &n);
    if (r == TlsTransport::Read::Bytes) {
      session_->OnData(io_.plain_scratch.data(), n);
      continue;
    }
    if (r == TlsTransport::Read::PeerClosed)
      onPeerClosed();
    else if (r == TlsTransport::Read::Failed)
      CloseNow();
    break;
  }
  tls_.ClearInput();
  if (!closed_) flushOut();
}

void Connection::onHandshakeDone() {
  // ALPN picks the session: h2, or HTTP/1.x for http/1.1 and no ALPN at all.
  open_as_ = tls_.Alpn() == "h2" ? &core_.sessions.counters->openHttp2 : &core_.sessions.counters->openHttp1;
  open_as_->fetch_add(1, std::memory_order_relaxed);
  if (tls_.Alpn() == "h2")
    session_ = NewHttp2Session(*this);
  else
    session_ = NewHttp1Session(*this);
  session_->Start();
}

void Connection::SendPlain(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  if (!tls_.Write(bytes)) CloseNow();
}

void Connection::flushOut() {
  if (closed_ || write_in_flight_) return;
  std::string& out = tls_.Out();
  if (out.empty()) {
    if (close_after_flush_)
      CloseNow();
    else
      shutWriteWhenLingering();
    return;
  }
  write_in_flight_ = true;
  write_started_ = Clock::now();
  out_writing_.swap(out);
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
                      if (!self->tls_.Out().empty()) {
                        self->flushOut();
                        return;
                      }
                      if (self->close_after_flush_) {
                        self->CloseNow();
                        return;
                      }
                      self->guarded([&] {
                        if (self->lingering_)
                          self->shutWriteWhenLingering();
                        else if (self->session_)
                          self->session_->OnDrained();
                        self->waitRead();  // reading stops while output is backlogged
                      });
                    });
}

bool Connection::HoldAnswer(BodyCharge& charge, size_t bytes) {
  charge = BodyCharge(core_.sessions.answers);
  const bool fits = charge.Add(bytes);
  if (!fits || core_.answers_dropped_untold.load(std::memory_order_relaxed)) core_.answersDropped(!fits);
  return fits;
}

void Connection::CloseGracefully() {
  if (closed_) return;
  if (tls_.HandshakeDone()) tls_.Shutdown();
  close_after_flush_ = true;
  read_paused_ = true;
  ArmTimer(Clock::now() + core_.sessions.limits.gracefulCloseTime);
  flushOut();
}

void Connection::CloseLingering(Clock::time_point until) {
  if (closed_ || close_after_flush_ || lingering_) return;
  if (tls_.HandshakeDone()) tls_.Shutdown();
  lingering_ = true;
  read_paused_ = false;
  ArmTimer(until);
  flushOut();
  waitRead();
}

void Connection::shutWriteWhenLingering() {
  if (!lingering_ || write_shut_ || closed_) return;
  write_shut_ = true;
  // The client's reads end after the answer (FIN behind close_notify) while
  // its writes still go through, so it can finish sending and then read.
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

void Connection::CloseNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  io_.conns.erase(this);
  if (open_as_) open_as_->fetch_sub(1, std::memory_order_relaxed);
  if (session_) session_->OnClose();
  replies_.clear();  // answers still to come are dropped
  std::string().swap(tls_.Out());
  core_.connClosed();
}

void Connection::OnShutdown() {
  if (closed_) return;
  if (!session_) {
    CloseNow();
    return;
  }
  session_->OnShutdown();
}

void Connection::Post(std::function<void()> fn) {
  asio::post(io_.ioc, [self = shared_from_this(), fn = std::move(fn)] {
    if (!self->closed_) self->guarded(fn);
  });
}

namespace {

// The one place a handler's fault is caught, wherever the handler runs (a
// handler thread, or the I/O thread for inline ones): what it throws is
// logged, with its stack when describeFault gives one, and becomes a
// faulted HandlerResult.
HandlerResult RunHandlerCatchingFault(const Server::Core& core, const Request& req) {
  Response resp;
  try {
    resp = core.opts.handler(req);
  } catch (...) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    static constexpr std::string_view kLine = "http: panic serving ";
    std::string line = std::string(kLine) + req.remoteAddr + ": " + what;
    if (core.opts.describeFault) {
      std::string stack = core.opts.describeFault(std::current_exception());
      if (!stack.empty()) line += "\n" + stack;
    }
    core.logLimited(kLine, line);
    return HandlerResult::Fault();
  }
  resp.Finish();
  return resp;
}

}  // namespace

void Connection::postAnswer(uint64_t id, HandlerResult result) {
  asio::post(io_.ioc, [self = shared_from_this(), id, result = std::move(result)]() mutable {
    self->guarded([&] { self->answer(id, std::move(result)); });
  });
}

void Connection::answer(uint64_t id, HandlerResult result) {
  if (closed_) return;
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  Reply reply = std::move(it->second);
  replies_.erase(it);
  reply(std::move(result));
}

void Connection::Dispatch(Request req, BodyCharge charge, Reply reply) {
  const uint64_t id = next_request_++;
  replies_.emplace(id, std::move(reply));
  HandlerRun how = core_.opts.classify ? core_.opts.classify(req) : HandlerRun::kPool;
  if (how == HandlerRun::kInline) {
    HandlerResult result = RunHandlerCatchingFault(core_, req);
    {
      // The request and its body go before the answer is sent.
      Request done = std::move(req);
      BodyCharge released = std::move(charge);
    }
    // Posted, not called: the session is still inside its read when it
    // dispatches, as it is for an answer from the pool.
    postAnswer(id, std::move(result));
    return;
  }
  struct Task {
    std::shared_ptr<Server::Core> core;  // destroyed last: owns the io_context
    std::shared_ptr<Connection> conn;
    uint64_t id;
    Request req;
    BodyCharge charge;  // the body's bytes count until the handler is done with them
  };
  auto task =
      std::make_unique<Task>(Task{core_.shared_from_this(), shared_from_this(), id, std::move(req), std::move(charge)});
  std::move_only_function<void()> run = [t = std::move(task)]() mutable {
    t->conn->postAnswer(t->id, RunHandlerCatchingFault(*t->core, t->req));
    // The request, its body and its charge go before the answer is sent; the
    // connection before the core, which owns the io_context of its timer.
    t.reset();
  };
  // Requests read in one pass of this I/O thread go to the pool together at
  // its end: one lock, and one wake-up at most for all of them.
  io_.pending_runs.push_back(std::move(run));
  io_.pending_kinds.push_back(how);
  io_.pending.push_back(IoWorker::PendingRequest{shared_from_this(), id});
  if (!io_.flush_posted) {
    io_.flush_posted = true;
    asio::post(io_.ioc, [core = &core_, io = &io_] { FlushDispatched(*core, *io); });
  }
}

void Connection::FlushDispatched(Server::Core& core, IoWorker& io) {
  io.flush_posted = false;
  size_t taken = core.pool.TrySubmitBatch(io.pending_runs, io.pending_kinds);
  for (size_t i = taken; i < io.pending_runs.size(); ++i) {
    // Every handler thread is busy and the queue behind them is full: the
    // request is answered at once, and its body let go first.
    io.pending_runs[i] = nullptr;
    core.sessions.Refused(Refusal::kBusy);
    Response resp{.status = 503, .header = {}, .body = ErrorBody(503, "server busy: too many requests in progress")};
    resp.Finish();
    Connection& conn = *io.pending[i].conn;
    conn.guarded([&] { conn.answer(io.pending[i].id, std::move(resp)); });
  }
  io.pending_runs.clear();
  io.pending_kinds.clear();
  io.pending.clear();
}

}  // namespace net

// One client connection: the socket, its TLS transport, the one timer, the
// bounded write queue and the session that ALPN chose. It reads only while
// its session wants input and its queued output is under
// Limits::maxPendingWriteBytes, and closes a connection whose output made no
// progress for the write time limit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>

#include "net/server_core.h"
#include "net/session.h"
#include "net/tls_transport.h"

namespace net {

class Connection final : public std::enable_shared_from_this<Connection>, public SessionHost {
 public:
  Connection(Server::Core& core, IoWorker& io, boost::asio::ip::tcp::socket sock);
  ~Connection() override;

  void Start();
  void OnShutdown();
  // Hands the requests this I/O thread dispatched to the handler pool, and
  // answers 503 to those it refuses (on that I/O thread).
  static void FlushDispatched(Server::Core& core, IoWorker& io);

  // The kind of guarded's lines, one for all its instances.
  static constexpr std::string_view kFaultLine = "http: closing connection from ";

  // Runs f for this connection on its I/O thread. Whatever f throws ends
  // this connection, never the I/O thread and the other connections on it.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      core_.logLimited(kFaultLine, std::string(kFaultLine) + remote_ + " after a fault: " + e.what());
      CloseNow();
    } catch (...) {
      core_.logLimited(kFaultLine, std::string(kFaultLine) + remote_ + " after a fault");
      CloseNow();
    }
  }

  // SessionHost
  void SendPlain(std::string_view bytes) override;
  size_t PendingBytes() const override { return tls_.Out().size() + out_writing_.size(); }
  void Flush() override { flushOut(); }
  void Dispatch(Request req, BodyCharge charge, Reply reply) override;
  bool HoldAnswer(BodyCharge& charge, size_t bytes) override;
  void ArmTimer(Clock::time_point deadline) override;
  void SetReading(bool on) override;
  void CloseGracefully() override;
  void CloseLingering(Clock::time_point until) override;
  void CloseNow() override;
  bool Closed() const override { return closed_; }
  void Post(std::function<void()> fn) override;
  void FreeIdleBuffers() override { tls_.FreeBuffers(); }
  bool ShuttingDown() const override { return core_.shutting_down; }
  const std::string& Remote() const override { return remote_; }
  void Log(std::string_view kind, std::string_view line) const override { core_.logLimited(kind, line); }
  const SessionSettings& Settings() const override { return core_.sessions; }

 private:
  void waitRead();
  void onRead(const boost::system::error_code& ec, size_t n);
  void startTimer(Clock::time_point at);
  void feed(const char* data, size_t len);
  void onHandshakeDone();
  void onPeerClosed();
  void onTimer();
  void flushOut();
  // The output is all written: shuts the write side of a lingering close.
  void shutWriteWhenLingering();
  bool backlogged() const { return PendingBytes() >= core_.sessions.limits.maxPendingWriteBytes; }
  // Hands request id's answer to this connection's I/O thread (from any thread).
  void postAnswer(uint64_t id, HandlerResult result);
  // On the I/O thread: gives request id's answer to its session's reply,
  // unless the connection closed meanwhile.
  void answer(uint64_t id, HandlerResult result);

  // Borrowed: the core outlives its connections (it owns the io_contexts
  // that run them), and handler tasks hold it themselves.
  Server::Core& core_;
  IoWorker& io_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer timer_;
  TlsTransport tls_;
  std::unique_ptr<Session> session_;  // after the handshake
  // The count of open connections of the session's protocol (ServerCounters).
  std::atomic<int64_t>* open_as_ = nullptr;
  std::string remote_;
  bool closed_ = false;
  bool waiting_read_ = false;
  bool write_in_flight_ = false;
  bool close_after_flush_ = false;
  bool saw_first_bytes_ = false;
  bool read_paused_ = false;
  bool lingering_ = false;  // closing: input is dropped unread until EOF or deadline_
  bool write_shut_ = false;
  std::string out_writing_;  // TLS output being written
  Clock::time_point write_started_{};
  // The one timer: set for timer_at_ while timer_set_; the session's deadline
  // is deadline_, which may be later (the timer then fires early).
  Clock::time_point deadline_{};
  Clock::time_point timer_at_{};
  bool timer_set_ = false;
  // Where each dispatched request's answer goes, by request id, until it is
  // answered or the connection closes (this I/O thread only).
  std::unordered_map<uint64_t, Reply> replies_;
  uint64_t next_request_ = 0;
  // Reads of a burst after the first, before other connections get a turn.
  static constexpr int kReadsPerTurn = 4;
  // What a wait for the client's next bytes reads into: it is pending on
  // every idle connection, so it stays small.
  std::array<char, 1024> first_read_;
};

}  // namespace net

// The seam between a connection (socket, TLS, timer, bounded write queue:
// connection.h) and the protocol spoken on it (http1_session.h,
// http2_session.h). A session turns plaintext into requests for the handler
// pool and answers into plaintext; it never touches the socket or TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/body_budget.h"
#include "net/counters.h"
#include "net/http.h"
#include "net/limits.h"

namespace net {

using Clock = std::chrono::steady_clock;

// What comes back for a dispatched request: the handler's finished answer,
// or that the handler threw. A fault was logged where it was caught (the
// connection's RunHandlerCatchingFault) and its request gets no answer:
// HTTP/1.1 closes the connection, HTTP/2 resets the stream. (Not
// std::expected: clang 16 cannot move libstdc++ 12's, and the fuzzers are
// built with clang.)
class HandlerResult {
 public:
  // Implicit: a handler's answer is its result.
  HandlerResult(Response answer) : answer_(std::move(answer)) {}
  static HandlerResult Fault() { return HandlerResult(); }
  bool Faulted() const { return !answer_.has_value(); }
  // The answer, taken out; only when not Faulted().
  Response TakeAnswer() { return std::move(*answer_); }

 private:
  HandlerResult() = default;
  std::optional<Response> answer_;
};

// Called on the connection's I/O thread with the request's result.
using Reply = std::function<void(HandlerResult)>;

struct SessionSettings {
  Limits limits;
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
  std::shared_ptr<BodyBudget> bodies;   // request bodies held by all connections
  std::shared_ptr<BodyBudget> answers;  // handlers' answers held for writing by all connections
  std::shared_ptr<ServerCounters> counters;
  void Refused(Refusal r) const { counters->Refused(r); }
};

// What a session asks of its connection.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Plaintext for the client: encrypted and queued for writing.
  virtual void SendPlain(std::string_view bytes) = 0;
  // Ciphertext queued and not yet taken by the client (Limits::maxPendingWriteBytes).
  virtual size_t PendingBytes() const = 0;
  // Starts writing what is queued.
  virtual void Flush() = 0;
  // Runs the request on the handler pool; `reply` comes back later on this
  // I/O thread, or at once with a 503 when the pool is full.
  virtual void Dispatch(Request req, BodyCharge charge, Reply reply) = 0;
  // Charges `bytes` of a handler's answer to the answers held for writing by
  // all connections (Limits::maxAnswerBytesHeld), given back when `charge`
  // is released or destroyed. False, the drop logged, when they do not fit:
  // the session then drops the answer.
  virtual bool HoldAnswer(BodyCharge& charge, size_t bytes) = 0;
  // The connection has one timer: the session's OnTimer runs at `deadline`.
  virtual void ArmTimer(Clock::time_point deadline) = 0;
  virtual void SetReading(bool on) = 0;
  // close_notify, then closed once the output is written (or
  // Limits::gracefulCloseTime passed).
  virtual void CloseGracefully() = 0;
  // After a refusal that leaves the request unread: close_notify, and the
  // write side shut once the output is written; what the client still sends
  // is read and dropped until it closes or `until`, then the connection
  // closes. Closing on unread input makes the kernel send a reset, and a
  // client still writing its body loses the answer with it.
  virtual void CloseLingering(Clock::time_point until) = 0;
  virtual void CloseNow() = 0;
  virtual bool Closed() const = 0;
  // Runs fn later on this I/O thread (while the connection is open).
  virtual void Post(std::function<void()> fn) = 0;
  // Lets go of the TLS record buffers of an idle connection.
  virtual void FreeIdleBuffers() = 0;
  virtual bool ShuttingDown() const = 0;
  virtual const std::string& Remote() const = 0;
  // A line a client can repeat, for the server's log (ServerOptions::errorLog),
  // held to the rate of its kind (a string literal, the line's fixed head).
  virtual void Log(std::string_view kind, std::string_view line) const = 0;
  virtual const SessionSettings& Settings() const = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The TLS handshake is done and this protocol was chosen.
  virtual void Start() = 0;
  // Plaintext from the client.
  virtual void OnData(const char* data, size_t len) = 0;
  // The client closed its side (EOF or close_notify).
  virtual void OnPeerClosed() = 0;
  // The timer armed through the host fired (it may have been re-armed since).
  virtual void OnTimer() = 0;
  // Every byte queued has been written.
  virtual void OnDrained() = 0;
  // Graceful server shutdown begins.
  virtual void OnShutdown() = 0;
  // The connection is closing: requests in flight are abandoned.
  virtual void OnClose() = 0;
};

std::unique_ptr<Session> NewHttp1Session(SessionHost& host);
std::unique_ptr<Session> NewHttp2Session(SessionHost& host);

// The daemons' error response for the server's own
// refusals: {"msg":...,"status":N} and a line feed. Messages are constants
// with nothing to escape.
inline std::string ErrorBody(int status, std::string_view msg) {
  return "{\"msg\":\"" + std::string(msg) + "\",\"status\":" + std::to_string(status) + "}\n";
}

}  // namespace net

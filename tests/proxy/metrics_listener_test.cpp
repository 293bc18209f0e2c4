/*
 * Runs a real MetricsListener on loopback and talks to it through a small blocking TCP client, so
 * that response bytes, connection reuse and closing are checked as a scraper would meet them. The
 * fixture supplies the callbacks for rendering, readiness and faults, and the tests steer these
 * through atomics and a string behind a mutex, since the listener may call them from a thread of
 * its own. Start has to succeed before a request is made, because the client asks the listener for
 * the port it was given. The last test needs no requests and looks at the errors Start returns.
 */
#include "proxy/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proxy::MetricsListener;
using proxy::MetricsListenerOptions;

// A plain TCP client on loopback.
class Client {
 public:
  // Takes the port in host byte order. A failed connect does not throw; it leaves fd_ at -1, which
  // ok() reports.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor, and the second destructor would close it again, perhaps
  // after the number had been given to another connection.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could end
  // the whole test program. A partial write counts as failure too.
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // What arrives until the peer closes, or `limit` passes (then closed_ stays false).
  std::string ReadAll(std::chrono::milliseconds limit = 3s) {
    std::string out;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      // The time left is cut to whole milliseconds and may come out as zero or below. Zero would
      // make the loop spin, and a negative timeout would make poll wait without end, so at least 1
      // ms is used.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both mean here
      // that the peer has ended the connection.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // One response: its head, and as many body bytes as Content-Length says.
  std::string ReadResponse(std::chrono::milliseconds limit = 3s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = pending_.find("Content-Length: ");
        // The 16 is the length of "Content-Length: ". A match behind the end of this head belongs
        // to a body or to the next response and is ignored, which leaves the length at 0.
        if (cl != std::string::npos && cl < head) len = std::stoul(pending_.substr(cl + 16));
        if (pending_.size() >= head + 4 + len) {
          // Cuts off exactly one response, for "ok\n" the head, its four separator bytes and 3
          // more. What follows stays in pending_ for the next call, which is how two pipelined
          // answers that arrive together are told apart.
          std::string r = pending_.substr(0, head + 4 + len);
          pending_.erase(0, head + 4 + len);
          return r;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    // At a close or at the time limit the caller gets whatever has come, perhaps half a response
    // or nothing. A close seen here does not set closed_; ReadAll does that.
    return std::exchange(pending_, "");
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  // Bytes received beyond the last response handed out. ReadAll does not look at them, so it gives
  // a full picture after ReadResponse just when this is empty.
  std::string pending_;
};

// Without a line end the whole text is returned, so an empty reply gives an empty status and fails
// the comparison instead of throwing.
std::string Status(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string Body(const std::string& response) {
  size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? "" : response.substr(head + 4);
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds timeout = 5000ms) {
    MetricsListenerOptions o;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // Port() tells which one it became.
    o.address = "127.0.0.1:0";
    o.timeout = timeout;
    // The count of renderings is part of the text, which lets a test read from "x_total 2" that
    // this was the second one. The throw comes before the increment, so a failed rendering is not
    // counted.
    o.render = [this] {
      if (renderFaults_) throw std::runtime_error("render failed");
      return std::string("# HELP x_total X.\n# TYPE x_total counter\nx_total ") + std::to_string(++renders_) + "\n";
    };
    // An empty string means ready; any other text is the reason, which /readyz sends as its body.
    o.notReady = [this] {
      std::lock_guard lk(mu_);
      return notReady_;
    };
    o.onFault = [this](const std::exception_ptr&) { ++faults_; };
    auto started = MetricsListener::Start(std::move(o));
    // On failure this returns from Start alone and leaves listener_ null.
    ASSERT_TRUE(started) << started.error();
    listener_ = std::move(*started);
  }
  // One request on a connection of its own, answered and closed.
  std::string Ask(const std::string& request) {
    // ReadAll returns when the listener closes, so requests passed here carry "Connection: close";
    // otherwise the call would last until its 3 s limit.
    Client c(listener_->Port());
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.ReadAll();
  }
  void SetNotReady(std::string why) {
    std::lock_guard lk(mu_);
    notReady_ = std::move(why);
  }

  std::unique_ptr<MetricsListener> listener_;
  std::atomic<int> renders_{0};
  std::atomic<bool> renderFaults_{false};
  std::atomic<int> faults_{0};
  std::mutex mu_;
  std::string notReady_;  // guarded by mu_
};

TEST_F(MetricsListenerTest, AnswersItsThreePathsAndNothingElse) {
  Start();
  // The body is compared by its beginning, because the counter in the metrics text differs from
  // one request to the next. The cases also fix some choices: a query is ignored, a trailing slash
  // makes another path, HTTP/1.0 is answered as 1.0, and an unknown path is 404 whatever the
  // method, so the path is judged before the method.
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "# HELP x_total X.\n"},
      {"GET /metrics?name[]=x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "# HELP x_total X.\n"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "# HELP x_total X.\n"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "ready\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"DELETE /nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(listener_->Port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(tc.request));
    // These connections are not asked to close, so the end of the answer is found by its length
    // rather than by waiting for a close.
    std::string r = c.ReadResponse();
    EXPECT_EQ(Status(r), tc.status) << r;
    EXPECT_EQ(Body(r).substr(0, tc.body.size()), tc.body) << r;
  }
  std::string put = Ask("PUT /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A 405 has to tell the client which methods the path does accept.
  EXPECT_NE(put.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << put;
  // HEAD: GET's head, without the body.
  std::string head = Ask("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(head), "HTTP/1.1 200 OK");
  // The 3 is the length of the "ok\n" that GET would send. Reading up to the close proves that no
  // body follows; a read by length would wait for three bytes that never come.
  EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "");

  std::string metrics = Ask("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(metrics.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\r\nConnection: close\r\n"), std::string::npos);

  SetNotReady("the backend has accepted no submission for 200 s (limit 180 s)");
  std::string notReady = Ask("GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(notReady), "HTTP/1.1 503 Service Unavailable");
  // The reason is passed on word for word, with a line feed added.
  EXPECT_EQ(Body(notReady), "the backend has accepted no submission for 200 s (limit 180 s)\n");
  // Health is the process's, not the backend's.
  EXPECT_EQ(Status(Ask("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(MetricsListenerTest, KeepAliveAnswersRequestsInTurnOnOneConnection) {
  Start();
  Client c(listener_->Port());
  ASSERT_TRUE(c.ok());
  // Two at once (pipelined), then one more after the answers.
  ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The two declarators are initialized from left to right, so first really is the answer to the
  // first request.
  std::string first = c.ReadResponse(), second = c.ReadResponse();
  EXPECT_EQ(Status(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(first), "# HELP x_total X.\n# TYPE x_total counter\nx_total 1\n");
  EXPECT_EQ(Body(second), "ok\n");
  ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string third = c.ReadAll();
  // The counter went from 1 to 2: the health check in between did not render anything.
  EXPECT_EQ(Body(third), "# HELP x_total X.\n# TYPE x_total counter\nx_total 2\n");
  EXPECT_TRUE(c.closed());
}

TEST_F(MetricsListenerTest, BodiesOversizedHeadersAndGarbageAreRefusedAndTheConnectionClosed) {
  Start();
  // One byte above the limit, so a header value or a path of this size is too large by itself,
  // whatever else the request holds.
  const std::string big(MetricsListener::kMaxHeaderBytes + 1, 'a');
  struct Case {
    std::string request, status;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // A coding other than chunked leaves the body's end unknown: refused as well.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", "HTTP/1.1 413 Payload Too Large"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  const int rendersBefore = renders_.load();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 60));
    Client c(listener_->Port());
    ASSERT_TRUE(c.ok());
    // The result is not checked, since the listener may refuse and close before it has taken in
    // the whole request.
    c.Send(tc.request);
    std::string r = c.ReadAll();
    EXPECT_EQ(Status(r), tc.status) << r.substr(0, 200);
    // After a refusal the unread rest cannot be told from a next request, so the connection must
    // not be reused.
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  // Nothing refused was rendered.
  EXPECT_EQ(renders_.load(), rendersBefore);
}

TEST_F(MetricsListenerTest, ConnectionsAreBoundedAndThoseThatSayNothingAreClosedAtTheTimeLimit) {
  Start(1000ms);
  std::vector<std::unique_ptr<Client>> idle;
  // Takes up every place the listener has, with clients that are connected but send nothing.
  for (size_t i = 0; i < MetricsListener::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Client>(listener_->Port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  const auto t0 = Clock::now();
  // Taken after the idle ones, so past the bound: closed without an answer.
  Client extra(listener_->Port());
  ASSERT_TRUE(extra.ok());
  extra.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(extra.ReadAll(3s), "");
  EXPECT_TRUE(extra.closed());
  // Clearly below the 1000 ms limit: the extra client was turned away because of the bound, not
  // because its time ran out.
  EXPECT_LT(Clock::now() - t0, 800ms);

  // The idle ones are closed when their time runs out, and then there is room again.
  for (auto& c : idle) {
    // Read one after the other, but their limits run side by side. The first read waits about a
    // second and the rest find their connections closed or about to be, so the total stays near
    // one limit.
    EXPECT_EQ(c->ReadAll(5s), "");
    EXPECT_TRUE(c->closed());
  }
  const auto idleFor = Clock::now() - t0;
  // The clock was started after the idle clients had connected, so part of their second had
  // already passed; hence 900 ms and not 1000.
  EXPECT_GE(idleFor, 900ms);
  EXPECT_LT(idleFor, 4s);
  // A client may see its close slightly before the listener has freed the place, so the request is
  // repeated up to 50 times with 20 ms between tries.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = Status(Ask("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == "HTTP/1.1 200 OK";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);

  // A request begun and never finished is closed at the limit too.
  Client slow(listener_->Port());
  // The blank line that ends the headers is left out, so the request is never complete, although
  // bytes have arrived.
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: 1"));
  const auto t1 = Clock::now();
  EXPECT_EQ(slow.ReadAll(5s), "");
  EXPECT_TRUE(slow.closed());
  EXPECT_GE(Clock::now() - t1, 900ms);
}

TEST_F(MetricsListenerTest, DrainingTurnsHealthAndReadinessTo503WhileMetricsStillAnswer) {
  Start();
  // Draining changes the answers but does not stop the listening: the requests below are made on
  // new connections after it.
  listener_->Drain();
  for (const char* path : {"/healthz", "/readyz"}) {
    std::string r = Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(r), "HTTP/1.1 503 Service Unavailable") << path;
    EXPECT_EQ(Body(r), "shutting down\n");
  }
  EXPECT_EQ(Status(Ask("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(MetricsListenerTest, AFaultWhileRenderingIs500AndTheListenerGoesOn) {
  Start();
  renderFaults_ = true;
  std::string r = Ask("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(r), "HTTP/1.1 500 Internal Server Error");
  // One failed rendering reaches onFault exactly once, and the client gets a 500 rather than a
  // dropped connection.
  EXPECT_EQ(faults_.load(), 1);
  renderFaults_ = false;
  EXPECT_EQ(Status(Ask("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST(MetricsListenerStart, ErrorsNameTheAddressAndTheReason) {
  // No callbacks are set: an address is enough to start, and no request is made in this test.
  MetricsListenerOptions taken;
  taken.address = "127.0.0.1:0";
  auto first = MetricsListener::Start(taken);
  ASSERT_TRUE(first);
  // The first listener has to stay alive through the cases, since it is what keeps this port
  // taken.
  const std::string busy = "127.0.0.1:" + std::to_string((*first)->Port());
  // Errors come back as text, not as exceptions. 99999 lies above 65535, the highest TCP port, and
  // "http" shows that service names are not accepted in place of a number.
  struct Case {
    std::string address, error;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: unknown port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: unknown port"},
  };
  for (const auto& tc : cases) {
    MetricsListenerOptions o;
    o.address = tc.address;
    auto r = MetricsListener::Start(o);
    ASSERT_FALSE(r) << tc.address;
    EXPECT_EQ(r.error(), tc.error);
  }
  // A host name is looked up.
  MetricsListenerOptions named;
  named.address = "localhost:0";
  auto r = MetricsListener::Start(named);
  EXPECT_TRUE(r) << (r ? "" : r.error());
}

}  // namespace

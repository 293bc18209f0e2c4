// The built quorvane-proxy on a free loopback port with a generated
// certificate, driven by real clients: curl (HTTP/1.1 and HTTP/2), nghttp and
// raw TLS connections. A local HTTPS server stands in for the backend.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "net/router.h"
#include "net/server.h"
#include "net/tls_peer.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binding with the port left at zero makes the kernel pick a free one, and getsockname reads back
// which. The socket is closed before the number is returned, so the proxy can bind the port
// itself; nothing reserves it in between.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  // Empty both when the command printed nothing and when popen failed. The exit status is dropped
  // and standard error is not captured, so callers that need the latter add 2>&1 to the command.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The proxy binary as a child process with its standard error in a file.
class Proxy {
 public:
  // The log file carries the port in its name and lies in the certificate directory, so it has to
  // be read before the fixture's TearDown removes that directory.
  Proxy(const testpeer::CertFiles& certs, uint16_t port, std::vector<std::string> extra = {})
      : child_(QV_BINARY_DIR "/quorvane-proxy", Args(certs, port, std::move(extra)),
               {.outputFile = (certs.dir / ("proxy-" + std::to_string(port) + ".err")).string()}) {}
  std::string Log() const { return child_.Log(); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return child_.WaitFor(text, limit);
  }
  // Waits until the proxy accepts TLS connections.
  bool WaitServing(uint16_t port) const {
    // Each try is a complete TLS connection, because an open port alone does not show that the
    // certificate was loaded. A try that fails is repeated after 50 ms until the 15 s are over.
    auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      if (testpeer::TlsClient(port).ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Signal(int sig) const { child_.Signal(sig); }
  // Exit status, 128 + the signal when a signal ended it, or -1 when still
  // running after limit.
  int Wait(std::chrono::milliseconds limit = 20s) { return child_.Wait(limit); }

 private:
  static std::vector<std::string> Args(const testpeer::CertFiles& certs, uint16_t port,
                                       std::vector<std::string> extra) {
    // The flags of a test are appended after the fixed ones, which make the proxy listen on
    // loopback with the generated certificate and key.
    std::vector<std::string> args = {"-listen",      "127.0.0.1:" + std::to_string(port),
                                     "-cert",        certs.cert.string(),
                                     "-private-key", certs.key.string(),
                                     "-hostname",    "e2e",
                                     "-insecure"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testsupport::ChildProcess child_;
};

// The backend stand-in: answers /api/config after a settable delay.
class Backend {
 public:
  // Port 0 lets the system choose, and Url() asks the server for the result, so the proxy can be
  // started only after this object exists. The thread starts last because it uses server_, and the
  // handler captures this, so the object must stay where it was built.
  explicit Backend(const testpeer::CertFiles& certs) {
    router_.Handle("/api/config", [this](const net::Request&) {
      // The delay is read anew for each request. A test sets delayMs before it sends the request
      // that should be slow.
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      net::Response w;
      w.header.Set("Content-Type", "application/json");
      w.body = "{\"backend\":true}";
      return w;
    });
    net::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.certFile = certs.cert;
    o.keyFile = certs.key;
    o.handler = router_.AsHandler();
    // Well above the longest delay set here, 14 s, so this server does not cut off an answer that
    // a test is holding back.
    o.writeTimeout = 60s;
    o.errorLog = [](std::string_view) {};
    server_ = std::move(*net::Server::Listen(o));
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Backend() {
    // Serve() runs on thread_, so the server has to be closed first; joining before that would
    // wait for a loop nobody has ended.
    server_->Close();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()); }
  // Atomic because the test thread writes it while the server is already running and its handler
  // may read it.
  std::atomic<int> delayMs{0};

 private:
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Gives each test its own certificate directory. Proxies and backends that are local to a test
// body are destroyed before TearDown deletes the files they were given.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override { certs_ = testpeer::MakeCert(); }
  void TearDown() override { std::filesystem::remove_all(certs_.dir); }
  std::string Url(uint16_t port, const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
  testpeer::CertFiles certs_;
};

TEST_F(E2E, RoutingWithCurlAndNghttp) {
  uint16_t port = FreePort();
  Backend backend(certs_);
  Proxy proxy(certs_, port, {"-debug", "-server", backend.Url()});
  ASSERT_TRUE(proxy.WaitServing(port)) << proxy.Log();

  std::string h1 = Shell("curl -sk --http1.1 -i " + Url(port, "/nope"));
  // The full status line and the 19-byte body, newline included, are compared, so a change in the
  // wording of the 404 page shows up here.
  EXPECT_NE(h1.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << h1;
  EXPECT_NE(h1.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(h1.substr(h1.size() - 19), "404 page not found\n");

  // The trailing slash matters: /api/config is a route, /api/config/ is not, and it must give 404
  // rather than a redirect.
  std::string h2 = Shell("curl -sk --http2 -i " + Url(port, "/api/config/"));
  EXPECT_EQ(h2.substr(0, 11), "HTTP/2 404 ") << h2;

  // Without --path-as-is curl would resolve the dots itself and the proxy would never see the odd
  // path. The doubled slash and the dots reduce to /api/config, and the query x=1 must survive.
  // The quotes keep the shell from reading the question mark as a pattern.
  std::string redirect = Shell("curl -sk --http1.1 -i --path-as-is '" + Url(port, "/api//config/../config?x=1") + "'");
  EXPECT_NE(redirect.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("Location: /api/config?x=1\r\n"), std::string::npos);

  std::string relayed = Shell("curl -sk --http2 -i -X POST -d 'ignored' " + Url(port, "/api/config"));
  EXPECT_EQ(relayed.substr(0, 11), "HTTP/2 200 ") << relayed;
  EXPECT_NE(relayed.find("content-type: application/json; charset=UTF-8"), std::string::npos);
  EXPECT_NE(relayed.find("{\"backend\":true}"), std::string::npos);

  std::string ng = Shell("nghttp -nv " + Url(port, "/nope") + " 2>&1");
  EXPECT_NE(ng.find(":status: 404"), std::string::npos) << ng;
  // Many streams at once on one connection.
  std::string multi = Shell("nghttp -ns -m 20 " + Url(port, "/nope") + " 2>&1");
  // Matches one row of nghttp's statistics table: status 404, 19 bytes, path /nope. With -m 20
  // there must be exactly 20 such rows, so a stream that was dropped or answered differently
  // changes the count.
  std::regex done(R"(\n\s*\d+\s+\+\S+\s+\+\S+\s+\S+\s+404\s+19 /nope)");
  EXPECT_EQ(std::distance(std::sregex_iterator(multi.begin(), multi.end(), done), std::sregex_iterator()), 20) << multi;

  // A client can have its answer before the log line is in the file. The log is therefore read
  // only after the user agent of the last client used has appeared in it.
  ASSERT_TRUE(proxy.WaitFor("nghttp2/"));
  std::string log = proxy.Log();
  // A date and time prefix, then the access line in the combined style with a +0000 zone, then the
  // time taken with its unit. The port, times and curl version vary from run to run and are
  // matched by shape.
  const std::regex h1line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ - - \[\d{1,2}/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /nope HTTP/1\.1" 404 0 "-" "curl/[\d.]+" [\d.]+(ns|µs|ms|s)\n)");
  EXPECT_TRUE(std::regex_search(log, h1line)) << log;
  // The 7 after the status matches the length of the posted word "ignored", not the 16-byte
  // answer. In the same way the 404 lines show 0 although 19 bytes went back.
  EXPECT_NE(log.find("\"POST /api/config HTTP/2.0\" 200 7 \"-\" \"curl/"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /api//config/../config HTTP/1.1\" 301 0"), std::string::npos);
  EXPECT_NE(log.find("\"GET /nope HTTP/2.0\" 404 0 \"-\" \"nghttp2/"), std::string::npos);

  proxy.Signal(SIGINT);
  EXPECT_EQ(proxy.Wait(), 0) << proxy.Log();
  log = proxy.Log();
  EXPECT_NE(log.find("Caught signal: 'interrupt'. Shutting down...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Server gracefully stopped.\n"), std::string::npos);
}

TEST_F(E2E, IdleAndSlowConnectionsClosedAtTheirLimits) {
  uint16_t port = FreePort();
  Proxy proxy(certs_, port, {"-server", "https://127.0.0.1:9"});
  ASSERT_TRUE(proxy.WaitServing(port)) << proxy.Log();
  // Two ways to hold a connection: idle completes a request and then stays silent, slow stops in
  // the middle of a header.
  testpeer::TlsClient idle(port), slow(port);
  ASSERT_TRUE(idle.ok() && slow.ok());
  ASSERT_TRUE(idle.Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.ReadResponse().find("404 Not Found"), std::string::npos);
  ASSERT_TRUE(slow.Send("GET /nope HTTP/1.1\r\nHost: x\r\nUser-Agent: slo"));  // never finished
  auto t0 = Clock::now();
  // Others are served meanwhile.
  EXPECT_EQ(Shell("curl -sk --http2 -o /dev/null -w '%{http_code}' " + Url(port, "/nope")), "404");
  // Read on a second thread because ClosedWithin blocks this one. Taken one after the other, the
  // closing time of slow could not be told from that of idle.
  auto slowDone = std::async(std::launch::async, [&] {
    std::string bytes = slow.ReadAll(15s);
    return std::make_pair(bytes, Clock::now());
  });
  EXPECT_TRUE(idle.ClosedWithin(15s));
  auto idleAt = Clock::now() - t0;
  auto [slowBytes, slowAt] = slowDone.get();
  // The unfinished request gets no answer at all, just the close.
  EXPECT_EQ(slowBytes, "");
  // Both limits are expected near 10 s. The clock starts after the bytes were sent, and so
  // slightly late, which the lower bound of 9 s allows for; the upper one leaves room for a busy
  // machine.
  EXPECT_GE(idleAt, 9s);
  EXPECT_LE(idleAt, 12s);
  EXPECT_GE(slowAt - t0, 9s);
  EXPECT_LE(slowAt - t0, 12s);
  proxy.Signal(SIGTERM);
  EXPECT_EQ(proxy.Wait(), 0) << proxy.Log();
}

TEST_F(E2E, SigtermLetsAnActiveRequestFinish) {
  uint16_t port = FreePort();
  Backend backend(certs_);
  backend.delayMs = 2000;
  Proxy proxy(certs_, port, {"-server", backend.Url()});
  ASSERT_TRUE(proxy.WaitServing(port)) << proxy.Log();
  auto answer =
      std::async(std::launch::async, [&] { return Shell("curl -sk --http1.1 -i " + Url(port, "/api/config")); });
  // Gives curl time to connect and the proxy time to pass the request on, so that the signal meets
  // a request in progress. Of the 2,000 ms delay about 1,300 ms then remain, and the 800 ms
  // demanded below leaves a margin for a slow start of curl.
  std::this_thread::sleep_for(700ms);
  auto t0 = Clock::now();
  proxy.Signal(SIGTERM);
  // The second signal is sent only once the first is known to have been handled; otherwise the two
  // could merge into one pending signal and the test would prove nothing.
  ASSERT_TRUE(proxy.WaitFor("Caught signal: 'terminated'. Shutting down...\n", 5s)) << proxy.Log();
  proxy.Signal(SIGTERM);  // later signals are ignored
  EXPECT_EQ(proxy.Wait(), 0) << proxy.Log();
  EXPECT_GE(Clock::now() - t0, 800ms);
  std::string a = answer.get();
  EXPECT_NE(a.find("HTTP/1.1 200 OK"), std::string::npos) << a;
  EXPECT_NE(a.find("Connection: close"), std::string::npos);
  EXPECT_NE(a.find("{\"backend\":true}"), std::string::npos);
  std::string log = proxy.Log();
  EXPECT_NE(log.find("Server gracefully stopped.\n"), std::string::npos) << log;
  // First and last occurrence at the same place means the message was logged once, so the second
  // signal left no trace.
  EXPECT_EQ(log.find("Caught signal"), log.rfind("Caught signal"));
}

TEST_F(E2E, SigtermGivesUpAfterTenSeconds) {
  uint16_t port = FreePort();
  Backend backend(certs_);
  // When the signal is sent, some 13.5 s of this delay remain, more than the proxy is willing to
  // wait, so the shutdown has to run into its limit.
  backend.delayMs = 14000;
  Proxy proxy(certs_, port, {"-server", backend.Url()});
  ASSERT_TRUE(proxy.WaitServing(port)) << proxy.Log();
  auto answer =
      std::async(std::launch::async, [&] { return Shell("curl -sk --http2 -m 20 -i " + Url(port, "/api/config")); });
  std::this_thread::sleep_for(500ms);
  auto t0 = Clock::now();
  proxy.Signal(SIGTERM);
  // Giving up on open requests still counts as an orderly end: the status is 0 and only the log
  // tells the difference.
  EXPECT_EQ(proxy.Wait(15s), 0);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);
  std::string log = proxy.Log();
  EXPECT_NE(log.find("Caught signal: 'terminated'. Shutting down...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to shutdown server gracefully: context deadline exceeded\n"), std::string::npos);
  // get() waits for curl to end. The body of the backend must not have reached it, since the proxy
  // left before the answer existed.
  EXPECT_EQ(answer.get().find("backend"), std::string::npos);
}

TEST_F(E2E, ServingFailuresEndWithStatusOne) {
  uint16_t port = FreePort();
  Proxy first(certs_, port, {"-server", "https://127.0.0.1:9"});
  ASSERT_TRUE(first.WaitServing(port)) << first.Log();
  Proxy second(certs_, port, {"-server", "https://127.0.0.1:9"});
  // The first proxy holds the port, so the second cannot bind it. The starting message is expected
  // even then, as it is logged before the outcome of the bind is known.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("Starting HTTP server, listening on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_NE(second.Log().find("HTTP server error: listen tcp 127.0.0.1:" + std::to_string(port) +
                              ": bind: address already in use\n"),
            std::string::npos)
      << second.Log();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);

  // A certificate file without PEM data, beside a key: not regenerated, serving fails.
  { std::ofstream(certs_.cert) << "not a certificate"; }
  // The stream above is a temporary, closed at the end of its statement, so the text is on disk
  // before this process reads it. A fresh port rules out a bind error as the cause of status 1.
  Proxy broken(certs_, FreePort(), {"-server", "https://127.0.0.1:9"});
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_NE(broken.Log().find("HTTP server error: tls: failed to find any PEM data in certificate input\n"),
            std::string::npos)
      << broken.Log();
}

}  // namespace

// ---- abuse: one request never ends the process (issue 11). Raw TLS on
// loopback, a handful of connections, each bounded in time.

// Sends one request on a fresh connection and returns all that comes back
// until the proxy closes (or the time limit).
std::string Exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit = 5s) {
  // The result of Send is ignored on purpose: the proxy may refuse and close while a large request
  // is still being written, and its answer is what counts. A failed connection gives a text that
  // no expected status line matches.
  testpeer::TlsClient c(port);
  if (!c.ok()) return "<no connection>";
  c.Send(request);
  return c.ReadAll(limit);
}

// The proxy answers a probe and is still running.
void ExpectAlive(Proxy& proxy, uint16_t port) {
  // Connection: close makes the proxy end the connection after its answer, so the read need not
  // run to its 5 s limit.
  std::string probe = Exchange(port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(probe.substr(0, 22), "HTTP/1.1 404 Not Found") << probe.substr(0, 200) << proxy.Log();
  // Wait gives -1 for a process still running after 50 ms; an exit status here would mean the
  // request before had ended it.
  EXPECT_EQ(proxy.Wait(50ms), -1) << proxy.Log();
}

// Adds one running proxy to the fixture, with no backend behind it. A proxy that fails to start is
// a fatal failure in SetUp, so the test body is then skipped.
class E2EAbuse : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // the proxy may close before a large request is all written
    port_ = FreePort();
    proxy_ = std::make_unique<Proxy>(certs_, port_, std::vector<std::string>{"-server", "https://127.0.0.1:9"});
    ASSERT_TRUE(proxy_->WaitServing(port_)) << proxy_->Log();
  }
  void TearDown() override {
    // The proxy goes first, because its certificate, key and log lie in the directory that the
    // base class deletes.
    proxy_.reset();
    E2E::TearDown();
  }
  uint16_t port_ = 0;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(E2EAbuse, OversizedHeaderFieldIsRefusedWith431) {
  // With the name X-Big this makes 65,539 bytes, just over 64 KiB (65,536), though the value alone
  // is below it. The second request puts the excess into the name instead.
  std::string value(65534, 'b');
  std::string a = Exchange(port_, "GET /nope HTTP/1.1\r\nHost: x\r\nX-Big: " + value + "\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 431") << a.substr(0, 200);
  ExpectAlive(*proxy_, port_);
  std::string name(70000, 'n');
  a = Exchange(port_, "GET /nope HTTP/1.1\r\nHost: x\r\n" + name + ": v\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 431") << a.substr(0, 200);
  ExpectAlive(*proxy_, port_);
}

TEST_F(E2EAbuse, HugeContentLengthIsRefusedWith413BeforeAnyAllocation) {
  // These are 2^47, 2^34 (16 GiB) and 2^64 - 1, the largest unsigned 64-bit number, which wraps to
  // 0 if one is added.
  for (const char* length : {"140737488355328", "17179869184", "18446744073709551615"}) {
    SCOPED_TRACE(length);
    // A single body byte follows the header, so the refusal has to rest on the declared length; a
    // proxy waiting for the body would give no answer within the limit.
    std::string a =
        Exchange(port_, std::string("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\nx");
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a.substr(0, 200);
    EXPECT_NE(a.find("\r\n\r\n{\"msg\":\"request body too large\",\"status\":413}\n"), std::string::npos) << a;
    ExpectAlive(*proxy_, port_);
  }
}

TEST_F(E2EAbuse, StreamedBodyOverTheCapIsRefusedWith413) {
  // No declared length: chunked over HTTP/1.1, DATA frames without
  // content-length over HTTP/2. 70 MiB, past the 64 MiB cap.
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto t0 = Clock::now();
    // The pipe gives curl no length to declare, and -T - sends its input as it comes. 70 x
    // 1,048,576 is the 73,400,320 asked of head, against a cap of 67,108,864.
    std::string code = Shell(std::string("head -c 73400320 /dev/zero | curl -sk -m 20 ") + proto +
                             " -T - -o /dev/null -w '%{http_code}' " + Url(port_, "/api/crash"));
    EXPECT_EQ(code, "413");
    EXPECT_LT(Clock::now() - t0, 20s);
    ExpectAlive(*proxy_, port_);
  }
}

TEST_F(E2EAbuse, AmbiguousFramingIsRefusedWith400AndNothingIsSmuggled) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // In turn: three codings whose last one is not chunked, a length together with chunked, a header
  // folded with a space and with a tab, and two Host fields.
  const char* heads[] = {
      "POST /api/profile/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /api/profile/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /api/profile/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /nope HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n",
      "GET /nope HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n\tb\r\n\r\n",
      "GET /nope HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    // The second request travels right behind the first on the same connection, and reading goes
    // on until the close, so an answer to it would be in the text too.
    std::string a = Exchange(port_, head + smuggled);
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 400") << a;
    // The search starts at 1 to pass over the status line at 0; another match would be a second
    // response.
    EXPECT_EQ(a.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << a;
  }
  ExpectAlive(*proxy_, port_);
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  // Lengths and stream ids go out with the highest byte first. A payload of 18 bytes gives 00 00
  // 12, and stream 1 gives 00 00 00 01. A payload must stay below 2^24 bytes, as higher bits of
  // its size are not written.
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

TEST_F(E2EAbuse, ConfigurationFetchForADaemonThatHasGoneEnds) {
  // With -debug, to see the fetch end.
  proxy_.reset();
  // The proxy of the fixture had to be stopped first, as this one listens on the same port.
  proxy_ = std::make_unique<Proxy>(certs_, port_, std::vector<std::string>{"-server", "https://127.0.0.1:9", "-debug"});
  ASSERT_TRUE(proxy_->WaitServing(port_)) << proxy_->Log();
  // The backend is unreachable: the fetch would retry after 1, 2 and 4 s.
  testpeer::TlsClient c(port_, "h2");
  ASSERT_TRUE(c.ok());
  // A header block in HPACK form: 0x0b is the length, 11, of the path that follows it, and the
  // whole block is 18 bytes.
  const std::string getConfig("\x82\x87\x04\x0b/api/config\x01\x01x", 18);
  // The connection preface, an empty SETTINGS frame and a HEADERS frame on stream 1. Flags 0x5 are
  // END_STREAM and END_HEADERS, so the request is complete and has no body.
  ASSERT_TRUE(
      c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(4, 0, 0, "") + H2Frame(1, 0x5, 1, getConfig)));
  // Long enough for the first attempt to fail and shorter than the 1 s pause after it, so the
  // reset arrives while the fetch waits to retry.
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  // The explicit length 4 is needed because the payload begins with zero bytes, at which a plain C
  // string would end.
  ASSERT_TRUE(c.Send(H2Frame(3, 0, 1, std::string("\0\0\0\x08", 4))));  // RST_STREAM CANCEL
  EXPECT_TRUE(proxy_->WaitFor("configuration fetch ended, the daemon went away: ", 10s)) << proxy_->Log();
  // The three pauses would add up to 7 s, so an end within 2.5 s shows that the reset cut them
  // short. The longer limit of the wait above lets a late end be found in the log and fail here,
  // on its time.
  EXPECT_LT(Clock::now() - t0, 2500ms) << "the retry cycle went on for a daemon that had gone";
  EXPECT_NE(proxy_->Log().find("giving up after 1 attempt(s)"), std::string::npos) << proxy_->Log();
  // A daemon that went away is no backend failure.
  EXPECT_EQ(proxy_->Log().find("Could not send data: "), std::string::npos) << proxy_->Log();
  ExpectAlive(*proxy_, port_);
}

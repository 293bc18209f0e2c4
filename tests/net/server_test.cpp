#include "net/server.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "net/accept_retry.h"
#include "net/handler_pool.h"
#include "net/repeated_failures.h"
#include "net/response_head.h"
#include "net/router.h"
#include "tls_peer.h"

namespace {

using namespace std::chrono_literals;
using testpeer::CurlRequest;
using testpeer::TlsClient;

// A handler's answer with this body and no status of its own (sent as 200).
net::Response Answer(std::string body) {
  net::Response r;
  r.body = std::move(body);
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    certs_ = new testpeer::CertFiles(testpeer::MakeCert());
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->dir);
    delete certs_;
  }

  void SetUp() override {
    router_.Handle("/echo", [](const net::Request& r) {
      net::Response w;
      w.header.Set("Content-Type", "text/plain");
      w.body = ("method=" + r.method + "\npath=" + r.path + "\nquery=" + r.rawQuery + "\nproto=" + r.proto +
                "\nlen=" + std::to_string(r.contentLength) + "\nbody=" + r.body +
                "\nx-test=" + std::string(r.header.Get("x-test")) + "\nbodyError=" + r.bodyError.value_or("") +
                "\nremote=" + r.remoteAddr.substr(0, 10) + "\n");
      return w;
    });
    router_.Handle("/sleep", [](const net::Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.rawQuery.substr(3))));
      return Answer("slept");
    });
    router_.Handle("/boom", [](const net::Request&) -> net::Response { throw std::runtime_error("boom"); });
    router_.Handle("/empty", [](const net::Request&) { return net::Response{}; });
    router_.Handle("/json", [](const net::Request&) {
      net::Response w = Answer("{}");
      w.header.Set("Content-Type", "application/json; charset=UTF-8");
      return w;
    });
    router_.Handle("/teapot", [](const net::Request&) {
      net::Response w = Answer("{\"msg\":\"short\"}\n");
      w.status = 418;
      return w;
    });
  }

  void Start(net::ServerOptions o = {}) {
    o.address = "127.0.0.1:0";
    o.certFile = certs_->cert;
    o.keyFile = certs_->key;
    o.handler = router_.AsHandler();
    o.ioThreads = 2;
    o.errorLog = [this](std::string_view l) {
      std::lock_guard lk(log_mu_);
      log_ += std::string(l) + "\n";
      log_lines_.emplace_back(std::chrono::steady_clock::now(), std::string(l));
    };
    auto s = net::Server::Listen(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
      // Handlers may outlive the server; the routes they use live in the fixture.
      for (int i = 0; i < 500 && server_->BusyHandlers() > 0; ++i) std::this_thread::sleep_for(10ms);
      server_.reset();
    }
  }

  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }
  // The log lines that start with `prefix`, each with when it was written.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> LogLines(std::string_view prefix) {
    std::lock_guard lk(log_mu_);
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> out;
    for (const auto& l : log_lines_)
      if (l.second.starts_with(prefix)) out.push_back(l);
    return out;
  }

  static testpeer::CertFiles* certs_;
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
  std::mutex log_mu_;
  std::string log_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> log_lines_;
};

testpeer::CertFiles* ServerTest::certs_ = nullptr;

TEST_F(ServerTest, RequestFieldsOverBothProtocols) {
  Start();
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto get = CurlRequest(Url("/echo?a=1&b=%20"), h2, "GET", "", {"X-Test: yes"});
    ASSERT_EQ(get.code, CURLE_OK);
    EXPECT_EQ(get.httpVersion, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(get.status, 200);
    EXPECT_NE(get.body.find("method=GET\npath=/echo\nquery=a=1&b=%20\n"), std::string::npos) << get.body;
    EXPECT_NE(get.body.find(h2 ? "proto=HTTP/2.0" : "proto=HTTP/1.1"), std::string::npos);
    EXPECT_NE(get.body.find("len=0\n"), std::string::npos) << get.body;
    EXPECT_NE(get.body.find("x-test=yes"), std::string::npos);
    EXPECT_NE(get.body.find("remote=127.0.0.1:"), std::string::npos);

    auto post = CurlRequest(Url("/echo"), h2, "POST", "hello body");
    EXPECT_NE(post.body.find("len=10\nbody=hello body\n"), std::string::npos) << post.body;

    auto chunked = CurlRequest(Url("/echo"), h2, "PUT", "abc", {"Transfer-Encoding: chunked", "Content-Length:"});
    EXPECT_NE(chunked.body.find(h2 ? "len=-1\nbody=abc" : "len=-1\nbody=abc"), std::string::npos) << chunked.body;

    auto encoded = CurlRequest(Url("/%65cho"), h2);
    EXPECT_NE(encoded.body.find("path=/echo\n"), std::string::npos) << encoded.body;
  }
}

TEST_F(ServerTest, ResponseFrame) {
  Start();
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto empty = CurlRequest(Url("/empty"), h2);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.headers.find("content-type"), std::string::npos) << empty.headers;

    auto json = CurlRequest(Url("/json"), h2);
    EXPECT_NE(json.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);

    auto teapot = CurlRequest(Url("/teapot"), h2);
    EXPECT_EQ(teapot.status, 418);
    EXPECT_NE(teapot.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos) << teapot.headers;
    EXPECT_EQ(teapot.headers.find("\ndate: ") != std::string::npos, true);  // Date present
    EXPECT_EQ(teapot.body, "{\"msg\":\"short\"}\n");

    auto missing = CurlRequest(Url("/api/nothing"), h2, "POST", "x");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_NE(missing.headers.find("content-type: text/plain; charset=utf-8"), std::string::npos);

    auto redirect = CurlRequest(Url("//echo/./x/..?q=1"), h2);
    EXPECT_EQ(redirect.status, 301);
    EXPECT_NE(redirect.headers.find("location: /echo?q=1\r\n"), std::string::npos) << redirect.headers;

    auto head = CurlRequest(Url("/json"), h2, "HEAD");
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(ServerTest, SlowHandlersRunConcurrently) {
  Start();
  const int n = 40;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<testpeer::CurlResult>> results;
  for (int i = 0; i < n; ++i)
    results.push_back(std::async(std::launch::async, [&, i] { return CurlRequest(Url("/sleep?ms=400"), i % 2 == 0); }));
  for (auto& f : results) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slept");
  }
  // Serially this would take 16 s; a fixed small pool several seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ServerTest, SlowClientCostsOnlyItsOwnConnection) {
  net::ServerOptions o;
  o.readTimeout = 600ms;
  Start(o);
  TlsClient slow(server_->Port());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHost: x\r\n"));  // header never finished
  auto t0 = std::chrono::steady_clock::now();
  auto other = CurlRequest(Url("/echo"), false);
  EXPECT_EQ(other.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(slow.ReadAll(3s), "");  // closed at the read limit, without an answer
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);

  TlsClient silent(server_->Port());  // handshake, then nothing
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.ClosedWithin(3s));
}

TEST_F(ServerTest, IdleKeepAliveConnectionClosed) {
  net::ServerOptions o;
  o.idleTimeout = 300ms;
  Start(o);
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadResponse().find("200 OK"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));  // still open within the limit
  EXPECT_NE(c.ReadResponse().find("200 OK"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(ServerTest, OpenConnectionsAreCountedByProtocolIntoTheCountersGiven) {
  net::ServerOptions o;
  auto counters = std::make_shared<net::ServerCounters>();
  o.counters = counters;
  Start(o);
  EXPECT_EQ(&server_->Counters(), counters.get());
  auto waitFor = [&](int64_t h1, int64_t h2) {
    for (int i = 0; i < 300; ++i) {
      if (counters->openHttp1.load() == h1 && counters->openHttp2.load() == h2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    // Without ALPN a connection speaks HTTP/1.1.
    TlsClient h1(server_->Port()), h2(server_->Port(), "h2"), none(server_->Port(), nullptr);
    ASSERT_TRUE(h1.ok() && h2.ok() && none.ok());
    // A connection counts once the server has finished its handshake.
    ASSERT_TRUE(h1.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(h1.ReadResponse().find("200 OK"), std::string::npos);
    EXPECT_TRUE(waitFor(2, 1)) << counters->openHttp1.load() << " " << counters->openHttp2.load();
  }
  EXPECT_TRUE(waitFor(0, 0)) << counters->openHttp1.load() << " " << counters->openHttp2.load();
}

TEST_F(ServerTest, Http2ConnectionWithoutStreamsClosedWhenIdle) {
  net::ServerOptions o;
  o.idleTimeout = 300ms;
  Start(o);
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  // Client preface and an empty SETTINGS frame, then silence.
  ASSERT_TRUE(c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  auto t0 = std::chrono::steady_clock::now();
  std::string frames = c.ReadAll(3s);  // server SETTINGS ... GOAWAY, then close
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  ASSERT_GE(frames.size(), 17u);
  // The last frame is a GOAWAY (type 7) with NO_ERROR.
  std::string last = frames.substr(frames.size() - 17);
  EXPECT_EQ(last[3], '\x07');
  EXPECT_EQ(last.substr(13, 4), std::string("\0\0\0\0", 4));
}

TEST_F(ServerTest, BodyThatDoesNotArriveIsAReadError) {
  net::ServerOptions o;
  o.readTimeout = 400ms;
  Start(o);
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::string resp = c.ReadAll(3s);
  EXPECT_NE(resp.find("200 OK"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
  EXPECT_NE(resp.find("body=abc\nx-test=\nbodyError=read tcp 127.0.0.1:"), std::string::npos) << resp;
  EXPECT_NE(resp.find("i/o timeout"), std::string::npos);
  EXPECT_NE(Log().find("http: request body not received within 400ms from 127.0.0.1:"), std::string::npos) << Log();
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

TEST_F(ServerTest, Http2StreamBodyThatDoesNotArriveIsAReadError) {
  net::ServerOptions o;
  o.readTimeout = 400ms;
  Start(o);
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  // POST /echo with content-length 10 (HPACK: indexed :method POST and
  // :scheme https, literal :path, :authority and content-length), then 3 bytes.
  std::string block = "\x83\x87";
  block += std::string("\x04\x05/echo", 7) + std::string("\x01\x01x", 3) +
           std::string(
               "\x0f\x0d\x02"
               "10",
               5);
  std::string out = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, "") + Frame(1, 0x4, 1, block) +
                    Frame(0, 0, 1, "abc");
  ASSERT_TRUE(c.Send(out));
  auto t0 = std::chrono::steady_clock::now();
  testpeer::SetRecvTimeout(c.fd(), 3s);
  std::string got;
  while (got.find("bodyError=") == std::string::npos && std::chrono::steady_clock::now() - t0 < 3s) {
    std::string more = c.ReadResponse(1s);  // whatever arrives within a second
    if (more.empty()) break;
    got += more;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_NE(got.find("len=10\nbody=abc\nx-test=\nbodyError=i/o timeout"), std::string::npos);
  EXPECT_NE(Log().find("http: request body not received within 400ms from 127.0.0.1:"), std::string::npos) << Log();
}

TEST_F(ServerTest, AnswerLateForTheWriteLimitIsDropped) {
  net::ServerOptions o;
  o.writeTimeout = 300ms;
  Start(o);
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /sleep?ms=900 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadAll(3s), "");
  auto h2 = CurlRequest(Url("/sleep?ms=900"), true);
  EXPECT_NE(h2.code, CURLE_OK);
  EXPECT_EQ(h2.body, "");
  EXPECT_EQ(CurlRequest(Url("/sleep?ms=10"), true).status, 200);
}

TEST_F(ServerTest, FaultInHandlerAbandonsOnlyThatRequest) {
  Start();
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadAll(3s), "");  // closed without an answer
  EXPECT_NE(Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << Log();
  EXPECT_NE(Log().find(": boom"), std::string::npos);

  auto h2 = CurlRequest(Url("/boom"), true);
  EXPECT_NE(h2.code, CURLE_OK);  // stream reset
  EXPECT_EQ(h2.body, "");
  EXPECT_EQ(CurlRequest(Url("/echo"), true).status, 200);
  EXPECT_EQ(CurlRequest(Url("/echo"), false).status, 200);
}

TEST_F(ServerTest, BadInputIsRefused) {
  net::ServerOptions o;
  o.limits.maxHeaderBytes = 8192;
  Start(o);
  struct Case {
    std::string request, expect;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET /echo HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A chunk-size line and a trailer that never end are held to the header limit.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;" + std::string(10000, 'e'),
       "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 2000; ++i) t += "X-T: v\r\n";
             return t;
           }(),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    TlsClient c(server_->Port());
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    std::string resp = c.ReadAll(3s);
    EXPECT_EQ(resp.substr(0, tc.expect.size()), tc.expect) << tc.request.substr(0, 60);
  }

  // Plain HTTP to the TLS port, and bytes that are not TLS at all.
  int fd = testpeer::Connect(server_->Port());
  ASSERT_GE(fd, 0);
  std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  testpeer::SetRecvTimeout(fd, 3s);
  char buf[512] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  ::close(fd);

  fd = testpeer::Connect(server_->Port());
  std::string garbage(300, '\x16');
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), 300);
  testpeer::SetRecvTimeout(fd, 3s);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  for (int i = 0; i < 50 && Log().find("TLS handshake error") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(Log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << Log();

  TlsClient http10(server_->Port(), "http/1.0");  // no common protocol: served without ALPN
  ASSERT_TRUE(http10.ok());
  ASSERT_TRUE(http10.Send("GET /echo HTTP/1.0\r\n\r\n"));
  std::string old = http10.ReadAll(3s);
  EXPECT_EQ(old.substr(0, 17), "HTTP/1.0 200 OK\r\n") << old;
  EXPECT_NE(old.find("proto=HTTP/1.0"), std::string::npos);
  EXPECT_EQ(CurlRequest(Url("/echo"), false).status, 200);

  // Each refusal counted once, under its reason: the seven 400s above and the
  // plain HTTP request are malformed, the long field is a header too large.
  const net::ServerCounters& counted = server_->Counters();
  EXPECT_EQ(counted.Refusals(net::Refusal::kMalformed), 8u);
  EXPECT_EQ(counted.Refusals(net::Refusal::kHeaderTooLarge), 1u);
  EXPECT_EQ(counted.Refusals(net::Refusal::kTlsHandshake), 1u);
  EXPECT_EQ(counted.Refusals(net::Refusal::kBodyTooLarge), 0u);
  EXPECT_EQ(counted.Refusals(net::Refusal::kBusy), 0u);
}

TEST_F(ServerTest, LineFoldingFoundWhereverTheHeadIsSplit) {
  Start();
  const std::string folded = "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n";
  const std::string plain = "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nConnection: close\r\n\r\n";
  struct Case {
    const std::string* head;
    size_t split;  // from the end: the head's end split across the pieces, or the fold in the second
    std::string expect;
  } cases[] = {
      {&folded, 2, "HTTP/1.1 400"},  {&folded, 3, "HTTP/1.1 400"}, {&folded, 8, "HTTP/1.1 400"},
      {&folded, 12, "HTTP/1.1 400"}, {&plain, 1, "HTTP/1.1 200"},  {&plain, 3, "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    TlsClient client(server_->Port());
    ASSERT_TRUE(client.ok());
    const std::string& h = *c.head;
    ASSERT_TRUE(client.Send(h.substr(0, h.size() - c.split)));
    std::this_thread::sleep_for(30ms);  // read by the server as a piece of its own
    ASSERT_TRUE(client.Send(h.substr(h.size() - c.split)));
    std::string resp = client.ReadAll(3s);
    EXPECT_EQ(resp.substr(0, c.expect.size()), c.expect) << (c.head == &folded) << " split " << c.split;
  }
}

TEST_F(ServerTest, FailedHandshakesInALoopAreHeldToTheirLogRate) {
  Start();
  // 600 connections that send bytes that are not TLS: one log line each
  // without a bound. The bound is 50 a second past a burst of 200.
  constexpr int kConnections = 600;
  const auto start = std::chrono::steady_clock::now();
  const std::string garbage(300, '\x16');
  for (int i = 0; i < kConnections; ++i) {
    int fd = testpeer::Connect(server_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), 300);
    testpeer::SetRecvTimeout(fd, 3s);
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const size_t lines = LogLines("http: TLS handshake error from ").size();
  EXPECT_GE(lines, 200u) << "the burst is written";
  EXPECT_LE(lines, 200u + 50u * static_cast<size_t>(elapsed.count() + 1)) << elapsed.count() << " s";
}

TEST_F(ServerTest, ExpectContinueAndPipelining) {
  Start();
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  char buf[64];
  testpeer::SetRecvTimeout(c.fd(), 3s);
  std::string cont = c.ReadResponse();
  EXPECT_EQ(cont.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  (void)buf;
  ASSERT_TRUE(c.Send("12345"));
  EXPECT_NE(c.ReadResponse().find("body=12345"), std::string::npos);

  ASSERT_TRUE(c.Send(
      "GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = c.ReadAll(3s);
  size_t first = both.find("query=n=1"), second = both.find("query=n=2");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(ServerTest, GracefulShutdownWaitsForActiveRequests) {
  Start();
  TlsClient idle(server_->Port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.ReadResponse().find("200 OK"), std::string::npos);

  TlsClient active(server_->Port());
  ASSERT_TRUE(active.ok());
  ASSERT_TRUE(active.Send("GET /sleep?ms=600 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  std::string resp = active.ReadAll(3s);
  EXPECT_NE(resp.find("slept"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_LT(testpeer::Connect(server_->Port()), 0);  // no longer listening
}

TEST_F(ServerTest, ShutdownGivesUpAtItsLimit) {
  Start();
  auto pending = std::async(std::launch::async, [&] { return CurlRequest(Url("/sleep?ms=2000"), true); });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  server_->Close();
  pending.get();
  // The handler still runs on its own; the server object can go regardless.
}

TEST(ServerListen, ErrorsCarryTheReason) {
  auto certs = testpeer::MakeCert();
  net::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.certFile = certs.cert;
  o.keyFile = certs.key;
  o.handler = [](const net::Request&) { return net::Response{}; };
  auto first = net::Server::Listen(o);
  ASSERT_TRUE(first.has_value());
  o.address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto taken = net::Server::Listen(o);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "listen tcp " + o.address + ": bind: address already in use");

  o.address = "127.0.0.1:0";
  o.certFile = (certs.dir / "missing.pem").string();
  EXPECT_EQ(net::Server::Listen(o).error(), "open " + o.certFile + ": no such file or directory");
  o.certFile = (certs.dir / "notpem.pem").string();
  { std::ofstream(o.certFile) << "hello"; }
  EXPECT_EQ(net::Server::Listen(o).error(), "tls: failed to find any PEM data in certificate input");
  o.certFile = certs.cert;
  o.keyFile = certs.cert;  // a certificate where the key belongs
  EXPECT_FALSE(net::Server::Listen(o).has_value());
  std::filesystem::remove_all(certs.dir);
}

TEST(Router, CanonicalPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},         {"/", "/"},          {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"},     {"/a/b/", "/a/b/"}, {"a/b", "/a/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"//", "/"},        {"/api/config", "/api/config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::CleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(net::IsCleanPath(c.in), std::string_view(c.in) == c.out) << c.in;
  }
  for (const char* odd : {"/a/.", "/a/..", "/.", "/..", "/a//", "/./", "/a/.b", "/..a/", "/a/b/c/"})
    EXPECT_EQ(net::IsCleanPath(odd), net::CleanPath(odd) == odd) << odd;
  EXPECT_EQ(net::EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
  EXPECT_EQ(net::UnescapePath("/a%2Fb%41"), "/a/bA");
  EXPECT_FALSE(net::UnescapePath("/a%4").has_value());
}

// Both protocols split a target here: only the path is decoded, at the
// first '?', and a bad escape in the query is not the server's concern.
TEST(Router, SplitTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%20b?x=%20&y=1?z", true, "/a b", "x=%20&y=1?z"},
      {"/p", true, "/p", ""},
      {"/p?", true, "/p", ""},
      {"?q", true, "", "q"},
      {"/q?%zz", true, "/q", "%zz"},
      {"/%zz?x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = net::SplitTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->path, c.path) << c.target;
    EXPECT_EQ(got->rawQuery, c.query) << c.target;
  }
}

TEST(HandlerPool, GrowsWhenBusyAndShrinksWhenIdle) {
  net::HandlerPool pool(100ms, 1);
  std::atomic<int> running{0}, peak{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&, go] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      go.wait();
      --running;
    });
  }
  for (int i = 0; i < 200 && peak.load() < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peak.load(), 20);  // every task got its own worker while others blocked
  release.set_value();
  for (int i = 0; i < 200 && pool.Threads() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(pool.Busy(), 0u);
}

// Libraries (OpenSSL among them) free a thread's state in thread-exit hooks;
// the pool must not be gone, and the process exiting, while they run.
TEST(HandlerPool, DestructionWaitsForIdleWorkersToExit) {
  static std::atomic<int> cleaned{0};
  struct SlowThreadExit {
    ~SlowThreadExit() {
      std::this_thread::sleep_for(50ms);
      ++cleaned;
    }
  };
  cleaned = 0;
  int expected = 0;
  {
    net::HandlerPool pool(10s, 4);
    std::atomic<int> ran{0};
    std::mutex mu;
    std::set<std::thread::id> workers;
    for (int i = 0; i < 3; ++i)
      pool.Submit([&] {
        thread_local SlowThreadExit hook;
        (void)hook;
        std::lock_guard lk(mu);
        workers.insert(std::this_thread::get_id());
        ++ran;
      });
    for (int i = 0; i < 200 && (ran.load() < 3 || pool.Busy() > 0); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ran.load(), 3);
    EXPECT_EQ(cleaned.load(), 0);
    std::lock_guard lk(mu);
    expected = static_cast<int>(workers.size());
  }
  EXPECT_EQ(cleaned.load(), expected) << "a worker's thread exit was still running";
}

}  // namespace

namespace {

TEST_F(ServerTest, BodyOverTheCapIs413AndBodiesOverTheBudgetAre503) {
  net::ServerOptions o;
  o.limits.maxBodyBytes = 100000;
  o.limits.maxBodyBytesHeld = 150000;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  router_.Handle("/hold", [go](const net::Request& r) {
    go.wait();
    return Answer("held " + std::to_string(r.body.size()));
  });
  Start(o);
  const std::string tooLarge = "{\"msg\":\"request body too large\",\"status\":413}\n";
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto declared = CurlRequest(Url("/echo"), h2, "POST", std::string(100001, 'a'));
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, tooLarge);
    // Streamed without a declared length (chunked; DATA frames without content-length).
    auto streamed = CurlRequest(Url("/echo"), h2, "POST", std::string(100001, 'a'),
                                {"Transfer-Encoding: chunked", "Content-Length:"});
    EXPECT_EQ(streamed.status, 413);
    EXPECT_EQ(streamed.body, tooLarge);
    auto fits = CurlRequest(Url("/echo"), h2, "POST", std::string(100000, 'a'));
    EXPECT_EQ(fits.status, 200);
  }
  // One body of 90,000 bytes held by its handler: another one does not fit
  // the budget of 150,000 until the first handler returns.
  auto held =
      std::async(std::launch::async, [&] { return CurlRequest(Url("/hold"), false, "POST", std::string(90000, 'h')); });
  for (int i = 0; i < 300 && server_->BusyHandlers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->BusyHandlers(), 1u);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto busy = CurlRequest(Url("/echo"), h2, "POST", std::string(90000, 'b'));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"msg\":\"server busy: too many request bodies held\",\"status\":503}\n");
  }
  release.set_value();
  auto first = held.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "held 90000");
  // Declared and streamed, over both protocols; the budget's two 503s.
  EXPECT_EQ(server_->Counters().Refusals(net::Refusal::kBodyTooLarge), 4u);
  EXPECT_EQ(server_->Counters().Refusals(net::Refusal::kBusy), 2u);
  for (int i = 0; i < 300 && server_->BusyHandlers() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (bool h2 : {false, true}) EXPECT_EQ(CurlRequest(Url("/echo"), h2, "POST", std::string(90000, 'c')).status, 200);
}

// A refused HTTP/1.1 body whose client goes on writing. The rest is read and
// dropped without a count of bytes; only time ends it.
class LingerTest : public ServerTest {
 protected:
  void StartWithLinger(std::chrono::milliseconds linger) {
    net::ServerOptions o;
    o.limits.maxBodyBytes = 100000;
    o.limits.lingerTime = linger;
    Start(o);
    ::signal(SIGPIPE, SIG_IGN);  // the server may close while we write
  }
  // A chunked upload with Expect: 100-continue, as curl sends one.
  static void SendHead(TlsClient& c) {
    ASSERT_TRUE(c.ok());
    timeval tv{10, 0};  // a server that stops reading without closing fails the test, not hangs it
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  const std::string chunk_ = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
};

TEST_F(LingerTest, ClientThatWritesTheWholeBodyBeforeReadingGetsThe413) {
  // curl writes the rest of an upload before it reads the answer. Closing
  // while it writes makes a reset that destroys the 413 unread, and curl
  // then reports the 100 Continue as the status.
  StartWithLinger(20s);
  TlsClient c(server_->Port());
  SendHead(c);
  // 64 MiB past the cap: more than the socket buffers on both sides hold.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(c.Send(chunk_)) << "write " << i << ": the server closed early";
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  std::string a = c.ReadAll(5s);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a.substr(0, 200);
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_TRUE(a.ends_with("\r\n\r\n{\"msg\":\"request body too large\",\"status\":413}\n")) << a;
  // The client's end of input ends the linger, not its time limit.
  ::shutdown(c.fd(), SHUT_WR);
  for (int i = 0; i < 300 && server_->Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(LingerTest, ClientThatNeverStopsWritingIsClosedAtTheLingerTime) {
  StartWithLinger(300ms);
  TlsClient c(server_->Port());
  SendHead(c);
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + 15s;
  bool writing = true;
  while (writing && std::chrono::steady_clock::now() < end) writing = c.Send(chunk_);
  EXPECT_FALSE(writing) << "the connection was still taking input after 15 s";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace

namespace {

struct H2Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// Splits the bytes a server sent into frames (whole frames only).
std::vector<H2Frame> ParseFrames(std::string_view bytes) {
  std::vector<H2Frame> out;
  if (getenv("QV_DUMP_FRAMES")) {
    for (size_t j = 0; j + 9 <= bytes.size();) {
      size_t len = (size_t(uint8_t(bytes[j])) << 16) | (size_t(uint8_t(bytes[j + 1])) << 8) | uint8_t(bytes[j + 2]);
      fprintf(stderr, "frame type=%d flags=%d stream=%d len=%zu", int(uint8_t(bytes[j + 3])),
              int(uint8_t(bytes[j + 4])), int(uint8_t(bytes[j + 8])), len);
      if (uint8_t(bytes[j + 3]) == 7 || uint8_t(bytes[j + 3]) == 3)
        fprintf(stderr, " code=%d", int(uint8_t(bytes[j + 9 + len - 1 - (uint8_t(bytes[j + 3]) == 7 ? len - 8 : 0)])));
      fprintf(stderr, "\n");
      j += 9 + len;
    }
  }
  size_t i = 0;
  while (i + 9 <= bytes.size()) {
    auto u = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    size_t len = (size_t{u(0)} << 16) | (size_t{u(1)} << 8) | u(2);
    if (i + 9 + len > bytes.size()) break;
    H2Frame f;
    f.type = u(3);
    f.flags = u(4);
    f.stream = ((uint32_t{u(5)} << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8)) & 0x7fffffff;
    f.payload = std::string(bytes.substr(i + 9, len));
    out.push_back(std::move(f));
    i += 9 + len;
  }
  return out;
}

uint32_t Be32(std::string_view p, size_t at) {
  return (uint32_t{static_cast<uint8_t>(p[at])} << 24) | (uint32_t{static_cast<uint8_t>(p[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[at + 2])} << 8) | static_cast<uint8_t>(p[at + 3]);
}

const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, "");
// GET /echo with :authority x (HPACK: indexed :method GET and :scheme https,
// literal :path and :authority without indexing).
const std::string kGetEcho = std::string("\x82\x87\x04\x05/echo\x01\x01x", 12);

// Reads what the server sends until it closes or `quiet` passes without a byte.
std::string ReadFor(TlsClient& c, std::chrono::milliseconds quiet) { return c.ReadAll(quiet); }

TEST_F(ServerTest, Http2StreamIdentifierBelowThePreviousIsAConnectionError) {
  Start();
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kPreface + Frame(1, 0x5, 5, kGetEcho) + Frame(1, 0x5, 3, kGetEcho)));
  auto frames = ParseFrames(ReadFor(c, 2s));
  bool goaway = false;
  for (const auto& f : frames) {
    if (f.type == 7) {
      goaway = true;
      ASSERT_GE(f.payload.size(), 8u);
      EXPECT_EQ(Be32(f.payload, 4), 1u);  // PROTOCOL_ERROR
    }
    EXPECT_FALSE(f.type == 1 && f.stream == 3) << "stream 3 was answered";
  }
  EXPECT_TRUE(goaway);
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// A stream answered while the client never ends its side, refused for its
// declared length or timed out waiting for its body, is reset once another
// read limit has passed, and the connection, idle then, closes: neither holds
// a connection open for as long as the client likes.
TEST_F(ServerTest, Http2StreamTheClientNeverEndsIsResetAfterItsAnswer) {
  net::ServerOptions o;
  o.readTimeout = 300ms;
  o.idleTimeout = 300ms;
  o.limits.maxBodyBytes = 1000;
  Start(o);
  for (std::string length : {"99999", "10"}) {
    SCOPED_TRACE(length);
    TlsClient c(server_->Port(), "h2");
    ASSERT_TRUE(c.ok());
    // POST /echo with a content-length, 3 bytes of body and no END_STREAM.
    std::string block = "\x83\x87";
    block += std::string("\x04\x05/echo", 7) + std::string("\x01\x01x", 3) + std::string("\x0f\x0d", 2) +
             static_cast<char>(length.size()) + length;
    ASSERT_TRUE(c.Send(kPreface + Frame(1, 0x4, 1, block) + Frame(0, 0, 1, "abc")));
    const auto frames = ParseFrames(ReadFor(c, 1500ms));
    int answered = -1, reset = -1, goaway = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      const H2Frame& f = frames[i];
      if (f.type == 1 && f.stream == 1 && answered < 0) answered = static_cast<int>(i);
      if (f.type == 3 && f.stream == 1) {
        reset = static_cast<int>(i);
        EXPECT_EQ(Be32(f.payload, 0), 0u);  // NO_ERROR: the answer stands
      }
      if (f.type == 7) goaway = static_cast<int>(i);
    }
    EXPECT_GE(answered, 0);
    EXPECT_GT(reset, answered);
    EXPECT_GT(goaway, reset);
    EXPECT_TRUE(c.ClosedWithin(200ms)) << "the connection stayed open";
  }
}

TEST_F(ServerTest, Http2DecodedHeaderListOverTheLimitIsRefused) {
  std::atomic<int> ran{0};
  router_.Handle("/count", [&](const net::Request&) {
    ++ran;
    return Answer("ran");
  });
  Start();
  // One 4,000-byte field stored in the dynamic table, then referred to 1,000
  // times: a 5 KB block that decodes to 4 MB, past the 64 KiB advertised.
  std::string block = std::string("\x82\x87\x04\x06/count\x01\x01x", 13);
  block += std::string("\x40\x03x-a\x7f\xa1\x1e", 8) + std::string(4000, 'v');
  block += std::string(1000, '\xbe');
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kPreface + Frame(1, 0x5, 1, block)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.Send(Frame(1, 0x5, 3, kGetEcho)));  // the connection goes on
  auto frames = ParseFrames(ReadFor(c, 1500ms));
  bool reset1 = false, answered3 = false;
  for (const auto& f : frames) {
    EXPECT_FALSE(f.type == 1 && f.stream == 1) << "stream 1 was answered";
    if (f.type == 3 && f.stream == 1) reset1 = true;
    if (f.type == 1 && f.stream == 3) answered3 = true;
  }
  EXPECT_TRUE(reset1);
  EXPECT_TRUE(answered3);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(server_->Counters().Refusals(net::Refusal::kHeaderTooLarge), 1u);
  EXPECT_EQ(server_->Counters().Refusals(net::Refusal::kMalformed), 0u);
}

// A header block for `path` that refers 1,000 times to a 4,000-byte field
// stored in the dynamic table: a few KiB that decode to 4 MB, far past the
// 64 KiB advertised. The first block of a connection stores the field.
std::string HeaderBomb(std::string_view path, bool storeField) {
  std::string block =
      std::string("\x82\x87\x04", 3) + static_cast<char>(path.size()) + std::string(path) + std::string("\x01\x01x", 3);
  if (storeField) block += std::string("\x40\x03x-a\x7f\xa1\x1e", 8) + std::string(4000, 'v');
  block += std::string(1000, '\xbe');
  return block;
}

// What the server sent a connection that sent oversized header blocks and
// then a PING.
struct BombOutcome {
  std::vector<std::pair<uint32_t, uint32_t>> resets;  // stream, code
  std::optional<uint32_t> goawayCode, goawayLastStream;
  bool pingAnswered = false;
  bool closed = false;
};

BombOutcome SendHeaderBombs(uint16_t port, uint32_t blocks) {
  BombOutcome out;
  ::signal(SIGPIPE, SIG_IGN);  // the server may close while we write
  TlsClient c(port, "h2");
  if (!c.ok()) return out;
  std::string bytes = kPreface;
  for (uint32_t i = 0; i < blocks; ++i) bytes += Frame(1, 0x5, 1 + 2 * i, HeaderBomb("/count", i == 0));
  bytes += Frame(6, 0, 0, "stillup?");
  (void)c.Send(bytes);
  for (const auto& f : ParseFrames(ReadFor(c, 1s))) {
    if (f.type == 3 && f.payload.size() >= 4) out.resets.emplace_back(f.stream, Be32(f.payload, 0));
    if (f.type == 6 && (f.flags & 1) && f.payload == "stillup?") out.pingAnswered = true;
    if (f.type == 7 && f.payload.size() >= 8) {
      out.goawayLastStream = Be32(f.payload, 0);
      out.goawayCode = Be32(f.payload, 4);
    }
  }
  out.closed = c.ClosedWithin(500ms);
  return out;
}

constexpr uint32_t kEnhanceYourCalm = 0xb;

// Up to Limits::maxOversizedHeaderBlocks such blocks have their streams
// reset and the connection goes on; the next one ends the connection with
// GOAWAY(ENHANCE_YOUR_CALM) naming its stream as the last, and nothing the
// client sent after it is taken.
TEST_F(ServerTest, Http2ConnectionThatKeepsSendingOversizedHeaderBlocksIsEnded) {
  std::atomic<int> ran{0};
  router_.Handle("/count", [&](const net::Request&) {
    ++ran;
    return Answer("ran");
  });
  net::ServerOptions o;
  o.limits.maxOversizedHeaderBlocks = 3;
  Start(o);
  const uint32_t bound = o.limits.maxOversizedHeaderBlocks;
  BombOutcome within = SendHeaderBombs(server_->Port(), bound);
  EXPECT_FALSE(within.goawayCode.has_value());
  EXPECT_TRUE(within.pingAnswered) << "the connection did not go on";
  ASSERT_EQ(within.resets.size(), bound);
  for (uint32_t i = 0; i < bound; ++i) {
    EXPECT_EQ(within.resets[i].first, 1 + 2 * i);
    EXPECT_EQ(within.resets[i].second, kEnhanceYourCalm);
  }

  auto t0 = std::chrono::steady_clock::now();
  BombOutcome past = SendHeaderBombs(server_->Port(), 20);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(past.goawayCode.has_value()) << "no GOAWAY after 20 blocks";
  EXPECT_EQ(*past.goawayCode, kEnhanceYourCalm);
  EXPECT_EQ(past.goawayLastStream, 1 + 2 * bound) << "not ended by block " << bound + 1;
  EXPECT_FALSE(past.pingAnswered) << "input after the ending block was still taken";
  EXPECT_TRUE(past.closed);
  std::printf("[ figures  ] GOAWAY(ENHANCE_YOUR_CALM) at block %u of 20, %lld ms\n",
              (past.goawayLastStream.value_or(0) + 1) / 2, static_cast<long long>(took.count()));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(CurlRequest(Url("/echo"), true).status, 200);  // other clients are served
}

// The rest of a block past the limit is not taken field by field: a
// client's blocks cost the server little more than their bytes. Each block
// here is 16 KB of references to a 4,000-byte field (64 MB decoded); 100 of
// them took 3.6 s before, 30 ms since.
TEST_F(ServerTest, Http2RestOfAnOversizedHeaderBlockIsNotProcessed) {
  net::ServerOptions o;
  o.limits.maxOversizedHeaderBlocks = 1000;
  Start(o);
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kPreface + Frame(1, 0x5, 1, HeaderBomb("/echo", true))));
  const std::string block = std::string("\x82\x87\x04\x05/echo\x01\x01x", 12) + std::string(16000, '\xbe');
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t id = 3; id < 203; id += 2) ASSERT_TRUE(c.Send(Frame(1, 0x5, id, block)));
  ASSERT_TRUE(c.Send(Frame(6, 0, 0, "stillup?")));
  std::string got;
  testpeer::SetRecvTimeout(c.fd(), 10s);
  char buf[16384];
  while (got.find("stillup?") == std::string::npos) {
    int n = SSL_read(c.ssl(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_NE(got.find("stillup?"), std::string::npos) << "no PING answer";
  std::printf("[ figures  ] 100 blocks of 16,000 references taken in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 1500ms);
}

// Reads frames until one satisfies `done`, the server closes, or `limit` passes.
struct FramesRead {
  std::vector<H2Frame> frames;
  bool done = false;
  bool closed = false;
};

FramesRead ReadFramesUntil(TlsClient& c, const std::function<bool(const H2Frame&)>& done,
                           std::chrono::milliseconds limit) {
  FramesRead r;
  std::string bytes;
  auto end = std::chrono::steady_clock::now() + limit;
  testpeer::SetRecvTimeout(c.fd(), 100ms);
  char buf[16384];
  while (!r.done && std::chrono::steady_clock::now() < end) {
    int n = SSL_read(c.ssl(), buf, sizeof buf);
    if (n <= 0) {
      int err = SSL_get_error(c.ssl(), n);
      int e = errno;
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK))) continue;
      r.closed = true;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
    size_t used = 0;
    for (auto& f : ParseFrames(bytes)) {
      used += 9 + f.payload.size();
      r.done = r.done || done(f);
      r.frames.push_back(std::move(f));
    }
    bytes.erase(0, used);
  }
  return r;
}

// Frames that carry nothing count against Limits::maxEmptyFrames, less the
// frames that carry something: a flood of them ends the connection with
// GOAWAY(ENHANCE_YOUR_CALM), while uploads in many small frames, even with
// an empty frame beside each, are answered.
TEST_F(ServerTest, Http2FramesThatCarryNothingEndTheConnectionPastTheirBudget) {
  net::ServerOptions o;
  o.limits.maxEmptyFrames = 100;
  Start(o);
  ::signal(SIGPIPE, SIG_IGN);  // the server may close while we write
  // POST /echo without a content-length, its body still to come.
  const std::string post = Frame(1, 0x4, 1, std::string("\x83\x87\x04\x05/echo\x01\x01x", 12));
  const std::string empty = Frame(0, 0, 1, "");
  const std::string oneByte = Frame(0, 0, 1, "b");
  const std::string end = Frame(0, 0x1, 1, "");  // an empty DATA ending the stream counts for nothing
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Header blocks with no field, each on a new stream; and the same with a
  // priority (5 bytes that are no part of the block).
  std::string emptyHeaders, emptyWithPriority;
  for (uint32_t id = 1; id < 600; id += 2) {
    emptyHeaders += Frame(1, 0x4, id, "");
    emptyWithPriority += Frame(1, 0x24, id, std::string("\0\0\0\0\x0f", 5));
  }
  struct Case {
    const char* name;
    std::string frames;
    std::optional<std::string> body;  // what the answer echoes; none: the connection is ended
  } cases[] = {
      {"empty DATA flood", post + repeat(empty, 10000), std::nullopt},
      {"empty DATA up to the budget", post + repeat(empty, 100) + Frame(0, 0x1, 1, "abc"), "abc"},
      {"2,000 DATA frames of one byte", post + repeat(oneByte, 2000) + end, std::string(2000, 'b')},
      {"one empty DATA beside each byte", post + repeat(empty + oneByte, 2000) + end, std::string(2000, 'b')},
      {"two empty DATA beside each byte", post + repeat(empty + empty + oneByte, 2000) + end, std::nullopt},
      {"padding only", post + repeat(Frame(0, 0x8, 1, std::string("\x04\0\0\0\0", 5)), 10000), std::nullopt},
      {"empty header blocks", emptyHeaders, std::nullopt},
      {"empty header blocks with a priority", emptyWithPriority, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TlsClient c(server_->Port(), "h2");
    ASSERT_TRUE(c.ok());
    (void)c.Send(kPreface + k.frames);  // may fail once the server has closed
    auto r = ReadFramesUntil(
        c, [](const H2Frame& f) { return f.type == 7 || (f.type == 0 && f.stream == 1 && (f.flags & 1)); }, 3s);
    std::optional<uint32_t> goaway;
    std::string answer;
    for (const auto& f : r.frames) {
      if (f.type == 7 && f.payload.size() >= 8) goaway = Be32(f.payload, 4);
      if (f.type == 0 && f.stream == 1) answer += f.payload;
    }
    if (!k.body) {
      EXPECT_EQ(goaway, kEnhanceYourCalm);
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(r.closed || c.ClosedWithin(1s));
    } else {
      EXPECT_FALSE(goaway.has_value());
      EXPECT_NE(answer.find("len=-1\nbody=" + *k.body + "\n"), std::string::npos) << answer.substr(0, 200);
    }
  }
}

}  // namespace

namespace {

TEST(HandlerPool, ThreadsAndQueueAreBounded) {
  net::HandlerPool pool(10s, 0, 2, 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> ran{0};
  auto task = [&, go] {
    go.wait();
    ++ran;
  };
  std::move_only_function<void()> t1 = task, t2 = task, t3 = task, t4 = task;
  EXPECT_TRUE(pool.TrySubmit(std::move(t1)));
  EXPECT_TRUE(pool.TrySubmit(std::move(t2)));
  for (int i = 0; i < 200 && pool.Busy() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pool.TrySubmit(std::move(t3)));   // waits in the queue
  EXPECT_FALSE(pool.TrySubmit(std::move(t4)));  // refused, and left as it was
  EXPECT_TRUE(static_cast<bool>(t4));
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
  for (int i = 0; i < 200 && ran.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_LE(pool.Threads(), 2u);
}

// The I/O threads hand over what they read in one pass as one batch: each
// task still gets a worker while others block, up to the bound, and what
// does not fit is left to its caller (who answers 503).
TEST(HandlerPool, BatchTakesWhatFitsAndLeavesTheRest) {
  net::HandlerPool pool(10s, 0, 2, 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> ran{0};
  std::vector<std::move_only_function<void()>> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.emplace_back([&, go] {
      go.wait();
      ++ran;
    });
  EXPECT_EQ(pool.TrySubmitBatch(tasks), 3u);  // two workers and one place in the queue
  EXPECT_FALSE(static_cast<bool>(tasks[2]));
  EXPECT_TRUE(static_cast<bool>(tasks[3]));
  EXPECT_TRUE(static_cast<bool>(tasks[4]));
  for (int i = 0; i < 200 && pool.Busy() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Busy(), 2u);
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
  for (int i = 0; i < 200 && ran.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 3);
}

// Tasks queued for awake workers must not stay behind them when they block,
// also after a pause long enough for the pool's watch to go to sleep.
TEST(HandlerPool, BlockedWorkersDoNotHoldUpABatch) {
  net::HandlerPool pool(10s, 0);
  pool.Submit([] {});
  std::this_thread::sleep_for(200ms);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> running{0};
  std::vector<std::move_only_function<void()>> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.emplace_back([&, go] {
      ++running;
      go.wait();
    });
  EXPECT_EQ(pool.TrySubmitBatch(tasks), 40u);
  for (int i = 0; i < 200 && running.load() < 40; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), 40);
  release.set_value();
  for (int i = 0; i < 200 && pool.Busy() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Busy(), 0u);
}

// A task that may wait gets its own worker when it is handed over, and a
// worker inside one does not count as there for the tasks behind it: neither
// waits for the overseer to notice.
TEST(HandlerPool, TasksThatWaitGetAWorkerAtOnceAndHoldUpNothing) {
  net::HandlerPool pool(10s, 0);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> running{0};
  std::vector<std::move_only_function<void()>> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.emplace_back([&, go] {
      ++running;
      go.wait();
    });
  const net::HandlerRun waits[] = {net::HandlerRun::kWaits, net::HandlerRun::kWaits, net::HandlerRun::kWaits};
  EXPECT_EQ(pool.TrySubmitBatch(tasks, waits), 3u);
  EXPECT_EQ(pool.Threads(), 3u);  // short tasks would have shared one worker
  for (int i = 0; i < 200 && running.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running.load(), 3);
  // Long enough for the overseer to fall asleep: only the hand-over itself
  // can start the next worker now.
  std::this_thread::sleep_for(150ms);
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_EQ(pool.Threads(), 4u);
  for (int i = 0; i < 200 && !ran.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran.load());
  release.set_value();
  for (int i = 0; i < 200 && pool.Busy() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Busy(), 0u);
}

// The one head both protocols send: the handler's fields in order, without
// those the server frames itself, then Date unless the handler set one, then
// Content-Length when the status allows a body.
TEST(ResponseHead, FieldsBothProtocolsSend) {
  using P = net::Protocol;
  struct Case {
    const char* name;
    P protocol;
    int status;
    std::vector<std::pair<std::string, std::string>> set;
    std::string body;
    std::vector<std::string> want;  // "name: value"; "Date: *" for the server's date
  } cases[] = {
      {"framing fields dropped",
       P::kHttp1,
       200,
       {{"X-A", "1"},
        {"Content-Length", "99"},
        {"transfer-encoding", "chunked"},
        {"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Upgrade", "h2c"}},
       "abc",
       {"X-A: 1", "Keep-Alive: timeout=5", "Upgrade: h2c", "Content-Type: text/plain; charset=utf-8", "Date: *",
        "Content-Length: 3"}},
      {"HTTP/2 also drops connection-specific fields",
       P::kHttp2,
       200,
       {{"X-A", "1"}, {"Content-Length", "99"}, {"Connection", "close"}, {"keep-alive", "5"}, {"UPGRADE", "h2c"}},
       "abc",
       {"X-A: 1", "Content-Type: text/plain; charset=utf-8", "Date: *", "Content-Length: 3"}},
      {"the handler's Date is kept",
       P::kHttp2,
       200,
       {{"date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "",
       {"date: Mon, 02 Jan 2006 15:04:05 GMT", "Content-Length: 0"}},
      {"204 has no length", P::kHttp1, 204, {}, "", {"Date: *"}},
      {"304 has no length", P::kHttp2, 304, {{"ETag", "x"}}, "", {"ETag: x", "Date: *"}},
      {"1xx has no length", P::kHttp1, 101, {}, "", {"Date: *"}},
      {"an error status has one", P::kHttp1, 418, {}, "", {"Date: *", "Content-Length: 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response resp = Answer(c.body);
    for (const auto& [k, v] : c.set) resp.header.Add(k, v);
    resp.status = c.status;
    resp.Finish();
    const net::ResponseHead head(resp, c.protocol);
    EXPECT_EQ(head.Status(), c.status);
    std::vector<std::string> got;
    for (const auto& [name, value] : head.Fields()) {
      bool serverDate = name == "Date" && value.ends_with(" GMT") && value.size() == 29;
      got.push_back(std::string(name) + ": " + (serverDate ? std::string("*") : std::string(value)));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(head.BodyAllowed(), c.status != 204 && c.status != 304 && c.status >= 200);
  }
}

TEST(Router, RoutesChooseWhereTheyRunAndTheRoutersOwnAnswersRunInline) {
  net::Router router;
  router.Handle("/pool", [](const net::Request&) { return net::Response{}; });
  router.Handle(
      "/waits", [](const net::Request&) { return net::Response{}; }, net::HandlerRun::kWaits);
  struct Case {
    const char* path;
    net::HandlerRun run;
  } cases[] = {
      {"/pool", net::HandlerRun::kPool},     {"/waits", net::HandlerRun::kWaits},
      {"/nope", net::HandlerRun::kInline},   {"/waits/", net::HandlerRun::kInline},
      {"//waits", net::HandlerRun::kInline}, {"/a/../waits", net::HandlerRun::kInline},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.path = c.path;
    EXPECT_EQ(router.Classify(r), c.run) << c.path;
  }
}

// The answers made on the I/O thread need no handler thread: they still go
// out while every handler thread is taken and the queue is full.
TEST_F(ServerTest, InlineAnswersGoOutWhileEveryHandlerThreadIsBusy) {
  net::ServerOptions o;
  o.limits.maxHandlerThreads = 1;
  o.limits.maxQueuedRequests = 0;
  o.classify = [this](const net::Request& r) { return router_.Classify(r); };
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  router_.Handle(
      "/hold",
      [go](const net::Request&) {
        go.wait();
        return Answer("held");
      },
      net::HandlerRun::kWaits);
  Start(o);
  auto held = std::async(std::launch::async, [&] { return CurlRequest(Url("/hold"), false); });
  for (int i = 0; i < 500 && server_->BusyHandlers() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->BusyHandlers(), 1u);
  EXPECT_EQ(CurlRequest(Url("/echo"), false).status, 503);  // the pool is full
  for (bool h2 : {false, true}) {
    auto nope = CurlRequest(Url("/nope"), h2);
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(nope.body, "404 page not found\n");
    auto moved = CurlRequest(Url("//echo?x=1"), h2);
    EXPECT_EQ(moved.status, 301);
  }
  release.set_value();
  auto r = held.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "held");
}

TEST_F(ServerTest, HandlerThreadsAreBoundedAndRequestsPastTheQueueAre503) {
  net::ServerOptions o;
  o.limits.maxHandlerThreads = 2;
  o.limits.maxQueuedRequests = 1;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  router_.Handle("/hold", [go](const net::Request&) {
    go.wait();
    return Answer("held");
  });
  Start(o);
  std::vector<std::future<testpeer::CurlResult>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] { return CurlRequest(Url("/hold"), i % 2 == 1); }));
    std::this_thread::sleep_for(50ms);
  }
  // The two refusals come at once; the others wait for the release (polled,
  // so that slow sanitizer builds have the time they need).
  auto ready = [&] {
    int n = 0;
    for (auto& f : results) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  for (int i = 0; i < 1000 && ready() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->BusyHandlers(), 2u);
  int refused = 0;
  for (auto& f : results) {
    if (f.wait_for(0s) != std::future_status::ready) continue;
    auto r = f.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"msg\":\"server busy: too many requests in progress\",\"status\":503}\n");
    ++refused;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(server_->Counters().Refusals(net::Refusal::kBusy), 2u);
  release.set_value();
  int served = 0;
  for (auto& f : results)
    if (f.valid() && f.get().status == 200) ++served;
  EXPECT_EQ(served, 3);
}

TEST_F(ServerTest, Http2ResetStreamsKeepTheirPlaceWhileTheirHandlerRuns) {
  net::ServerOptions o;
  o.limits.maxConcurrentStreams = 4;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> started{0}, sawAbandoned{0};
  router_.Handle("/hold", [&, go](const net::Request& r) {
    ++started;
    go.wait();
    if (r.Abandoned()) ++sawAbandoned;
    return Answer("held");
  });
  Start(o);
  TlsClient c(server_->Port(), "h2");
  ASSERT_TRUE(c.ok());
  const std::string getHold("\x82\x87\x04\x05/hold\x01\x01x", 12);
  std::string out = kPreface;
  for (uint32_t id = 1; id < 40; id += 2)  // 20 streams, each reset at once (CANCEL)
    out += Frame(1, 0x5, id, getHold) + Frame(3, 0, id, std::string("\0\0\0\x08", 4));
  ASSERT_TRUE(c.Send(out));
  for (int i = 0; i < 1000 && started.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_LE(server_->BusyHandlers(), 4u);
  release.set_value();
  for (int i = 0; i < 300 && server_->BusyHandlers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sawAbandoned.load(), 4);  // every handler could tell nobody waits for its answer
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(Frame(1, 0x5, 41, kGetEcho)));  // the places are free again
  bool answered = false;
  for (const auto& f : ParseFrames(c.ReadAll(1500ms)))
    if (f.type == 1 && f.stream == 41) answered = true;
  EXPECT_TRUE(answered);
}

}  // namespace

namespace {

// A client that floods control frames and never reads what they make the
// server send: how much it gets to send within `limit`, and how it ended.
struct FloodResult {
  size_t sent = 0;
  bool closed = false;   // the server closed the connection
  bool stalled = false;  // the server stopped reading
};

FloodResult Flood(uint16_t port, const std::string& unit, std::chrono::milliseconds limit) {
  FloodResult r;
  ::signal(SIGPIPE, SIG_IGN);  // the server may close while we write
  TlsClient c(port, "h2");
  if (!c.ok()) return r;
  int small = 16 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SSL_set_mode(c.ssl(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  timeval tv{0, 100 * 1000};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string chunk = kPreface;
  while (chunk.size() < 16000) chunk += unit;
  std::string_view left = chunk;
  auto end = std::chrono::steady_clock::now() + limit;
  auto blockedSince = std::chrono::steady_clock::time_point{};
  while (std::chrono::steady_clock::now() < end) {
    int n = SSL_write(c.ssl(), left.data(), static_cast<int>(left.size()));
    if (n > 0) {
      r.sent += static_cast<size_t>(n);
      left.remove_prefix(static_cast<size_t>(n));
      if (left.empty()) left = std::string_view(chunk).substr(kPreface.size());
      blockedSince = {};
      continue;
    }
    int err = SSL_get_error(c.ssl(), n);
    int e = errno;
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE || (err == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK))) {
      auto now = std::chrono::steady_clock::now();
      if (blockedSince == std::chrono::steady_clock::time_point{}) blockedSince = now;
      if (now - blockedSince >= 1s) {
        r.stalled = true;
        break;
      }
      continue;
    }
    r.closed = true;
    break;
  }
  return r;
}

TEST_F(ServerTest, Http2ControlFrameFloodFromAClientThatNeverReadsIsBounded) {
  Start();
  const std::string ping = Frame(6, 0, 0, std::string(8, 'p'));
  const std::string settings = Frame(4, 0, 0, std::string("\0\x03\0\0\0\x64", 6));
  for (const std::string* unit : {&ping, &settings}) {
    SCOPED_TRACE(unit == &ping ? "PING" : "SETTINGS");
    FloodResult r = Flood(server_->Port(), *unit, 4s);
    // The server either stopped reading or closed the connection; either way
    // it took a few MiB at most (socket buffers, its queue, nghttp2's ACKs),
    // where it used to take all and queue the answers without a bound.
    EXPECT_TRUE(r.closed || r.stalled);
    EXPECT_LT(r.sent, 24u << 20) << "sent " << r.sent;
    EXPECT_EQ(CurlRequest(Url("/echo"), true).status, 200);
  }
}

}  // namespace

namespace {

// Answers are held for writing from when their connection takes them until
// written; summed over all connections they stay under
// Limits::maxAnswerBytesHeld. Two clients that never read (one of each
// protocol) hold 16 MiB of the 20 allowed: another answer of 8 MiB is dropped (HTTP/1.1: its connection
// closed; HTTP/2: its stream reset), small ones still go out, and once the
// slow clients are gone big answers are served again.
TEST_F(ServerTest, AnswersHeldForSlowReadersAreBoundedOverAllConnections) {
  net::ServerOptions o;
  o.limits.maxAnswerBytesHeld = 20 << 20;
  o.limits.failureLogInterval = 1s;
  router_.Handle("/big",
                 [](const net::Request& r) { return Answer(std::string(std::stoul(r.rawQuery.substr(2)), 'z')); });
  Start(o);
  ::signal(SIGPIPE, SIG_IGN);
  const size_t big = 8 << 20;
  const std::string get = "GET /big?n=" + std::to_string(big) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto waitHeld = [&](auto done) {
    for (int i = 0; i < 300 && !done(server_->AnswerBytesHeld()); ++i) std::this_thread::sleep_for(10ms);
    return server_->AnswerBytesHeld();
  };
  // One client of each protocol that never reads. (HTTP/2's answer stays
  // with the session, behind the client's flow-control window.)
  const std::string path = "/big?n=" + std::to_string(big);
  const std::string h2get = kPreface + Frame(1, 0x5, 1,
                                             std::string("\x82\x87\x04", 3) + static_cast<char>(path.size()) + path +
                                                 std::string("\x01\x01x", 3));
  std::vector<std::unique_ptr<TlsClient>> slow;
  for (bool http2 : {false, true}) {
    auto c = std::make_unique<TlsClient>(server_->Port(), http2 ? "h2" : "http/1.1");
    ASSERT_TRUE(c->ok());
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->Send(http2 ? h2get : get));
    slow.push_back(std::move(c));
  }
  const uint64_t held = waitHeld([&](uint64_t h) { return h > 2 * big; });
  ASSERT_GT(held, 2 * big) << "the slow clients' answers are not held";
  EXPECT_LE(held, o.limits.maxAnswerBytesHeld);

  TlsClient third(server_->Port());
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.Send(get));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(third.ReadAll(3s).substr(0, 64), "") << "an answer past the bound was sent";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the connection was not closed";
  auto h2 = CurlRequest(Url(path), true);
  EXPECT_NE(h2.code, CURLE_OK);
  EXPECT_NE(h2.body.size(), big);
  EXPECT_LE(server_->AnswerBytesHeld(), o.limits.maxAnswerBytesHeld);
  for (bool http2 : {false, true}) EXPECT_EQ(CurlRequest(Url("/echo"), http2).status, 200);
  const std::string dropLine =
      "http: answers held for writing are at their limit of 20971520 bytes; 1 answer dropped since the last such line";
  EXPECT_EQ(LogLines(dropLine).size(), 1u) << Log();  // the second drop waits for the interval
  std::printf("[ figures  ] held for 2 clients that do not read: %llu bytes of the %llu allowed\n",
              static_cast<unsigned long long>(held), static_cast<unsigned long long>(o.limits.maxAnswerBytesHeld));

  slow.clear();  // their connections end, and their answers are let go
  EXPECT_EQ(waitHeld([](uint64_t h) { return h == 0; }), 0u);

  // Answers read whole are let go once written, while their connections stay.
  std::this_thread::sleep_for(1s);  // the drop not yet told is told with the next answer
  TlsClient keepAlive(server_->Port());
  ASSERT_TRUE(keepAlive.ok());
  ASSERT_TRUE(keepAlive.Send(get));
  const std::string whole = keepAlive.ReadResponse(5s);
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 64);
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, big);
  EXPECT_EQ(waitHeld([](uint64_t h) { return h == 0; }), 0u) << "a written HTTP/1.1 answer is still counted";
  EXPECT_EQ(LogLines(dropLine).size(), 2u) << Log();
  TlsClient reader(server_->Port(), "h2");
  ASSERT_TRUE(reader.ok());
  const std::string wideWindows = Frame(4, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6)) +
                                  Frame(8, 0, 0, std::string("\x7f\xfe\xff\xff", 4));  // 2^31 - 1 - 65,535 more
  ASSERT_TRUE(reader.Send(h2get.substr(0, kPreface.size()) + wideWindows + h2get.substr(kPreface.size())));
  size_t got = 0;
  auto r = ReadFramesUntil(
      reader,
      [&](const H2Frame& f) {
        if (f.type == 0 && f.stream == 1) got += f.payload.size();
        return f.type == 0 && f.stream == 1 && (f.flags & 1);
      },
      5s);
  ASSERT_TRUE(r.done) << "the answer did not end";
  EXPECT_EQ(got, big);
  EXPECT_EQ(waitHeld([](uint64_t h) { return h == 0; }), 0u) << "a written HTTP/2 answer is still counted";
  EXPECT_EQ(server_->Connections(), 2u);
  for (bool http2 : {false, true}) {
    auto r = CurlRequest(Url(path), http2);
    EXPECT_EQ(r.status, 200) << (http2 ? "HTTP/2" : "HTTP/1.1");
    EXPECT_EQ(r.body.size(), big);
  }
  EXPECT_EQ(waitHeld([](uint64_t h) { return h == 0; }), 0u) << "written answers are still counted";
}

TEST_F(ServerTest, WriteLimitRunsFromTheEndOfTheRequestHeader) {
  net::ServerOptions o;
  o.writeTimeout = 700ms;
  o.readTimeout = 3s;
  Start(o);
  TlsClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /sleep?ms=400 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"));
  std::this_thread::sleep_for(500ms);  // the body comes late ...
  ASSERT_TRUE(c.Send("abc"));
  // ... and the handler takes 400 ms: 900 ms after the header, past the limit.
  EXPECT_EQ(c.ReadAll(3s), "");
}

TEST(AcceptRetry, OnlyTransientErrorsAreRetriedAtOnce) {
  using boost::system::error_code;
  using boost::system::system_category;
  EXPECT_EQ(net::AcceptRetryDelay(error_code(ECONNABORTED, system_category())).count(), 0);
  EXPECT_EQ(net::AcceptRetryDelay(error_code(EINTR, system_category())).count(), 0);
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, EINVAL})
    EXPECT_GT(net::AcceptRetryDelay(error_code(e, system_category())).count(), 0) << e;
  for (int e : {EMFILE, ENFILE}) EXPECT_TRUE(net::OutOfDescriptors(error_code(e, system_category()))) << e;
  for (int e : {ECONNABORTED, ENOBUFS, ENOMEM})
    EXPECT_FALSE(net::OutOfDescriptors(error_code(e, system_category()))) << e;
}

TEST(RepeatedFailures, LinesComeAtMostOncePerIntervalWithTheCountSinceTheLast) {
  net::RepeatedFailures log(60s);
  const auto t0 = net::RepeatedFailures::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool failed;    // a failure; else a success (say an accept that worked)
    uint64_t line;  // the count of the line due then; 0: none
  } steps[] = {
      {0ms, false, 0},       // nothing failed yet
      {10ms, true, 1},       // the first failure is told at once
      {60ms, true, 0},       // then they wait for the interval ...
      {110ms, true, 0},      //
      {60009ms, false, 0},   // ... also past accepts that work
      {60010ms, true, 3},    // a minute after the last line: the two waiting and this one
      {60060ms, true, 0},    //
      {130000ms, false, 1},  // the shortage is over: the last one is told with the next accept
      {130050ms, false, 0},  // nothing left to tell
      {200000ms, true, 1},   // a new shortage, a minute after the last line: at once
  };
  for (const Step& s : steps) {
    const auto now = t0 + s.at;
    EXPECT_EQ(s.failed ? log.Failed(now) : log.Due(now), s.line) << s.at.count() << " ms";
  }
}

// Holds every descriptor the process may open, below a lowered soft
// RLIMIT_NOFILE, until destroyed.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int i = 0; ok_ && i <= highest; ++i) {  // the free numbers below the limit
      int fd = ::dup(STDERR_FILENO);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    ok_ = ok_ && ::dup(STDERR_FILENO) < 0 && errno == EMFILE;
  }
  ~DescriptorShortage() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

// Out of descriptors, the listener logs its failed accepts at most once per
// Limits::failureLogInterval, each line with the count since the last
// one, and takes the waiting connection once descriptors are free again.
TEST_F(ServerTest, AcceptsFailedForLackOfDescriptorsAreLoggedAtMostOncePerInterval) {
  net::ServerOptions o;
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built with it, checks a virtual call of a
  // kind it has not seen with a pipe of its own: out of descriptors, it takes
  // every such call for a fault.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  o.limits.failureLogInterval = 300ms;
  Start(o);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // taken before the shortage
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto t0 = std::chrono::steady_clock::now();
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    // Queued by the kernel; every accept of it fails until the shortage ends.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(1s);
  }
  for (int i = 0; i < 200 && server_->Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Connections(), 1u) << "the waiting connection was not taken";
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ::close(fd);

  const std::string prefix = "http: accept error: too many open files; ";
  auto lines = LogLines(prefix);
  ASSERT_GE(lines.size(), 2u) << Log();
  uint64_t total = 0, most = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i].second;
    size_t used = 0;
    uint64_t n = std::stoull(l.substr(prefix.size()), &used);
    EXPECT_EQ(l.substr(prefix.size() + used),
              n == 1 ? " time since the last such line" : " times since the last such line");
    if (i == 0) {
      EXPECT_EQ(n, 1u) << "the first failure is told at once";
    } else {
      EXPECT_GE(lines[i].first - lines[i - 1].first, 290ms) << "lines " << i - 1 << " and " << i;
    }
    total += n;
    most = std::max(most, n);
  }
  EXPECT_LE(lines.size(), 2 + static_cast<size_t>(elapsed / 300ms));
  EXPECT_GT(most, 1u) << "no line counted more than one failure";
  std::printf("[ figures  ] %zu lines for %llu failed accepts in %lld ms (most in one line: %llu)\n", lines.size(),
              static_cast<unsigned long long>(total),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              static_cast<unsigned long long>(most));
  EXPECT_EQ(CurlRequest(Url("/echo"), false).status, 200);
}

}  // namespace

namespace {

// One upload of an Http2Uploads client, and what the server made of it.
struct Upload {
  int32_t id = 0;
  uint64_t left = 0;                  // body bytes still to send
  int status = 0;                     // the answer's :status, once its HEADERS came
  std::optional<uint32_t> resetCode;  // the server's RST_STREAM
  bool Answered() const { return status != 0 || resetCode.has_value(); }
};

// An HTTP/2 client (nghttp2 over a non-blocking TLS connection) that opens
// many POSTs on one connection and sends every body in full, as fast as the
// server's flow-control windows let it, whether or not an answer came: a
// client that writes its uploads before it looks at answers.
class Http2Uploads {
 public:
  explicit Http2Uploads(uint16_t port) : tls_(port, "h2") {
    ::signal(SIGPIPE, SIG_IGN);  // the server may close while we write
    if (!tls_.ok()) return;
    ::fcntl(tls_.fd(), F_SETFL, ::fcntl(tls_.fd(), F_GETFL) | O_NONBLOCK);
    SSL_set_mode(tls_.ssl(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, +[](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
                 size_t valuelen, uint8_t, void*) {
          auto* u = static_cast<Upload*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
          if (u && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            u->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, +[](nghttp2_session* s, const nghttp2_frame* f, void*) {
          auto* u = static_cast<Upload*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
          if (u && f->hd.type == NGHTTP2_RST_STREAM) u->resetCode = f->rst_stream.error_code;
          return 0;
        });
    nghttp2_session_client_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Uploads() {
    if (h2_) nghttp2_session_del(h2_);
  }
  Http2Uploads(const Http2Uploads&) = delete;
  Http2Uploads& operator=(const Http2Uploads&) = delete;
  bool ok() const { return h2_ != nullptr; }

  // Queues a POST to `path` with a body of `bytes`, its length declared or not.
  void Post(const std::string& path, uint64_t bytes, bool declareLength) {
    auto u = std::make_unique<Upload>();
    u->left = bytes;
    const std::string length = std::to_string(bytes);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> nva = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "x"),
                                   nv(":path", path)};
    if (declareLength) nva.push_back(nv("content-length", length));
    nghttp2_data_provider body{};
    body.read_callback = +[](nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void*) -> ssize_t {
      auto* up = static_cast<Upload*>(nghttp2_session_get_stream_user_data(s, id));
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, up->left));
      std::memset(buf, 'u', n);
      up->left -= n;
      if (up->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    u->id = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), &body, u.get());
    uploads_.push_back(std::move(u));
  }

  const std::vector<std::unique_ptr<Upload>>& Uploads() const { return uploads_; }
  bool AllAnswered() const {
    return std::all_of(uploads_.begin(), uploads_.end(), [](const auto& u) { return u->Answered(); });
  }
  uint64_t BodyBytesLeft() const {
    uint64_t left = 0;
    for (const auto& u : uploads_) left += u->left;
    return left;
  }
  // True when the connection ended (the server closed it, or sent what
  // nghttp2 took for a connection error).
  bool Ended() const { return ended_; }

  // Moves bytes both ways until `done()`, the end of the connection, or `until`.
  void RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
    std::array<char, 1 << 16> in{};
    while (!done() && !ended_ && std::chrono::steady_clock::now() < until) {
      bool moved = false;
      // After SSL_write asked for a retry, it gets the same bytes again.
      while (!write_blocked_ && out_.size() < (1u << 16)) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(h2_, &data);
        if (n <= 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out_.empty()) {
        const int n = SSL_write(tls_.ssl(), out_.data(), static_cast<int>(out_.size()));
        write_blocked_ = n <= 0;
        if (n > 0) {
          out_.erase(0, static_cast<size_t>(n));
          moved = true;
        } else if (!retry(n)) {
          ended_ = true;
          break;
        }
      }
      const int n = SSL_read(tls_.ssl(), in.data(), static_cast<int>(in.size()));
      if (n > 0) {
        if (nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(in.data()), static_cast<size_t>(n)) < 0)
          ended_ = true;
        moved = true;
      } else if (!retry(n)) {
        ended_ = true;
      }
      if (!moved) {
        pollfd p{tls_.fd(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, 10);
      }
    }
  }

 private:
  // True when an SSL call that moved nothing may be made again later.
  bool retry(int rc) {
    const int err = SSL_get_error(tls_.ssl(), rc);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  TlsClient tls_;
  nghttp2_session* h2_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::string out_;  // taken from nghttp2, not yet written
  bool write_blocked_ = false;
  bool ended_ = false;
};

// 50 uploads at once on one connection, each four times the body cap, half
// of them declaring their length (refused before a byte is read) and half
// streaming it (refused when it crosses the cap, or earlier when the bodies
// held by all of them fill the budget). The client sends every body in full
// regardless, so refused streams keep bringing DATA the server must drop
// while it still gives back their flow-control windows (small ones here,
// used up many times over). Every stream gets its answer from the body
// checks alone (the time limits are far longer than the test waits), and an
// upload that fits still gets through beside the refused ones.
TEST_F(ServerTest, Http2ManyUploadsOverTheCapAreEachAnswered) {
  net::ServerOptions o;
  o.limits.maxBodyBytes = 256 << 10;
  o.limits.maxBodyBytesHeld = 1 << 20;  // four bodies at the cap
  o.limits.h2StreamWindow = 64 << 10;
  o.limits.h2ConnectionWindow = 256 << 10;
  o.readTimeout = 30s;
  o.writeTimeout = 30s;
  std::atomic<int> handled{0};
  router_.Handle("/upload", [&](const net::Request& r) {
    ++handled;
    return Answer("taken " + std::to_string(r.body.size()));
  });
  Start(o);
  Http2Uploads client(server_->Port());
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 50; ++i) client.Post("/upload", 1 << 20, i % 2 == 0);
  const auto t0 = std::chrono::steady_clock::now();
  client.RunUntil([&] { return client.AllAnswered(); }, t0 + 5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(client.Ended());
  std::map<std::string, int> outcomes;
  for (const auto& u : client.Uploads()) {
    const std::string outcome = u->status      ? "status " + std::to_string(u->status)
                                : u->resetCode ? "reset " + std::to_string(*u->resetCode)
                                               : "nothing";
    ++outcomes[outcome];
    EXPECT_TRUE(u->status == 413 || u->status == 503) << "stream " << u->id << ": " << outcome;
  }
  EXPECT_EQ(handled.load(), 0);
  std::string summary;
  for (const auto& [what, n] : outcomes) summary += " " + what + " x" + std::to_string(n) + ";";
  std::printf("[ figures  ] 50 uploads answered in %lld ms:%s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              summary.c_str());

  // The refused bodies go on for 8 MiB more (32 connection windows), then an
  // upload that fits comes through among them.
  const uint64_t left = client.BodyBytesLeft();
  client.RunUntil([&] { return client.BodyBytesLeft() + (8 << 20) <= left; }, std::chrono::steady_clock::now() + 5s);
  EXPECT_LE(client.BodyBytesLeft() + (8 << 20), left) << "the refused streams' windows were not given back";
  client.Post("/upload", 1000, true);
  client.RunUntil([&] { return client.AllAnswered(); }, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(client.Uploads().back()->status, 200);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_FALSE(client.Ended());
}

}  // namespace

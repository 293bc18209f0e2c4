// The built quorvane-proxy with -metrics-listen on loopback: requests over
// HTTPS from curl and raw TLS clients, then what /metrics says about them,
// checked by promtool (Debian's prometheus package) and by value; and a
// scrape answered while the daemons' listener is flooded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics_scrape.h"
#include "net/router.h"
#include "net/server.h"
#include "net/tls_peer.h"
#include "short_tick_proxy.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Answer;
using e2e::HttpGet;
using e2e::Value;

// Standard output and exit status of a shell command.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The backend stand-in: answers /api/config, which the proxy relays.
class Backend {
 public:
  explicit Backend(const testpeer::CertFiles& certs) {
    router_.Handle("/api/config", [](const net::Request&) {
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
    o.errorLog = [](std::string_view) {};
    server_ = std::move(*net::Server::Listen(o));
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Backend() {
    server_->Close();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testpeer::MakeCert();
    port_ = e2e::FreePort();
    metricsPort_ = e2e::FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(certs_.dir); }

  std::unique_ptr<testsupport::ChildProcess> StartProxy(const std::string& backend) {
    std::vector<std::string> args = {"-listen",         "127.0.0.1:" + std::to_string(port_),
                                     "-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort_),
                                     "-cert",           certs_.cert.string(),
                                     "-private-key",    certs_.key.string(),
                                     "-hostname",       "e2e",
                                     "-server",         backend,
                                     "-insecure"};
    return std::make_unique<testsupport::ChildProcess>(
        QV_BINARY_DIR "/quorvane-proxy", args,
        testsupport::ChildOptions{.outputFile = (certs_.dir / "proxy.log").string()});
  }
  bool WaitServing() {
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (testpeer::TlsClient(port_).ok() && HttpGet(metricsPort_, "/healthz").status == 200) return true;
    return false;
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // promtool's verdict on the text ("" when it has nothing to say), or
  // nullopt when promtool is missing.
  static std::optional<std::string> Promtool(const std::string& text, const std::filesystem::path& dir) {
    if (Shell("command -v promtool").second != 0) return std::nullopt;
    const auto file = dir / "scrape.prom";
    std::ofstream(file) << text;
    auto [out, status] = Shell("promtool check metrics < " + file.string() + " 2>&1");
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  // promtool is part of the test: missing is a skip on a workstation, and a
  // failure in CI, which installs it (scripts/deps.sh).
  static bool PromtoolRequired() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
  }

  testpeer::CertFiles certs_;
  uint16_t port_ = 0, metricsPort_ = 0;
};

TEST_F(MetricsE2E, ScrapedMetricsPassPromtoolAndCountWhatWasSent) {
  Backend backend(certs_);
  auto proxy = StartProxy(backend.Url());
  ASSERT_TRUE(WaitServing()) << proxy->Log();
  EXPECT_TRUE(proxy->WaitFor("Serving metrics on 127.0.0.1:" + std::to_string(metricsPort_), 5s)) << proxy->Log();

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Shell("curl -sk --http1.1 -o /dev/null -w '%{http_code}' " + Url("/nope")).first, "404");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Shell("curl -sk --http2 -o /dev/null -w '%{http_code}' -X POST -d 'hello' " + Url("/api/config")).first,
              "200");
  // Refused before any route: a field past the header limit, and plain HTTP on the TLS port.
  EXPECT_EQ(Shell("curl -sk --http1.1 -o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(70000, 'a') + "' " +
                  Url("/api/config"))
                .first,
            "431");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/").first,
            "400");
  // An HTTP/2 connection held open while the scrape is made.
  testpeer::TlsClient h2(port_, "h2");
  ASSERT_TRUE(h2.ok());

  EXPECT_EQ(HttpGet(metricsPort_, "/healthz").body, "ok\n");
  Answer ready = HttpGet(metricsPort_, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(HttpGet(metricsPort_, "/api/config").status, 404);

  Answer scrape;
  // The HTTP/2 connection counts once the proxy has finished its handshake.
  for (int i = 0; i < 100; ++i) {
    scrape = HttpGet(metricsPort_, "/metrics");
    if (Value(scrape.body, "quorvane_proxy_connections_open{protocol=\"h2\"}") == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(scrape.status, 200);
  const std::string& text = scrape.body;
  EXPECT_EQ(Value(text, "quorvane_proxy_requests_total{route=\"other\",status=\"404\"}"), 2) << text;
  EXPECT_EQ(Value(text, "quorvane_proxy_requests_total{route=\"/api/config\",status=\"200\"}"), 3);
  EXPECT_EQ(Value(text, "quorvane_proxy_received_bytes_total{route=\"/api/config\"}"), 15);
  EXPECT_EQ(Value(text, "quorvane_proxy_refusals_total{reason=\"header_too_large\"}"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_refusals_total{reason=\"malformed\"}"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_refusals_total{reason=\"body_too_large\"}"), 0);
  EXPECT_EQ(Value(text, "quorvane_proxy_connections_open{protocol=\"h2\"}"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_tasks{queue=\"measurements\"}"), 0);
  EXPECT_EQ(Value(text, "quorvane_proxy_application_environments"), 0);
  EXPECT_EQ(Value(text, "quorvane_proxy_config_cache_servers"), 0);
  EXPECT_GT(Value(text, "quorvane_proxy_threads"), 2);
  EXPECT_NE(text.find("\nquorvane_proxy_build_info{version=\"0.5.12\",tag=\"cp\"} 1\n"), std::string::npos);

  auto verdict = Promtool(text, certs_.dir);
  if (!verdict && !PromtoolRequired()) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  ASSERT_TRUE(verdict) << "promtool is missing in CI";
  EXPECT_EQ(*verdict, "") << text;

  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(20s), 0) << proxy->Log();
}

TEST_F(MetricsE2E, AScrapeIsAnsweredWhileTheDaemonsListenerIsFlooded) {
  auto proxy = StartProxy("https://127.0.0.1:9");
  ASSERT_TRUE(WaitServing()) << proxy->Log();
  // Clients that open a TLS connection, ask for a path the proxy answers
  // itself, and start over: TLS handshakes keep the I/O threads busy.
  // Bounded in time and in count.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, sent{0};
  std::vector<std::thread> flood;
  const auto floodEnd = Clock::now() + 4s;
  for (int t = 0; t < 16; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop && Clock::now() < floodEnd; ++i) {
        testpeer::TlsClient c(port_);
        if (!c.ok()) continue;
        ++sent;
        if (!c.Send("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) continue;
        if (c.ReadAll(2s).starts_with("HTTP/1.1 404")) ++answered;
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the flood under way
  std::vector<double> waits;
  std::string last;
  for (int i = 0; i < 10 && Clock::now() < floodEnd; ++i) {
    const auto t0 = Clock::now();
    Answer a = HttpGet(metricsPort_, "/metrics", 3s);
    waits.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_EQ(a.status, 200) << "scrape " << i;
    if (a.status == 200) last = a.body;
    EXPECT_EQ(HttpGet(metricsPort_, "/healthz", 3s).status, 200);
    std::this_thread::sleep_for(200ms);
  }
  const int answeredDuring = answered.load();
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_FALSE(waits.empty());
  const double worst = *std::max_element(waits.begin(), waits.end());
  std::printf("flood: %d requests sent, %d answered (%d during the scrapes); %zu scrapes, slowest %.1f ms\n",
              sent.load(), answered.load(), answeredDuring, waits.size(), worst * 1000);
  EXPECT_GT(answeredDuring, 0) << "the flood did not reach the proxy";
  EXPECT_LT(worst, 1.0) << "a scrape waited behind the flood";

  // Every answered flood request is counted, and none that was not sent.
  Answer after = HttpGet(metricsPort_, "/metrics");
  const double counted = Value(after.body, "quorvane_proxy_requests_total{route=\"other\",status=\"404\"}");
  EXPECT_GE(counted, answered.load()) << after.body;
  EXPECT_LE(counted, sent.load());
  auto verdict = Promtool(after.body, certs_.dir);
  EXPECT_TRUE(verdict || !PromtoolRequired()) << "promtool is missing in CI";
  if (verdict) {
    EXPECT_EQ(*verdict, "") << after.body;
  }
  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(20s), 0) << proxy->Log();
}

TEST_F(MetricsE2E, AMetricsAddressThatCannotBeListenedOnEndsStartUp) {
  // The port is held by a listener of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  metricsPort_ = ntohs(a.sin_port);
  auto proxy = StartProxy("https://127.0.0.1:9");
  EXPECT_EQ(proxy->Wait(20s), 1) << proxy->Log();
  const std::string log = proxy->Log();
  EXPECT_NE(log.find("metrics listener error: listen tcp 127.0.0.1:" + std::to_string(metricsPort_) +
                     ": bind: address already in use"),
            std::string::npos)
      << log;
  // The daemons' listener never started.
  EXPECT_EQ(log.find("Starting HTTP server"), std::string::npos) << log;
  ::close(fd);
}

}  // namespace

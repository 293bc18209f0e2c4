#include "apm/sender/sender.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "apm/sender/harness.h"
#include "base/log_rate.h"

namespace apm::sender {
namespace {

using namespace std::chrono_literals;
using testing::BackendSim;
using testing::ConnectProxy;
using testing::LogFile;
using testing::RecordedHeader;
using testing::RecordedHeaderNames;

constexpr auto kInline = HttpRetryMechanism::RetryMechanismInline;
// Any other value: a plain client without retries of any kind.
constexpr auto kNoRetries = static_cast<HttpRetryMechanism>(0);

struct Counters {
  uint32_t timeouts, connection, server, client, fails;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{timeouts " << c.timeouts << ", connection " << c.connection << ", server " << c.server << ", client "
            << c.client << ", fails " << c.fails << "}";
}

Counters Read(const HttpSender& s) {
  Counters c{s.BackendErrors.Timeouts.load(), s.BackendErrors.ConnectionErrors.load(),
             s.BackendErrors.ServerErrors.load(), s.BackendErrors.ClientErrors.load(), s.backendFails()};
  // Both records follow the same rules.
  EXPECT_EQ(s.RecentBackendErrors.Timeouts.load(), c.timeouts);
  EXPECT_EQ(s.RecentBackendErrors.ConnectionErrors.load(), c.connection);
  EXPECT_EQ(s.RecentBackendErrors.ServerErrors.load(), c.server);
  EXPECT_EQ(s.RecentBackendErrors.ClientErrors.load(), c.client);
  return c;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStdFd_ = util::StdLog().Fd();
    util::StdLog().SetFd(stdLog.fd());
  }
  void TearDown() override { util::StdLog().SetFd(savedStdFd_); }

  std::unique_ptr<HttpSender> Make(std::string base, HttpRetryMechanism mechanism = kInline, SenderOptions options = {},
                                   bool debug = false) {
    if (!options.retryWait)
      options.retryWait = [this](std::chrono::milliseconds d) {
        waits.push_back(d);
        return std::chrono::milliseconds(0);
      };
    auto s = NewHttpSender(std::move(base), "Quorvane Proxy (go) 0.5.12", "", sim.certFile(), false, debug, false,
                           senderLog_, mechanism, std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  BackendSim sim;
  LogFile stdLog;
  LogFile senderLogFile;
  std::vector<std::chrono::milliseconds> waits;

 private:
  int savedStdFd_ = 2;

 protected:
  util::Logger senderLog_{senderLogFile.fd(), "sender: "};
};

TEST_F(SenderTest, SendPostsPayloadWithOwnAndCallerHeaders) {
  auto s = Make(sim.url());
  auto r = s->Send(
      R"({"crash":1})", "/api/crash",
      {{"content-type", "application/json"}, {"x-empty", ""}, {"x-blank", "  "}, {"quorvane-request-delay", "77"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, R"({"ok":true})");

  auto reqs = sim.requests();
  ASSERT_EQ(reqs.get_array().size(), 1u);
  simdjson::dom::element req = reqs.at(0);
  EXPECT_EQ(std::string_view(req["method"]), "POST");
  EXPECT_EQ(std::string_view(req["target"]), "/api/crash");
  EXPECT_EQ(std::string_view(req["body"]), R"({"crash":1})");
  EXPECT_EQ(RecordedHeader(req, "User-Agent"), "Quorvane Proxy (go) 0.5.12");
  EXPECT_EQ(RecordedHeader(req, "Content-Type"), "application/json");
  EXPECT_EQ(RecordedHeader(req, "Content-Length"), "11");
  EXPECT_EQ(RecordedHeader(req, "X-Empty"), "");
  EXPECT_EQ(RecordedHeader(req, "X-Blank"), "");
  // The caller's value of the delay header is replaced; a direct send is 0 s late.
  EXPECT_EQ(RecordedHeader(req, "Quorvane-Request-Delay"), "0");
  EXPECT_EQ(RecordedHeader(req, "Expect"), "<absent>");
  EXPECT_EQ(RecordedHeader(req, "Accept"), "<absent>");
  // Names go out in canonical capitalisation.
  auto names = RecordedHeaderNames(req);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Empty"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));
}

TEST_F(SenderTest, UserAgentOfCallerReplacesOwnAndEmptyMeansNone) {
  auto s = Make(sim.url());
  ASSERT_TRUE(s->Send("a", "/api/crash", {{"User-Agent", "daemon/1.0"}}));
  ASSERT_TRUE(s->Send("b", "/api/crash", {{"user-agent", ""}}));
  ASSERT_TRUE(s->Send("c", "/api/crash", {}));
  auto reqs = sim.requests();
  EXPECT_EQ(RecordedHeader(reqs.at(0), "User-Agent"), "daemon/1.0");
  EXPECT_EQ(RecordedHeader(reqs.at(1), "User-Agent"), "<absent>");
  EXPECT_EQ(RecordedHeader(reqs.at(2), "Content-Type"), "<absent>");
}

TEST_F(SenderTest, NoUserAgentAtAllWhenSenderHasNone) {
  auto made = NewHttpSender(sim.url(), "", "", sim.certFile(), false, false, false, senderLog_, kNoRetries);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->Send("x", "/api/crash", {}));
  EXPECT_EQ(RecordedHeader(sim.requests().at(0), "User-Agent"), "<absent>");
}

TEST_F(SenderTest, RequestDelayIsWholeSecondsSinceCreation) {
  std::atomic<int64_t> nowMs{1'000'000};
  SenderOptions o;
  o.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
  auto s = Make(sim.url(), kInline, o);
  RequestData r = s->NewRequestData("x", "/api/crash", {}, nullptr);
  nowMs += 90'900;
  ASSERT_TRUE(s->doSend(r));
  EXPECT_EQ(RecordedHeader(sim.requests().at(0), "Quorvane-Request-Delay"), "90");
}

TEST_F(SenderTest, UrlIsBasePlusPathAsText) {
  auto s = Make(sim.url() + "/");
  ASSERT_TRUE(s->Send("x", "/api/crash", {}));
  EXPECT_EQ(std::string_view(sim.requests().at(0)["target"]), "//api/crash");
}

TEST_F(SenderTest, UnparsableUrlIsReturnedUncountedAndUnlogged) {
  auto s = Make(sim.url());
  auto r = s->Send("x", "/api/cr ash", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().IsRequestError());
  EXPECT_FALSE(r.error().IsHttpError());
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));
  EXPECT_EQ(stdLog.contents(), "");
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
}

// Every answer status is classified once, without in-request retries.
TEST_F(SenderTest, AnswersAreClassifiedCountedAndLogged) {
  struct Case {
    int status;
    const char* contentType;  // nullptr: none
    bool ok;
    Error::Kind kind;
    Counters after;      // cumulative
    std::string logged;  // the HTTP-Error line ("" when none)
  };
  const Case cases[] = {
      {200, "text/plain", true, Error::Kind::kPlain, {0, 0, 0, 0, 0}, ""},
      {500, "text/plain", false, Error::Kind::kRequest, {0, 0, 1, 0, 1}, "HTTP-Error [500] calling '/api/x': body-500"},
      {503, nullptr, false, Error::Kind::kRequest, {0, 0, 2, 0, 2}, "HTTP-Error [503] calling '/api/x': body-503"},
      {400, "text/plain", false, Error::Kind::kHttp, {0, 0, 2, 1, 3}, "HTTP-Error [400] calling '/api/x': body-400"},
      {499,
       "application/json; charset=utf-8",
       false,
       Error::Kind::kHttp,
       {0, 0, 2, 2, 4},
       "HTTP-Error [499] calling '/api/x': body-499"},
      {399, "text/plain", true, Error::Kind::kPlain, {0, 0, 2, 2, 0}, ""},
      {413, "text/plain", false, Error::Kind::kHttp, {0, 0, 2, 3, 1}, "HTTP-Error [413] calling '/api/x': body-413"},
      {204, nullptr, true, Error::Kind::kPlain, {0, 0, 2, 3, 0}, ""},
  };
  auto s = Make(sim.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string b = c.status == 204 ? "" : "body-" + std::to_string(c.status);
    std::string behaviour = R"({"status":)" + std::to_string(c.status) + R"(,"body":")" + b + R"(")";
    if (c.contentType) behaviour += std::string(R"(,"content_type":")") + c.contentType + "\"";
    sim.script("[" + behaviour + "}]");
    size_t linesBefore = stdLog.messages().size();
    auto r = s->Send("x", "/api/x", {});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, b);
    } else {
      EXPECT_EQ(r.error().kind(), c.kind);
      if (c.kind == Error::Kind::kHttp) {
        EXPECT_EQ(r.error().StatusCode(), c.status);
        EXPECT_EQ(r.error().Path(), "/api/x");
        EXPECT_EQ(r.error().Text(), "HTTP Error Status Code " + std::to_string(c.status) + " at path /api/x");
      }
    }
    EXPECT_EQ(Read(*s), c.after);
    auto lines = stdLog.messages();
    std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
    if (c.logged.empty()) {
      EXPECT_TRUE(added.empty());
    } else {
      EXPECT_EQ(added, std::vector<std::string>{c.logged});
    }
  }
  // No answer was retried: one request per case.
  EXPECT_EQ(sim.requests().get_array().size(), std::size(cases));
  EXPECT_TRUE(waits.empty());
}

TEST_F(SenderTest, JsonClientErrorBodyIsItsOwnEntryBeforeTheErrorLine) {
  auto s = Make(sim.url());
  sim.script(R"([{"status":404,"body":"{\"error\":\"no such key\"}","content_type":"application/json"}])");
  auto r = s->Send("x", "/api/profile/create", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().StatusCode(), 404);
  EXPECT_EQ(stdLog.messages(), (std::vector<std::string>{R"({"error":"no such key"})",
                                                         "HTTP-Error [404] calling '/api/profile/create': "}));
}

TEST_F(SenderTest, DebugModeShowsEveryClientErrorBodyAsItsOwnEntry) {
  auto s = Make(sim.url(), kInline, {}, /*debug=*/true);
  sim.script(R"([{"status":422,"body":"plain words","content_type":"text/plain"}])");
  ASSERT_FALSE(s->Send("x", "/api/x", {}).has_value());
  EXPECT_EQ(stdLog.messages(), (std::vector<std::string>{"plain words", "HTTP-Error [422] calling '/api/x': "}));
}

TEST_F(SenderTest, BackendFailsCountsConsecutiveFailuresUntilASuccess) {
  auto s = Make(sim.url());
  sim.script(R"([{"status":500},{"status":404},{"status":502},{"status":200},{"status":500}])");
  std::vector<uint32_t> fails;
  for (int i = 0; i < 5; ++i) {
    (void)s->Send("x", "/api/x", {});
    fails.push_back(s->backendFails());
  }
  EXPECT_EQ(fails, (std::vector<uint32_t>{1, 2, 3, 0, 1}));
}

TEST_F(SenderTest, DryRunSendsAndCountsNothing) {
  for (bool debug : {false, true}) {
    LogFile log;
    util::Logger logger(log.fd(), "sender: ");
    auto made = NewHttpSender(sim.url(), "ua", "", "", /*dryRun=*/true, debug, false, logger, kInline);
    ASSERT_TRUE(made.has_value());
    auto& s = **made;
    auto r = s.Send("the payload", "/api/crash", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Running in dry mode");
    auto none = s.Send(std::string_view(), "/api/crash", {});
    EXPECT_EQ(none.error().Text(), "Running in dry mode");
    EXPECT_EQ(Read(s), (Counters{0, 0, 0, 0, 0}));
    if (debug) {
      EXPECT_EQ(log.messages(), (std::vector<std::string>{"the payload", "<nil>"}));
      EXPECT_TRUE(log.contents().starts_with("sender: "));
    } else {
      EXPECT_EQ(log.contents(), "");
    }
  }
  EXPECT_EQ(sim.handshakes(), 0);
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
}

TEST(RedactUrl, MasksThePasswordInEveryForm) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://user:secret@host:8443/api", "https://user:xxxxx@host:8443/api"},
      {"user:secret@proxy.lan:3128", "user:xxxxx@proxy.lan:3128"},  // no scheme: curl takes it as http
      {"http://u:pa/ss@proxy:3128", "http://u:xxxxx@proxy:3128"},   // "/" left unencoded
      {"http://u:p?w#d@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://agent@proxy:3128", "http://agent@proxy:3128"},  // a user name alone is shown
      {"https://host:8443/api", "https://host:8443/api"},
      {"proxy.lan:3128", "proxy.lan:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.logged) << c.url;
}

TEST_F(SenderTest, InlineRetriesRetryOnlyFailuresWithoutAnswer) {
  const int port = testing::RefusedPort();
  const std::string base = "https://user:secret@127.0.0.1:" + std::to_string(port);
  auto s = Make(base);
  auto r = s->Send("x", "/api/crash", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsRequestError());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_EQ(s->retriesLastSend(), 3u);
  EXPECT_EQ(Read(*s), (Counters{0, 1, 0, 0, 1}));

  const std::string masked = "https://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/api/crash";
  EXPECT_EQ(senderLogFile.messages(), (std::vector<std::string>{
                                          "[retry 1] requesting " + masked + " method POST",
                                          "[retry 2] requesting " + masked + " method POST",
                                          "[retry 3] requesting " + masked + " method POST",
                                      }));
  auto lines = stdLog.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("HTTP-Error: POST " + masked + " giving up after 4 attempt(s): ")) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_EQ(r.error().Text(), lines[0].substr(std::string("HTTP-Error: ").size()));
}

TEST_F(SenderTest, InlineRetriesResendTheWholeBodyAfterResetAndGarbage) {
  auto s = Make(sim.url());
  sim.script(R"([{"action":"reset"},{"action":"garbage"},{"action":"close"},{"status":201,"body":"made"}])");
  std::string payload(200'000, 'p');
  auto r = s->Send(payload, "/api/profile/create", {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "made");
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.get_array().size(), 4u);
  for (auto req : reqs.get_array()) EXPECT_EQ(int64_t(req["body_len"]), 200'000);
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));
  EXPECT_EQ(s->retriesLastSend(), 3u);
}

TEST_F(SenderTest, SilentBackendTimesOutAndCountsAsTimeout) {
  SenderOptions o;
  o.limits.lowSpeed = 1s;
  o.limits.total = 5s;
  auto s = Make(sim.url(), kNoRetries, o);
  sim.setDefault(R"({"action":"hang"})");
  auto start = std::chrono::steady_clock::now();
  auto r = s->Send("x", "/api/crash", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsRequestError());
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Read(*s), (Counters{1, 0, 0, 0, 1}));

  // With the in-request retries a time-out is retried, and the give-up is a connection error.
  auto retrying = Make(sim.url(), kInline, o);
  auto r2 = retrying->Send("x", "/api/crash", {});
  ASSERT_FALSE(r2.has_value());
  EXPECT_FALSE(r2.error().Timeout());
  EXPECT_EQ(Read(*retrying), (Counters{0, 1, 0, 0, 1}));
}

TEST_F(SenderTest, OversizedAnswerBodyIsAReadErrorNotAnAnswer) {
  SenderOptions o;
  o.limits.maxAnswerBytes = 1000;
  auto s = Make(sim.url(), kInline, o);
  sim.script(R"([{"status":200,"body_size":5000},{"status":200,"body_size":1000}])");
  auto r = s->Send("x", "/api/x", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().IsRequestError());
  EXPECT_NE(r.error().Text().find("1000 bytes"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));
  auto ok = s->Send("x", "/api/x", {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1000u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(SenderTest, ConnectionsAreReusedAcrossSendsAndThreads) {
  auto s = Make(sim.url());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->Send("x", "/api/crash", {}));
  EXPECT_EQ(sim.handshakes(), 1);

  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ok += s->Send("x", "/api/crash", {}).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // At most one connection per concurrent sender beyond the first.
  EXPECT_LE(sim.handshakes(), 1 + kThreads);
  EXPECT_EQ(sim.requests().get_array().size(), 10u + kThreads * kEach);
}

TEST_F(SenderTest, ClientGoesThroughTheSameTransportWithoutSendTreatment) {
  auto s = Make(sim.url());
  HttpRequest req;
  req.method = "GET";
  req.url = sim.url() + "/api/config";
  auto r = s->Client().Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  simdjson::dom::element rec = sim.requests().at(0);
  EXPECT_EQ(std::string_view(rec["method"]), "GET");
  EXPECT_EQ(RecordedHeader(rec, "User-Agent"), "<absent>");
  EXPECT_EQ(RecordedHeader(rec, "Quorvane-Request-Delay"), "<absent>");
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));

  // Its requests are retried like Send's.
  req.url = "https://127.0.0.1:" + std::to_string(testing::RefusedPort()) + "/api/config";
  EXPECT_FALSE(s->Client().Do(req).has_value());
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(Read(*s), (Counters{0, 0, 0, 0, 0}));
}

// Certificates: verified against the trusted roots unless insecure.
class TlsTest : public SenderTest {};

TEST_F(TlsTest, UntrustedOrMisnamedCertificatesFailUnlessInsecure) {
  BackendSim wrong({"--cert-mode", "wrongname"});
  struct Case {
    std::string certFile;
    bool insecure;
    bool ok;
  };
  const Case cases[] = {
      {"", false, false},                // self-signed: not among the system's roots
      {wrong.certFile(), false, false},  // trusted, but names another host
      {"", true, true},
      {wrong.certFile(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certFile + (c.insecure ? " insecure" : ""));
    auto made = NewHttpSender(wrong.url(), "ua", "", c.certFile, false, false, c.insecure, senderLog_, kNoRetries);
    ASSERT_TRUE(made.has_value());
    auto r = (*made)->Send("x", "/api/crash", {});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(r.error().IsRequestError());
      EXPECT_EQ((*made)->BackendErrors.ConnectionErrors.load(), 1u);
    }
  }
}

TEST_F(TlsTest, CertificateWithoutNamesGetsTheTroubleshootingHint) {
  BackendSim nonames({"--cert-mode", "nonames"});
  auto made = NewHttpSender(nonames.url(), "ua", "", nonames.certFile(), false, false, false, senderLog_, kNoRetries);
  ASSERT_TRUE(made.has_value());
  auto r = (*made)->Send("x", "/api/crash", {});
  ASSERT_FALSE(r.has_value());
  auto lines = stdLog.messages();
  ASSERT_EQ(lines.size(), 2u) << stdLog.contents();
  EXPECT_NE(lines[0].find("x509: certificate is not valid for any names"), std::string::npos);
  EXPECT_EQ(lines[1], "See " + std::string(kTlsTroubleshootingUrl));
}

TEST_F(TlsTest, UnreadableCertificateFileFailsConstruction) {
  auto made = NewHttpSender(sim.url(), "ua", "", "/nonexistent/ca.pem", false, false, false, senderLog_, kInline);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("/nonexistent/ca.pem"), std::string::npos);
}

class ProxyTest : public SenderTest {};

TEST_F(ProxyTest, HttpsGoesThroughAnAuthorisedTunnel) {
  ConnectProxy proxy({"--user", "agent", "--password", "p@ss:word"});
  const std::string proxyUrl = "http://agent:p%40ss%3Aword@127.0.0.1:" + std::to_string(proxy.port());
  auto made = NewHttpSender(sim.url(), "ua", proxyUrl, sim.certFile(), false, false, false, senderLog_, kNoRetries);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_TRUE((*made)->Send("x", "/api/crash", {}));
  ASSERT_TRUE((*made)->Send("y", "/api/crash", {}));

  auto log = proxy.log();
  ASSERT_EQ(log.get_array().size(), 1u);  // one tunnel, reused
  EXPECT_EQ(std::string_view(log.at(0)["method"]), "CONNECT");
  EXPECT_EQ(std::string_view(log.at(0)["target"]), "127.0.0.1:" + std::to_string(sim.port()));
  // base64("agent:p@ss:word")
  EXPECT_EQ(std::string_view(log.at(0)["proxy_authorization"]), "Basic YWdlbnQ6cEBzczp3b3Jk");
  EXPECT_EQ(sim.requests().get_array().size(), 2u);
  EXPECT_EQ(senderLogFile.messages(),
            std::vector<std::string>{"Using HTTP Proxy: http://agent:xxxxx@127.0.0.1:" + std::to_string(proxy.port())});
}

TEST_F(ProxyTest, PlainHttpIsHandedToTheProxyWithAuthorisation) {
  BackendSim plain({"--plain"});
  ConnectProxy proxy({"--user", "agent", "--password", ""});
  const std::string proxyUrl = "http://agent@127.0.0.1:" + std::to_string(proxy.port());
  auto made = NewHttpSender(plain.url(), "ua", proxyUrl, "", false, false, false, senderLog_, kNoRetries);
  ASSERT_TRUE(made.has_value());
  auto r = (*made)->Send("x", "/api/crash", {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto log = proxy.log();
  ASSERT_EQ(log.get_array().size(), 1u);
  EXPECT_EQ(std::string_view(log.at(0)["method"]), "POST");
  EXPECT_EQ(std::string_view(log.at(0)["target"]), plain.url() + "/api/crash");
  EXPECT_EQ(std::string_view(log.at(0)["proxy_authorization"]), "Basic YWdlbnQ6");  // "agent:"
}

TEST_F(ProxyTest, RefusedTunnelOrWrongCredentialsAreConnectionErrors) {
  ConnectProxy refusing({"--refuse"});
  ConnectProxy strict({"--user", "agent", "--password", "right"});
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(refusing.port()),
      "http://agent:wrong@127.0.0.1:" + std::to_string(strict.port()),
      "http://127.0.0.1:" + std::to_string(strict.port()),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto made = NewHttpSender(sim.url(), "ua", url, sim.certFile(), false, false, false, senderLog_, kNoRetries);
    ASSERT_TRUE(made.has_value());
    auto r = (*made)->Send("x", "/api/crash", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().IsRequestError());
    EXPECT_EQ(Read(**made), (Counters{0, 1, 0, 0, 1}));
  }
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
}

TEST_F(ProxyTest, UnparsableProxyUrlFailsConstruction) {
  auto made = NewHttpSender(sim.url(), "ua", "http://bad host:%zz", "", false, false, false, senderLog_, kInline);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "Invalid proxy url given: http://bad host:%zz");
}

TEST_F(ProxyTest, ProcessProxyVariablesAreIgnored) {
  const int dead = testing::RefusedPort();
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(dead);
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, deadProxy.c_str(), 1);
  auto s = Make(sim.url());
  auto r = s->Send("x", "/api/crash", {});
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

TEST_F(ProxyTest, NoProxyVariableDoesNotBypassTheGivenProxy) {
  ConnectProxy proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* vars[] = {"no_proxy", "NO_PROXY"};
  for (const char* v : vars) setenv(v, "*", 1);
  auto made = NewHttpSender(sim.url(), "ua", proxyUrl, sim.certFile(), false, false, false, senderLog_, kNoRetries);
  ASSERT_TRUE(made.has_value());
  auto r = (*made)->Send("x", "/api/crash", {});
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto log = proxy.log();
  ASSERT_EQ(log.get_array().size(), 1u);
  EXPECT_EQ(std::string_view(log.at(0)["method"]), "CONNECT");
}

// Many threads at once: every outcome is counted exactly once. Kept small
// enough that the simulator answers in time under ThreadSanitizer too.
TEST_F(SenderTest, ConcurrentSendsCountEveryOutcome) {
  auto s = Make(sim.url(), kNoRetries);
  sim.script(R"([{"status":503,"repeat":10},{"status":404,"repeat":10}])");
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> ok{0}, server{0}, client{0};
  std::mutex mu;
  std::vector<std::string> unexpected;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = s->Send("x", "/api/x", {});
        if (r) {
          ++ok;
        } else if (r.error().IsHttpError()) {
          ++client;
        } else if (r.error().IsRequestError() && r.error().Original() == nullptr) {
          ++server;  // a 5xx answer, not a transport failure
        } else {
          std::lock_guard lock(mu);
          unexpected.push_back(r.error().Text());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                  << " transport failures, first: " << (unexpected.empty() ? "" : unexpected[0]);
  EXPECT_EQ(server.load(), 10);
  EXPECT_EQ(client.load(), 10);
  EXPECT_EQ(ok.load(), kThreads * kEach - 20);
  auto c = Read(*s);
  EXPECT_EQ(c.server, 10u);
  EXPECT_EQ(c.client, 10u);
}

// A failing backend and a busy client make a failure line per send, and
// one per retry of it. Each kind of line is held to its rate
// (LogRateLimiter's figures: a burst of 200, then 50 a second), the rest
// counted for a summary a minute later; a kind spent leaves the others
// alone. The standard log's limiter lives as long as the process, so this
// test comes last in the file: it spends its kinds.
TEST_F(SenderTest, FailureLinesOfAFailingBackendAreHeldToTheirKindsRate) {
  const base::LogRateLimiter::Figures figures;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::RefusedPort());
  auto refusedOnce = Make(unreachable, kNoRetries);
  auto refusedFourTimes = Make(unreachable, kInline);  // three retries each, without waiting
  sim.setDefault(R"({"status":500,"body":"down"})");
  auto failing = Make(sim.url(), kNoRetries);
  constexpr int kRefused = 1000, kRetried = 300, kServerErrors = 300;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) ASSERT_FALSE(refusedOnce->Send("x", "/api/x", {}).has_value());
  for (int i = 0; i < kRetried; ++i) ASSERT_FALSE(refusedFourTimes->Send("x", "/api/x", {}).has_value());
  for (int i = 0; i < kServerErrors; ++i) ASSERT_FALSE(failing->Send("x", "/api/x", {}).has_value());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Lines a kind may write in that time: its burst, and its rate since.
  const auto allowed = static_cast<size_t>(figures.burst + figures.perSecond * seconds + 1);
  EXPECT_EQ(Read(*refusedOnce).connection, static_cast<uint32_t>(kRefused));
  EXPECT_EQ(Read(*refusedFourTimes).connection, static_cast<uint32_t>(kRetried));
  EXPECT_EQ(Read(*failing).server, static_cast<uint32_t>(kServerErrors));
  EXPECT_EQ(waits.size(), 3u * kRetried);

  size_t refused = 0, serverErrors = 0, retries = 0;
  for (const std::string& line : stdLog.messages()) {
    if (line.starts_with("HTTP-Error: ")) {
      EXPECT_NE(line.find("/api/x"), std::string::npos) << line;
      ++refused;
    } else {
      EXPECT_EQ(line, "HTTP-Error [500] calling '/api/x': down");
      ++serverErrors;
    }
  }
  for (const std::string& line : senderLogFile.messages()) {
    EXPECT_TRUE(line.starts_with("[retry ") && line.ends_with("requesting " + unreachable + "/api/x method POST"))
        << line;
    ++retries;
  }
  for (size_t lines : {refused, serverErrors, retries}) {
    EXPECT_GT(lines, 0u) << "a kind was silenced by the lines of another";
    EXPECT_LE(lines, allowed) << "in " << seconds << " s";
  }
  std::printf(
      "[ figures  ] in %.2f s: %zu HTTP-Error lines for %d refused sends, %zu for %d answered 500, %zu retry "
      "lines for %d; at most %zu each\n",
      seconds, refused, kRefused + kRetried, serverErrors, kServerErrors, retries, 3 * kRetried, allowed);
}

}  // namespace
}  // namespace apm::sender

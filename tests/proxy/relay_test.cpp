/*
 * Runs the configuration, crash and partner claim handlers against a simulated backend and checks
 * both ends: the answer a daemon gets and the requests the backend recorded. Use comes first in
 * each test, as it builds the instance with a real HTTP sender and turns the shared log into a
 * file that the tests can read. A configuration answer depends on the backend, while crash and
 * claim are answered with "{}" even when the backend cannot be reached.
 */
#include "proxy/relay.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "apm/sender/harness.h"
#include "apm/sender/sender.h"
#include "proxy/daemon_api.h"
#include "proxy/instance.h"

namespace proxy {
namespace {

using apm::sender::testing::BackendSim;
using apm::sender::testing::LogFile;
using apm::sender::testing::RecordedHeader;

// The answer as the server sends it: Content-Type filled in from the body.
net::Response Finished(net::Response r) {
  r.Finish();
  return r;
}

// An instance of the proxy whose sender reaches a backend of the test's own.
class RelayTest : public ::testing::Test {
 protected:
  // Builds the instance, so it has to run before proxy_ is used. The unreachable backend test
  // passes an empty certificate file, as no connection gets that far.
  void Use(const std::string& baseUrl, const std::string& certFile) {
    Config conf;
    conf.ProfilerAddr = baseUrl;
    apm::sender::SenderOptions options;
    options.retryWait = [](std::chrono::milliseconds) {
      return std::chrono::milliseconds(0);
    };  // in-request retries without waiting
    auto made = apm::sender::NewHttpSender(baseUrl, "Quorvane Proxy (cp) 0.5.12", "", certFile, false, false, false,
                                           senderLog_, apm::sender::HttpRetryMechanism::RetryMechanismInline, options);
    ASSERT_TRUE(made.has_value());
    proxy_ = std::make_unique<Instance>(conf, std::move(*made));
    // The standard log is shared by the whole process, so its descriptor is kept here for TearDown
    // to put back.
    oldFd_ = apm::util::StdLog().Fd();
    apm::util::StdLog().SetFd(log_.fd());
  }
  void TearDown() override {
    // Still -1 when Use did not get as far as redirecting the log. The old descriptor must be back
    // before log_ is destroyed, or later tests would log to a file that is gone.
    if (oldFd_ >= 0) apm::util::StdLog().SetFd(oldFd_);
    // Members are destroyed in reverse order, so senderLog_ would go before proxy_, whose sender
    // was given that logger. Resetting the instance here ends it first.
    proxy_.reset();
  }

  static net::Request Req(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    net::Request r;
    r.method = "POST";
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    return r;
  }

  LogFile log_;
  int oldFd_ = -1;
  std::unique_ptr<Instance> proxy_;

 private:
  LogFile senderLogFile_;
  // Declared after its file, whose descriptor it needs at construction.
  apm::util::Logger senderLog_{senderLogFile_.fd(), "sender: "};
};

// A 404 and a body ending in a blank show that neither an error status nor odd spacing is altered.
// The content type is not relayed: the backend says text/html and the daemon is told JSON.
TEST_F(RelayTest, ConfigPassesBackendStatusAndBodyUnchanged) {
  BackendSim sim;
  Use(sim.url(), sim.certFile());
  sim.setDefault(R"({"status": 404, "body": "{\"no\":\"such\"} ", "content_type": "text/html"})");
  net::Response w = Finished(configController(*proxy_, Req("ignored", {{"User-Agent", "daemon"}, {"X-Any", "1"}})));
  EXPECT_EQ(w.SentStatus(), 404);
  EXPECT_EQ(w.body, "{\"no\":\"such\"} ");
  EXPECT_EQ(w.header.Get("Content-Type"), kJsonContentType);

  auto requests = sim.requests();
  // One request: the 404 is passed on and not retried.
  ASSERT_EQ(requests.get_array().size(), 1u);
  simdjson::dom::element first = requests.at(0);
  // The daemon's POST becomes a GET, and its body "ignored" is dropped.
  EXPECT_EQ(std::string_view(first["method"]), "GET");
  EXPECT_EQ(std::string_view(first["path"]), "/api/config");
  EXPECT_EQ(int64_t(first["body_len"]), 0);
  // Nothing of the daemon's request goes along, and the proxy adds nothing.
  EXPECT_EQ(RecordedHeader(first, "User-Agent"), "<absent>");
  EXPECT_EQ(RecordedHeader(first, "X-Any"), "<absent>");
}

// A daemon that went away while its configuration was fetched is not
// reported as a backend failure: a client resetting its streams by the
// thousand would fill the log with them.
TEST_F(RelayTest, ConfigFetchOfADaemonThatWentAwayLogsNoFailure) {
  BackendSim sim;
  Use(sim.url(), sim.certFile());
  // The backend would answer after 5 s and the daemon leaves after 200 ms. The limit of 4 s below
  // lies between the two, so passing it means the fetch was cut short and not answered.
  sim.setDefault(R"({"delay": 5})");
  net::Request r = Req("", {});
  // Shared between the request and the thread, so the flag lives as long as either of them holds
  // it.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  r.abandoned = gone;
  std::thread leaver([gone] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gone->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  net::Response w = Finished(configController(*proxy_, r));
  leaver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the fetch ended with the daemon";
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(log_.contents().find("Could not send data"), std::string::npos) << log_.contents();
}

// The daemon is not told of the failure. A configuration fetch gives 200 with an empty body, a
// crash or claim gives the usual "{}", and the log alone shows what went wrong, in different words
// for each of the three.
TEST_F(RelayTest, UnreachableBackend) {
  Use("https://127.0.0.1:" + std::to_string(apm::sender::testing::RefusedPort()), "");
  net::Response config = Finished(configController(*proxy_, Req("", {})));
  EXPECT_EQ(config.SentStatus(), 200);
  EXPECT_EQ(config.body, "");

  net::Response crash = Finished(crashController(*proxy_, Req("{\"x\":1}", {})));
  net::Response claim = Finished(claimPartnerController(*proxy_, Req("{}", {})));
  EXPECT_EQ(crash.SentStatus(), 200);
  EXPECT_EQ(crash.body, "{}");
  EXPECT_EQ(crash.header.Get("Content-Type"), kJsonContentType);
  EXPECT_EQ(claim.body, "{}");
  EXPECT_EQ(claim.header.Get("Content-Type"), "text/plain; charset=utf-8");

  std::string text = log_.contents();
  EXPECT_NE(text.find("Could not send data: "), std::string::npos) << text;
  EXPECT_NE(text.find("Could not submit daemon crash data: "), std::string::npos);
  EXPECT_NE(text.find("Could not submit daemon partner claims data: "), std::string::npos);
}

TEST_F(RelayTest, CrashAndClaimForwardBodyAndListedHeaders) {
  BackendSim sim;
  Use(sim.url(), sim.certFile());
  // Neither this status nor this body may reach the daemon, which gets "{}" from both handlers.
  sim.setDefault(R"({"status": 202, "body": "ignored"})");
  net::Response crash =
      Finished(crashController(*proxy_, Req("{\"crash\":true}", {{"User-Agent", "Quorvane Profiler Daemon (cp) 1.8.0"},
                                                                 {"Content-Type", "application/json"},
                                                                 {"X-Profiler-PartnerClaimKey", "not forwarded"}})));
  net::Response claim =
      Finished(claimPartnerController(*proxy_, Req("{\"claim\":1}", {{"Content-Type", "application/json"}})));
  EXPECT_EQ(crash.body, "{}");
  EXPECT_EQ(claim.body, "{}");

  // The handlers were called one after the other, so the crash is recorded first and the claim
  // second.
  auto requests = sim.requests();
  ASSERT_EQ(requests.get_array().size(), 2u);
  simdjson::dom::element c = requests.at(0), p = requests.at(1);
  EXPECT_EQ(std::string_view(c["path"]), "/api/crash");
  EXPECT_EQ(std::string_view(c["body"]), "{\"crash\":true}");
  EXPECT_EQ(RecordedHeader(c, "User-Agent"), "Quorvane Profiler Daemon (cp) 1.8.0");
  EXPECT_EQ(RecordedHeader(c, "Content-Type"), "application/json");
  // The claim key is not on the crash route's list, although the daemon sent it.
  EXPECT_EQ(RecordedHeader(c, "X-Profiler-PartnerClaimKey"), "<absent>");

  EXPECT_EQ(std::string_view(p["path"]), "/api/daemon-partner-claims");
  EXPECT_EQ(std::string_view(p["body"]), "{\"claim\":1}");
  // Listed headers travel even when the daemon sent none: empty.
  EXPECT_EQ(RecordedHeader(p, "X-Profiler-PartnerClaimKey"), "");
  // An empty forwarded User-Agent replaces the proxy's, and an empty
  // User-Agent is not sent at all.
  EXPECT_EQ(RecordedHeader(p, "User-Agent"), "<absent>");
  // The daemon did send a Content-Type with its claim, but the list for this route does not hold
  // it.
  EXPECT_EQ(RecordedHeader(p, "Content-Type"), "<absent>");
}

// A body cut short must not go out as if it were whole. The daemon gets a 500 whose message is the
// read error, and the backend sees no request.
TEST_F(RelayTest, UnreadableBodyIsAnsweredWithErrorAndNotForwarded) {
  BackendSim sim;
  Use(sim.url(), sim.certFile());
  net::Request r = Req("{\"half", {});
  r.bodyError = "unexpected EOF";
  net::Response w = Finished(crashController(*proxy_, r));
  EXPECT_EQ(w.SentStatus(), 500);
  EXPECT_EQ(w.body, "{\"msg\":\"unexpected EOF\",\"status\":500}\n");
  EXPECT_EQ(w.header.Get("Content-Type"), kJsonContentType);
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
}

}  // namespace
}  // namespace proxy

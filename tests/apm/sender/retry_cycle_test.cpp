#include "apm/sender/sender.h"

#include <gtest/gtest.h>

#include <future>

#include "apm/sender/harness.h"

namespace apm::sender {
namespace {

using namespace std::chrono_literals;
using testing::BackendSim;
using testing::RecordedHeader;

constexpr auto kBuffered = HttpRetryMechanism::RetryMechanismBuffered;

TEST(RetryConfigTest, ProxySetupIsDecidedByHostPrefixAndPort) {
  const struct {
    std::string_view hostAndPort, port;
    bool proxySetup;
  } cases[] = {
      {"ingest.quorvane.example", "", false},
      {"ingest.quorvane.example:443", "443", false},
      {"ingest.quorvane.example:8137", "8137", true},
      {"Ingest.quorvane.example", "", true},  // byte by byte, case counts
      {"relay.internal:8137", "8137", true},
      {"127.0.0.1:8443", "8443", true},
      {"ingest", "", true},  // the prefix includes its dot
  };
  for (const auto& c : cases) EXPECT_EQ(IsQuorvaneProxySetup(c.hostAndPort, c.port), c.proxySetup) << c.hostAndPort;
  EXPECT_TRUE(std::string_view(kDefaultServerUrl).substr(8).starts_with(kIngestHostPrefix));
}

TEST(RetryConfigTest, DirectAndProxySettings) {
  EXPECT_EQ(FormatHttpRetryConfig(BuildHttpRetryConfig(false)),
            "&{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 MaxRetries:5 RetryIntervalSeconds:60 "
            "RequestTtlSeconds:600}");
  EXPECT_EQ(FormatHttpRetryConfig(BuildHttpRetryConfig(true)),
            "&{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 MaxRetries:3 RetryIntervalSeconds:10 "
            "RequestTtlSeconds:30}");
}

TEST(RetryConfigTest, BufferedSenderNeedsAParsableBaseAddress) {
  util::Logger log(2, "sender: ");
  auto made = NewHttpSender("https://bad host:x", "ua", "", "", false, false, false, log, kBuffered);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "Invalid profiler url given: https://bad host:x");

  auto ok = NewHttpSender("https://ingest.quorvane.example", "ua", "", "", false, false, false, log, kBuffered);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->retryConfig()->MaxRetries, 5u);
  EXPECT_EQ((*ok)->requestQueue()->CapacityBytes(), 52428800);
}

// Cycles are run by hand here (the worker's interval is set out of reach) and
// requests age on an injected clock.
class RetryCycleTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpSender> Make(const std::string& base, std::vector<std::string> resolve = {}) {
    SenderOptions o;
    o.retryInterval = std::chrono::hours(24);
    o.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    o.resolve = std::move(resolve);
    auto made = NewHttpSender(base, "ua", "", sim.certFile(), false, false, false, log_, kBuffered, o);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    return made ? std::move(*made) : nullptr;
  }

  // Starts a Send on its own thread and waits until its request sits in the buffer.
  std::future<std::expected<std::string, Error>> SendAndWaitBuffered(HttpSender& s, std::string_view payload) {
    auto f = std::async(std::launch::async, [&s, payload] { return s.Send(payload, "/api/profile/create", {}); });
    EXPECT_TRUE(testing::WaitFor([&] { return s.requestQueue()->GetLength() == 1; }));
    return f;
  }

  static std::expected<std::string, Error> Result(std::future<std::expected<std::string, Error>>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  BackendSim sim;
  std::atomic<int64_t> nowMs{10'000'000};
  util::Logger log_{2, "sender: "};
};

TEST_F(RetryCycleTest, ServerErrorIsBufferedAndALaterSuccessReachesTheCaller) {
  auto s = Make(sim.url());
  sim.script(R"([{"status":503,"body":"busy"},{"status":200,"body":"stored"}])");
  auto f = SendAndWaitBuffered(*s, "payload");
  nowMs += 7'500;
  s->retryPreviousRequests();
  auto r = Result(f);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "stored");
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.get_array().size(), 2u);
  EXPECT_EQ(RecordedHeader(reqs.at(0), "Quorvane-Request-Delay"), "0");
  // The resend tells the backend how late the data is.
  EXPECT_EQ(RecordedHeader(reqs.at(1), "Quorvane-Request-Delay"), "7");
  EXPECT_EQ(std::string_view(reqs.at(1)["body"]), "payload");
  EXPECT_EQ(s->BackendErrors.ServerErrors.load(), 1u);
  EXPECT_EQ(s->requestQueue()->GetLength(), 0);
}

TEST_F(RetryCycleTest, ClientErrorOnAResendIsFinal) {
  auto s = Make(sim.url());
  sim.script(R"([{"status":500},{"status":413,"body":"too big"}])");
  auto f = SendAndWaitBuffered(*s, "payload");
  s->retryPreviousRequests();
  auto r = Result(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsHttpError());
  EXPECT_EQ(r.error().StatusCode(), 413);
  EXPECT_EQ(s->requestQueue()->GetLength(), 0);
}

TEST_F(RetryCycleTest, ClientErrorOnTheFirstSendIsNotBuffered) {
  auto s = Make(sim.url());
  sim.script(R"([{"status":400}])");
  auto r = s->Send("x", "/api/crash", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().StatusCode(), 400);
  EXPECT_EQ(s->requestQueue()->GetLength(), 0);
}

TEST_F(RetryCycleTest, RelayProxySetupGivesUpAfterFourSends) {
  auto s = Make("https://127.0.0.1:" + std::to_string(testing::RefusedPort()));
  ASSERT_EQ(s->retryConfig()->MaxRetries, 3u);
  auto f = SendAndWaitBuffered(*s, "payload");
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "released before cycle " << cycle;
    s->retryPreviousRequests();
  }
  auto r = Result(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "[HTTP retry] Failed to send message after max amount of retries");
  EXPECT_EQ(s->BackendErrors.ConnectionErrors.load(), 4u);
  EXPECT_EQ(s->requestQueue()->GetLength(), 0);
}

TEST_F(RetryCycleTest, DirectSetupGivesUpAfterSixSends) {
  const int port = testing::RefusedPort();
  auto s = Make("https://ingest.quorvane.example:" + std::to_string(port),
                {"ingest.quorvane.example:" + std::to_string(port) + ":127.0.0.1"});
  ASSERT_EQ(s->retryConfig()->MaxRetries, 5u);
  auto f = SendAndWaitBuffered(*s, "payload");
  for (int cycle = 1; cycle <= 5; ++cycle) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "released before cycle " << cycle;
    s->retryPreviousRequests();
  }
  auto r = Result(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "[HTTP retry] Failed to send message after max amount of retries");
  EXPECT_EQ(s->BackendErrors.ConnectionErrors.load(), 6u);
}

TEST_F(RetryCycleTest, RequestOlderThanItsTimeToLiveIsDiscarded) {
  auto s = Make("https://127.0.0.1:" + std::to_string(testing::RefusedPort()));
  auto f = SendAndWaitBuffered(*s, "payload");
  nowMs += 31'000;  // proxy setup: 30 s to live
  s->retryPreviousRequests();
  auto r = Result(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kDiscardedTooOldText);
  EXPECT_EQ(s->BackendErrors.ConnectionErrors.load(), 1u);  // never resent
}

TEST_F(RetryCycleTest, PayloadLargerThanTheBufferFailsAtOnce) {
  auto s = Make("https://127.0.0.1:" + std::to_string(testing::RefusedPort()));
  std::string huge(51u << 20, 'x');
  auto r = s->Send(huge, "/api/profile/create", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Payload size exceeds buffer capacity.");
  EXPECT_EQ(s->requestQueue()->GetLength(), 0);
}

TEST_F(RetryCycleTest, DryRunNeverReachesTheBuffer) {
  auto made = NewHttpSender(sim.url(), "ua", "", "", true, false, false, log_, kBuffered);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Send("x", "/api/crash", {}).error().Text(), "Running in dry mode");
  EXPECT_EQ((*made)->requestQueue()->GetLength(), 0);
  EXPECT_EQ(sim.requests().get_array().size(), 0u);
}

}  // namespace
}  // namespace apm::sender

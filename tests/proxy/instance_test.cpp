#include "proxy/instance.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "fake_sender.h"
#include "proxy/submission.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::WaitFor;
using testutil::FakeSender;
using namespace std::chrono_literals;

std::unique_ptr<MeasurementsOrchestrationTask> Upload(const std::string& server, std::string data) {
  auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  md->Server = server;
  md->Environment = "prod";
  md->Requests = 5;
  auto t = std::make_unique<MeasurementsOrchestrationTask>();
  t->ApiKey = "k";
  t->data = std::make_shared<const std::string>(std::move(data));
  t->Metadata = std::move(md);
  return t;
}

// The instance binds its orchestrator to its own cache, starter and
// submissions: a new server's upload goes out at once through the instance's
// sender, the answer makes the server known, and its next upload is merged
// and leaves with the minute.
TEST(Instance, OrchestratorForwardsAndSubmitsThroughTheInstance) {
  testutil::CapturedLog log;
  auto sender = std::make_unique<FakeSender>(
      [](const FakeSender::Call&) { return std::string(R"({"web1":{"ok":true,"rev":3}})"); });
  FakeSender* sent = sender.get();
  Config conf;
  conf.Hostname = "proxy-host";
  InstanceOptions options;
  options.tick = 300ms;
  Instance proxy(conf, std::move(sender), options);
  proxy.orchestrator.Start();

  const std::string payload =
      apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{"services":{"web":{"requests":5}}}})"));
  proxy.orchestrator.SendMeasurements(Upload("web1", payload));
  ASSERT_TRUE(WaitFor([&] { return proxy.configs.Known("web1"); }, 5s));
  ASSERT_EQ(sent->Calls().size(), 1u);
  EXPECT_EQ(sent->Calls()[0].path, kSubmissionPath);
  EXPECT_NE(sent->Calls()[0].body.find(payload), std::string::npos) << "forwarded as the daemon sent it";
  EXPECT_EQ(proxy.configs.cachedConfig("web1")->SubmitInterval, kKnownServerSubmitInterval);

  proxy.orchestrator.SendMeasurements(Upload("web1", payload));
  ASSERT_TRUE(WaitFor([&] { return sent->Calls().size() >= 2; }, 5s));
  const auto minute = sent->Calls()[1];
  EXPECT_EQ(minute.path, kSubmissionPath);
  EXPECT_EQ(minute.body.find(payload), std::string::npos) << "merged and encoded anew";
  EXPECT_NE(minute.body.find(R"("upstream_servers":{"web1":)"), std::string::npos) << minute.body;
  EXPECT_NE(log.Text().find("submit-aggregations applications=1 environments=1 servers=1 requests=5"),
            std::string::npos)
      << log.Text();
}

// A new server's forward that cannot reach the backend hands its
// measurements back: they join the minute's submission with the server's
// record. Data the backend refused (4xx) is not sent again.
TEST(Instance, FailedNewServerForwardJoinsTheMinute) {
  using apm::sender::Error;
  struct Case {
    const char* name;
    Error failure;
    bool joinsTheMinute;
  } cases[] = {
      {"no answer", apm::sender::NewRequestError(Error::Transport("connection refused", false)), true},
      {"5xx", apm::sender::ServerStatusError(503, kSubmissionPath), true},
      {"4xx", Error::Http(400, kSubmissionPath), false},
  };
  const std::string payload =
      apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{"services":{"web":{"requests":5}}}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CapturedLog log;
    // The first send (the forward) fails; the minute's submissions succeed.
    auto sender = std::make_unique<FakeSender>([&c, first = std::make_shared<std::atomic<bool>>(true)](
                                                   const FakeSender::Call&) -> std::expected<std::string, Error> {
      if (first->exchange(false)) return std::unexpected(c.failure);
      return std::string("{}");
    });
    FakeSender* sent = sender.get();
    InstanceOptions options;
    options.tick = 300ms;
    Instance proxy(Config{}, std::move(sender), options);
    proxy.orchestrator.Start();
    proxy.orchestrator.SendMeasurements(Upload("fresh", payload));
    // A minute's submission (any send after the forward) with the server in it.
    auto carried = [&] {
      const auto calls = sent->Calls();
      for (size_t i = 1; i < calls.size(); ++i)
        if (calls[i].body.find(R"("upstream_servers":{"fresh":)") != std::string::npos) return true;
      return false;
    };
    if (c.joinsTheMinute) {
      ASSERT_TRUE(WaitFor(carried, 5s));
      EXPECT_TRUE(WaitFor(
          [&] {
            return log.Text().find("submit-aggregations applications=1 environments=1 servers=1 requests=5") !=
                   std::string::npos;
          },
          5s))
          << log.Text();
      EXPECT_NE(log.Text().find("new-server-measurements-kept"), std::string::npos);
      // Taken in once, submitted once: the failed forward lost nothing.
      ASSERT_TRUE(WaitFor([&] { return proxy.ledger.Read().submitted == 5; }, 5s));
      EXPECT_EQ(proxy.ledger.Read().accepted, 5u);
      EXPECT_EQ(proxy.ledger.Read().Lost(), 0u);
    } else {
      // Two minutes pass after the forward; neither carries the server.
      ASSERT_TRUE(WaitFor([&] { return sent->Calls().size() >= 3; }, 5s));
      EXPECT_FALSE(carried());
      EXPECT_EQ(log.Text().find("new-server-measurements-kept"), std::string::npos);
      EXPECT_EQ(proxy.ledger.Read().lost[static_cast<size_t>(Loss::kFailed)], 5u);
      EXPECT_EQ(proxy.ledger.Read().submitted, 0u);
    }
    EXPECT_EQ(sent->Calls()[0].body.find(payload) != std::string::npos, true) << "the forward came first";
  }
}

const std::string kFiveRequests =
    apm::util::Base64Encode(apm::util::GzipCompress(R"({"k":{"services":{"web":{"requests":5}}}})"));

// An instance whose server "web1" the backend knows already, so that its
// uploads are merged into the minute.
struct KnownServer {
  explicit KnownServer(FakeSender::Answer answer, std::chrono::milliseconds tick = 300ms) {
    auto s = std::make_unique<FakeSender>(std::move(answer));
    sender = s.get();
    InstanceOptions options;
    options.tick = tick;
    proxy = std::make_unique<Instance>(Config{}, std::move(s), options);
    proxy->configs.updateConfigs(R"({"web1":{"ok":true}})");
    proxy->orchestrator.Start();
  }
  Ledger::Totals Totals() const { return proxy->ledger.Read(); }
  uint64_t LostTo(Loss why) const { return Totals().lost[static_cast<size_t>(why)]; }
  uint64_t Submissions(SubmissionOutcome o) const { return proxy->submissions.Value(SubmissionKind::kMinute, o); }

  FakeSender* sender = nullptr;
  std::unique_ptr<Instance> proxy;
};

// Each outcome of a minute's submission settles its requests in the ledger
// under its own name; the totals balance once it has ended.
TEST(Instance, TheLedgerNamesWhatBecameOfTheMinutesRequests) {
  using apm::sender::Error;
  struct Case {
    const char* name;
    std::expected<std::string, Error> answer;
    Loss loss;  // unused when the answer succeeds
  } cases[] = {
      {"accepted", std::string("{}"), Loss::kFailed},
      {"refused", std::unexpected(Error::Http(400, kSubmissionPath)), Loss::kFailed},
      {"dropped for room", std::unexpected(Error(std::string(apm::sender::kDroppedForRoomText))), Loss::kBufferFull},
      {"too old", std::unexpected(Error(std::string(apm::sender::kDiscardedTooOldText))), Loss::kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CapturedLog log;
    KnownServer k([&c](const FakeSender::Call&) { return c.answer; });
    k.proxy->orchestrator.SendMeasurements(Upload("web1", kFiveRequests));
    k.proxy->orchestrator.SendMeasurements(Upload("web1", kFiveRequests));
    ASSERT_TRUE(WaitFor([&] { return k.Totals().accepted == 10 && k.Totals().held == 0; }, 5s));
    const Ledger::Totals t = k.Totals();
    if (c.answer) {
      EXPECT_EQ(t.submitted, 10u);
      EXPECT_EQ(t.Lost(), 0u);
      EXPECT_GE(k.Submissions(SubmissionOutcome::kSucceeded), 1u);
    } else {
      EXPECT_EQ(t.submitted, 0u);
      EXPECT_EQ(k.LostTo(c.loss), 10u);
      EXPECT_GE(k.Submissions(SubmissionOutcome::kFailed), 1u);
    }
    EXPECT_EQ(t.accepted, t.submitted + t.Lost() + t.held);
  }
}

// A minute the submission side drops before it starts is a loss the ledger
// and the submission counts both show.
TEST(Instance, AMinuteDroppedBeforeItStartsIsCountedLost) {
  KnownServer k({}, 1h);
  k.proxy->orchestrator.SendMeasurements(Upload("web1", kFiveRequests));
  ASSERT_TRUE(WaitFor([&] { return k.Totals().accepted == 5; }, 5s));
  k.proxy->orchestrator.Stop();
  k.proxy->submissionStarter.Stop();
  k.proxy->orchestrator.Flush();  // the loop has stopped: the test thread may flush
  EXPECT_EQ(k.LostTo(Loss::kSubmissionSideFull), 5u);
  EXPECT_EQ(k.Submissions(SubmissionOutcome::kDropped), 1u);
  EXPECT_TRUE(k.sender->Calls().empty());
}

// At the end of the process, with flushing the minute held (and an upload
// still queued) is submitted at once; without, it is written off, and the
// line says so.
TEST(Instance, FinishOnExitFlushesOrWritesOffTheMinute) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "no flush");
    KnownServer k({}, 1h);
    k.proxy->orchestrator.SendMeasurements(Upload("web1", kFiveRequests));
    ASSERT_TRUE(WaitFor([&] { return k.Totals().accepted == 5; }, 5s));
    k.proxy->orchestrator.SendMeasurements(Upload("web1", kFiveRequests));
    const std::string line = k.proxy->FinishOnExit(flush, 5s);
    const Ledger::Totals t = k.Totals();
    if (flush) {
      EXPECT_EQ(k.sender->Calls().size(), 1u) << "one submission carries both uploads";
      EXPECT_EQ(t.submitted, 10u);
      EXPECT_EQ(t.Lost(), 0u);
      EXPECT_NE(line.find("flush on exit: 1 submissions started, 1 sent, 0 failed, 0 dropped in "), std::string::npos)
          << line;
      EXPECT_NE(line.find("requests submitted 10, lost 0, still held and dropped 0"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(k.sender->Calls().empty());
      EXPECT_EQ(t.submitted, 0u);
      EXPECT_EQ(k.LostTo(Loss::kShutdown), t.accepted);
      EXPECT_NE(line.find("shutdown without flushing: dropped " + std::to_string(t.accepted) + " requests held"),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(t.held, 0u);
    EXPECT_EQ(t.accepted, t.submitted + t.Lost());
  }
}

// Submissions borrow the instance: destroying it waits for those running.
TEST(Instance, DestructionWaitsForRunningSubmissions) {
  std::atomic<bool> inside{false}, finished{false};
  auto sender = std::make_unique<FakeSender>([&](const FakeSender::Call&) {
    inside = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
    return std::string("{}");
  });
  {
    Instance proxy(Config{}, std::move(sender));
    proxy.submissionStarter.Start(
        0ms, [&proxy](TaskStarter::Slot slot) { submitAggregations(proxy, "prod", {}, {}, 0, std::move(slot)); });
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 5s));
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace proxy

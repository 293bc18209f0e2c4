#include "proxy/instance.h"

#include <chrono>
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
    proxy.submissionStarter.Start(0ms, [&proxy] { submitAggregations(proxy, "prod", {}, {}, 0); });
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 5s));
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace proxy

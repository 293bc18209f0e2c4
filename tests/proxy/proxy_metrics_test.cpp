/*
 * Tests the proxy's readiness rule, its per-route request counters and the metrics text an
 * instance renders. Readiness and counting are checked in isolation, with hand-made times and stub
 * handlers behind the real route table. The last test drives a whole Instance over a fake sender
 * and renders its registry three times: idle, with one upload queued while the orchestrator is not
 * yet started, and after the answer has come back. Its steps depend on that order, since starting
 * the orchestrator empties the queue that the second rendering measures.
 */
#include "proxy/proxy_metrics.h"

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "apm/sender/harness.h"
#include "apm/util/codec.h"
#include "fake_sender.h"
#include "proxy/access_log.h"
#include "proxy/instance.h"
#include "proxy/routes.h"
#include "test_util.h"

namespace proxy {
namespace {

using apm::sender::testing::WaitFor;
using testutil::FakeSender;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rule is given its current time as an argument, and the times in the table derive from one
// reading of the clock. That makes the boundary exact: a gap of 180 s is still ready, and 3min +
// 1s gives the 181 s named in the reason.
TEST(Readiness, ReadyWhileNothingWasDueOrTheBackendAcceptedASubmissionWithinThreeMinutes) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* what;
    // Filled by position: the last accepted submission first, then the time the first one was due.
    // Empty braces leave both unset.
    SubmissionFacts facts;
    // An empty reason means ready.
    std::string reason;
  } cases[] = {
      {"nothing due yet", {}, ""},
      {"first due a minute ago", {std::nullopt, now - 1min}, ""},
      {"first due just three minutes ago", {std::nullopt, now - 3min}, ""},
      {"first due past three minutes, none accepted",
       {std::nullopt, now - 3min - 1s},
       "the backend has accepted no submission since the first was due 181 s ago (limit 180 s)"},
      {"accepted ten seconds ago", {now - 10s, now - 1h}, ""},
      {"accepted just three minutes ago", {now - 3min, now - 1h}, ""},
      {"accepted 200 s ago", {now - 200s, now - 1h}, "the backend has accepted no submission for 200 s (limit 180 s)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NotReadyReason(tc.facts, now), tc.reason) << tc.what;
}

// The later call must not move the time. If it did, a backend that accepts nothing would get a
// fresh three minutes with each submission due, and the proxy would keep calling itself ready.
TEST(ProxyMetrics, OnlyTheFirstSubmissionDueIsKept) {
  ProxyMetrics m;
  EXPECT_FALSE(m.FirstSubmissionDue());
  const auto t0 = Clock::now();
  m.SubmissionDue(t0);
  m.SubmissionDue(t0 + 1min);
  EXPECT_EQ(m.FirstSubmissionDue(), t0);
}

// Every request through the access log and the real route table, counted by
// route and status: paths that are not routes count as "other", and so do
// statuses outside the list; a handler that chose no status sent 200; one
// that faulted sent nothing.
TEST(RequestMetrics, TheAccessLogCountsEveryRequestByRouteAndStatus) {
  // Makes a stub handler that answers with the given status. A status of 0 stands for a handler
  // that set none, which is counted as 200.
  auto status = [](int s) {
    return [s](const net::Request&) {
      net::Response w;
      w.status = s;
      w.body = "answer";
      return w;
    };
  };
  Controllers c;
  c.multipartMeasurementsController = status(200);
  c.profileController = status(0);
  // 418 is not among the listed statuses, so this route shows up with status "other".
  c.multipartProfileController = status(418);
  c.configController = status(503);
  c.crashController = [](const net::Request&) -> net::Response { throw std::runtime_error("fault"); };
  c.claimPartnerController = status(400);
  auto router = NewRouteTable(c);
  RequestMetrics counts;
  // The counting handler wraps the whole router, so answers the router makes itself, the 404 and
  // the 301 below, are counted as well as those of the controllers.
  net::Handler handler = HttpLoggingHandler(router->AsHandler(), &counts);
  auto call = [&](std::string path, std::string body = "") {
    net::Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    // The crash stub throws. Should the fault leave the logging handler, it is caught here so that
    // the remaining calls still run.
    try {
      handler(r);
    } catch (const std::runtime_error&) {
    }
  };
  // Five bytes go to each counted route and ten more to the multipart one, hence 15 received bytes
  // there and 5 on the others. The two bytes of "/nope" are all that "other" receives, as the
  // redirected call has no body.
  for (std::string_view route : kCountedRoutes) call(std::string(route), "12345");
  call("/api/performance/multipart", "1234567890");
  call("/nope", "xy");
  call("/api//config");  // redirected to the canonical path: not the route itself

  metrics::Registry r("");
  // With kTouched the text holds just the pairs of route and status that occurred, so the expected
  // text need not list a zero for each other combination.
  r.Add("requests_total", "h", counts.requests, metrics::Registry::Series::kTouched);
  r.Add("received_bytes_total", "h", counts.receivedBytes);
  // Comparing the whole text also fixes the order of families and series, and proves that no
  // further series appears.
  EXPECT_EQ(r.Render(),
            "# HELP requests_total h\n"
            "# TYPE requests_total counter\n"
            "requests_total{route=\"/api/performance/multipart\",status=\"200\"} 2\n"
            "requests_total{route=\"/api/profile/create\",status=\"200\"} 1\n"
            "requests_total{route=\"/api/profile/create/multipart\",status=\"other\"} 1\n"
            "requests_total{route=\"/api/config\",status=\"503\"} 1\n"
            "requests_total{route=\"/api/crash\",status=\"none\"} 1\n"
            "requests_total{route=\"/api/daemon-partner-claims\",status=\"400\"} 1\n"
            "requests_total{route=\"other\",status=\"301\"} 1\n"
            "requests_total{route=\"other\",status=\"404\"} 1\n"
            "# HELP received_bytes_total h\n"
            "# TYPE received_bytes_total counter\n"
            "received_bytes_total{route=\"/api/performance/multipart\"} 15\n"
            "received_bytes_total{route=\"/api/profile/create\"} 5\n"
            "received_bytes_total{route=\"/api/profile/create/multipart\"} 5\n"
            "received_bytes_total{route=\"/api/config\"} 5\n"
            "received_bytes_total{route=\"/api/crash\"} 5\n"
            "received_bytes_total{route=\"/api/daemon-partner-claims\"} 5\n"
            "received_bytes_total{route=\"other\"} 2\n");
}

// One series' value in rendered text, or -1 when it is missing.
double Value(const std::string& text, const std::string& series) {
  // The newline before and the blank after make this match a whole series name at the start of a
  // line, not a part of a longer name. The 2 added below skips those two characters, so for "\na
  // 7" and series "a" the number is read from index 3.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The instance's registry reads every figure from its owner: an upload from
// a new server waits in the orchestrator's queue, is taken (its wait
// observed), makes a pair and a forward, whose answer fills the cache and
// marks the backend's acceptance.
TEST(ProxyMetrics, TheInstanceRendersWhatItsPartsHold) {
  testutil::CapturedLog log;
  // The answer names web1, and that is what later puts this server into the configuration cache.
  auto sender =
      std::make_unique<FakeSender>([](const FakeSender::Call&) { return std::string(R"({"web1":{"ok":true}})"); });
  Config conf;
  conf.Hostname = "proxy-host";
  Instance proxy(conf, std::move(sender));

  std::string text = proxy.metrics.registry.Render();
  EXPECT_NE(text.find("\nquorvane_proxy_build_info{version=\"" + std::string(VERSION) + "\",tag=\"cp\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Value(text, "quorvane_proxy_application_environments"), 0);
  // Neither time may be set before there is anything to submit, or the readiness rule would start
  // counting too early.
  EXPECT_FALSE(Readiness(proxy).firstDue);
  EXPECT_FALSE(Readiness(proxy).lastSuccess);

  auto md = std::make_shared<apm::records::AggregatedMeasurementsMap>();
  md->Server = "web1";
  md->Environment = "prod";
  auto task = std::make_unique<MeasurementsOrchestrationTask>();
  task->ApiKey = "key-1";
  // The payload is JSON, gzipped and then put in Base64, and its top-level key is the same API key
  // the task carries.
  task->data = std::make_shared<const std::string>(
      apm::util::Base64Encode(apm::util::GzipCompress(R"({"key-1":{"services":{"web":{"requests":5}}}})")));
  task->Metadata = md;
  // The orchestrator has not been started, so nothing can take the task and the queue length of 1
  // below does not depend on timing.
  proxy.orchestrator.SendMeasurements(std::move(task));
  // No server is listening in this test, so its figures are set by hand. A refusal reason that
  // never occurred is still rendered, as 0.
  proxy.metrics.server->Refused(net::Refusal::kBusy);
  proxy.metrics.server->openHttp2.fetch_add(2);

  text = proxy.metrics.registry.Render();
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_tasks{queue=\"measurements\"}"), 1) << text;
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_tasks{queue=\"traces\"}"), 0);
  EXPECT_EQ(Value(text, "quorvane_proxy_refusals_total{reason=\"busy\"}"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_refusals_total{reason=\"malformed\"}"), 0);
  EXPECT_EQ(Value(text, "quorvane_proxy_connections_open{protocol=\"h2\"}"), 2);
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_wait_seconds_count{queue=\"measurements\"}"), 0);
  EXPECT_GE(Value(text, "quorvane_proxy_threads"), 2);  // this one and the submission starter's

  // Read before the start, so the time the first submission was due cannot lie before it.
  const auto before = Clock::now();
  proxy.orchestrator.Start();
  // The cache learns of web1 from the backend's answer, so waiting for it covers the whole path
  // from the queue to the handled answer.
  ASSERT_TRUE(WaitFor([&] { return proxy.configs.Known("web1"); }, 5s));
  text = proxy.metrics.registry.Render();
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_tasks{queue=\"measurements\"}"), 0) << text;
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_wait_seconds_count{queue=\"measurements\"}"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_orchestrator_queue_wait_seconds_count{queue=\"traces\"}"), 0);
  EXPECT_GT(Value(text, "quorvane_proxy_orchestrator_queue_wait_seconds_sum{queue=\"measurements\"}"), 0);
  // One key in one environment, key-1 in prod, makes one pair.
  EXPECT_EQ(Value(text, "quorvane_proxy_application_environments"), 1);
  EXPECT_EQ(Value(text, "quorvane_proxy_config_cache_servers"), 1);
  const SubmissionFacts facts = Readiness(proxy);
  ASSERT_TRUE(facts.firstDue && facts.lastSuccess);
  EXPECT_GE(*facts.firstDue, before);
  EXPECT_GE(*facts.lastSuccess, *facts.firstDue);
  EXPECT_EQ(NotReadyReason(facts, Clock::now()), "");
  // Passing a later time instead of sleeping shows the limit being crossed one second after it
  // ends.
  EXPECT_NE(NotReadyReason(facts, *facts.lastSuccess + kReadyWithin + 1s), "");

  // Every series belongs to a family announced with HELP and TYPE just
  // before it, and no label names a key, a server or an environment.
  std::string family;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // A TYPE line opens a new family. The lines that follow are held against it until the next
    // one.
    if (std::regex_match(line, m, std::regex(R"(# TYPE (quorvane_proxy_\w+) (counter|gauge|histogram))"))) {
      family = m[1];
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    // The name ends at the brace when the series has labels and at the blank when it has none.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    // A histogram's samples carry suffixes that its TYPE line does not, so these three are
    // accepted beside the plain name.
    const bool ofFamily =
        name == family || name == family + "_bucket" || name == family + "_sum" || name == family + "_count";
    EXPECT_TRUE(ofFamily) << line << " after # TYPE " << family;
  }
  for (const char* secret : {"key-1", "web1", "prod"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace proxy

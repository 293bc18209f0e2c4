// The proxy's ledger of the daemons' requests seen from outside, with the
// daemon simulator, the backend simulator and the built proxy on loopback:
// a backend outage whose losses add up under their reason; what the proxy
// holds at SIGTERM, submitted with -flush-on-exit and dropped without it; and
// the ledger as a real Prometheus server scrapes and serves it.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "apm/sender/harness.h"
#include "metrics_scrape.h"
#include "short_tick_proxy.h"
#include "sim_backend.h"
#include "support/child_process.h"
#include "tools/sim_report.h"

namespace {

using namespace std::chrono_literals;
using apm::sender::testing::WaitFor;
using namespace simreport;

// Six servers in two environments, three applications, two per server:
// uploads of every pair each second or so.
std::vector<std::string> DaemonArgs(uint16_t proxyPort, const std::string& seconds) {
  std::vector<std::string> args = {"--url", "https://127.0.0.1:" + std::to_string(proxyPort), "--duration", seconds};
  for (const char* a : {"--insecure", "--timeout", "20", "--http2", "--servers", "6", "--apps", "3", "--envs", "2",
                        "--apps-per-server", "2", "--rate", "20", "--concurrency", "4"})
    args.emplace_back(a);
  args.insert(args.end(), kSmallShape.begin(), kSmallShape.end());
  return args;
}

// The daemons' run, every upload answered 200 (one that was not may or may
// not have been taken in, and the sums need to know).
void RunDaemons(uint16_t proxyPort, const std::string& seconds, SimRun& run) {
  RunSim(DaemonArgs(proxyPort, seconds), run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(int64_t(run.report["uploads"]["failed"]), 0) << run.out;
}

std::string MetricsAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The log's last line, without its time stamp.
std::string LastLine(std::string log) {
  while (!log.empty() && log.back() == '\n') log.pop_back();
  std::string line = log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t Submissions(const Sums& sums) {
  int64_t n = 0;
  for (const auto& [k, t] : sums) n += t.uploads;
  return n;
}

TEST(LedgerE2E, ABackendOutageLosesRequestsAsFailedAndTheLedgerBalances) {
  struct Case {
    const char* name;
    const char* behaviour;
    // A 4xx answer refuses the data: a forward of a new server's upload is
    // lost with it. A 5xx says the backend could not take it now: the
    // forward's measurements join their minute, whose submission may be
    // refused again, so the backend counts them twice.
    bool refusal;
  };
  const Case cases[] = {
      {"503 unavailable", R"({"status": 503, "body": "{\"error\":\"unavailable\"}"})", false},
      {"429 too many requests", R"({"status": 429, "body": "{\"error\":\"slow down\"}"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::SimBackend backend;
    const uint16_t metricsPort = e2e::FreePort();
    e2e::ShortTickProxy proxy(backend.Url(), 1000ms, "outage-proxy", {"-metrics-listen", MetricsAddress(metricsPort)});
    ASSERT_TRUE(WaitFor([&] { return e2e::Accepts(proxy.port()); }, 15s)) << proxy.LogTail();

    // The backend fails every submission while the daemons upload for three
    // minutes, then comes back for two more.
    ASSERT_TRUE(backend.Default(c.behaviour));
    SimRun during, after;
    RunDaemons(proxy.port(), "3", during);
    ASSERT_TRUE(backend.Default("null"));
    RunDaemons(proxy.port(), "2", after);
    const int64_t sentDuring = e2e::TotalRequests(ReadSums(during.report["sent"], "uploads"));
    const int64_t sentAfter = e2e::TotalRequests(ReadSums(after.report["sent"], "uploads"));
    ASSERT_GT(sentDuring, 0);
    ASSERT_GT(sentAfter, 0);
    const auto sent = static_cast<double>(sentDuring + sentAfter);

    // Settled once nothing is held and the backend has what was submitted.
    std::optional<e2e::LedgerFigures> ledger;
    Sums received, refused;
    WaitFor(
        [&] {
          ledger = e2e::ScrapeLedger(metricsPort);
          simdjson::dom::element sums = backend.Sums();
          received = ReadSums(sums["received"], "submissions");
          refused = ReadSums(sums["refused"], "submissions");
          return ledger && ledger->accepted == sent && ledger->held == 0 &&
                 ledger->submitted == static_cast<double>(e2e::TotalRequests(received));
        },
        20s);
    ASSERT_TRUE(ledger) << "no ledger on the metrics listener\n" << proxy.LogTail();
    const std::string figures = testing::PrintToString(*ledger);
    EXPECT_EQ(ledger->accepted, sent) << figures;
    EXPECT_EQ(ledger->accepted, ledger->submitted + ledger->Lost() + ledger->held) << figures;
    EXPECT_EQ(ledger->held, 0) << figures;
    EXPECT_EQ(ledger->submitted, static_cast<double>(e2e::TotalRequests(received))) << figures;
    // The loss is the failed submissions', under that reason only.
    EXPECT_GT(ledger->lost["failed"], 0) << figures;
    for (const auto& reason : e2e::kLossReasons) {
      if (reason != "failed") {
        EXPECT_EQ(ledger->lost[reason], 0) << reason << " " << figures;
      }
    }
    const auto refusedRequests = static_cast<double>(e2e::TotalRequests(refused));
    const std::string log = proxy.Log();
    const size_t kept = Count(log, "new-server-measurements-kept ");
    if (c.refusal) {
      EXPECT_EQ(ledger->lost["failed"], refusedRequests) << figures;
      EXPECT_EQ(kept, 0u);
    } else {
      EXPECT_LE(ledger->lost["failed"], refusedRequests) << figures;
      EXPECT_GT(kept, 0u) << "no failed forward joined its minute";
    }
    // The uploads after the outage all went through; some of the outage's may
    // have joined a minute submitted after it.
    EXPECT_GE(ledger->submitted, static_cast<double>(sentAfter)) << figures;
    EXPECT_LE(ledger->lost["failed"], static_cast<double>(sentDuring)) << figures;
    EXPECT_GT(Count(log, "failed to send monitoring data"), 0u) << proxy.LogTail();
  }
}

// What the SIGTERM finds held: the minute is long, so only the forwarded
// first uploads of new servers have reached the backend by then.
TEST(LedgerE2E, WhatIsHeldAtSigtermIsSubmittedWithFlushOnExitAndDroppedWithout) {
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "-flush-on-exit" : "without -flush-on-exit");
    e2e::SimBackend backend;
    const uint16_t metricsPort = e2e::FreePort();
    std::vector<std::string> extra = {"-metrics-listen", MetricsAddress(metricsPort)};
    if (flush) extra.push_back("-flush-on-exit");
    e2e::ShortTickProxy proxy(backend.Url(), 600000ms, "exit-proxy", extra);
    ASSERT_TRUE(WaitFor([&] { return e2e::Accepts(proxy.port()); }, 15s)) << proxy.LogTail();

    SimRun run;
    RunDaemons(proxy.port(), "2", run);
    const Sums sent = ReadSums(run.report["sent"], "uploads");
    const auto sentRequests = static_cast<double>(e2e::TotalRequests(sent));
    ASSERT_GT(sentRequests, 0);

    // Everything taken in, and every forward answered and settled.
    std::optional<e2e::LedgerFigures> before;
    Sums forwarded;
    WaitFor(
        [&] {
          before = e2e::ScrapeLedger(metricsPort);
          forwarded = ReadSums(backend.Sums()["received"], "submissions");
          return before && before->accepted == sentRequests &&
                 before->submitted == static_cast<double>(e2e::TotalRequests(forwarded)) &&
                 Submissions(forwarded) ==
                     static_cast<int64_t>(Count(proxy.Log(), "incoming-measurements-new-server "));
        },
        10s);
    ASSERT_TRUE(before) << proxy.LogTail();
    const std::string figures = testing::PrintToString(*before);
    ASSERT_EQ(before->accepted, sentRequests) << figures;
    EXPECT_EQ(before->submitted, static_cast<double>(e2e::TotalRequests(forwarded))) << figures;
    EXPECT_EQ(before->Lost(), 0) << figures;
    EXPECT_EQ(before->accepted, before->submitted + before->held) << figures;
    // The daemons uploaded more than once per server: the minute holds the rest.
    ASSERT_GT(before->held, 0) << figures;
    const std::string logBefore = proxy.Log();
    EXPECT_EQ(Submissions(forwarded), static_cast<int64_t>(Count(logBefore, "incoming-measurements-new-server ")));
    EXPECT_EQ(Count(logBefore, "submit-aggregations "), 0u) << "a minute flush during the test";

    proxy.Signal(SIGTERM);
    EXPECT_EQ(proxy.Wait(25s), 0) << proxy.LogTail();
    const std::string last = LastLine(proxy.Log());
    const Sums received = ReadSums(backend.Sums()["received"], "submissions");
    EXPECT_EQ(ReadSums(backend.Sums()["refused"], "submissions"), Sums{});
    std::smatch m;
    if (flush) {
      EXPECT_EQ(WithoutCounts(received), WithoutCounts(sent)) << proxy.LogTail();
      static const std::regex line(
          R"(^flush on exit: (\d+) submissions started, (\d+) sent, (\d+) failed, (\d+) dropped in (\d+) ms; )"
          R"(requests submitted (\d+), lost (\d+), still held and dropped (\d+)$)");
      ASSERT_TRUE(std::regex_match(last, m, line)) << last;
      // Every submission of the held minute sent, as many as the backend counted.
      EXPECT_EQ(std::stoll(m[1]), Submissions(received) - Submissions(forwarded)) << last;
      EXPECT_EQ(m[2], m[1]) << last;
      EXPECT_EQ(m[3], "0") << last;
      EXPECT_EQ(m[4], "0") << last;
      EXPECT_LT(std::stoll(m[5]), 10000) << last;
      EXPECT_EQ(std::stod(m[6]), before->held) << last;
      EXPECT_EQ(m[7], "0") << last;
      EXPECT_EQ(m[8], "0") << last;
    } else {
      EXPECT_EQ(received, forwarded) << "only the forwards of new servers reach the backend";
      static const std::regex line(
          R"(^shutdown without flushing: dropped (\d+) requests held \(the current minute's and those of (\d+) )"
          R"(submissions pending\), and (\d+) requests in the retry buffer \((\d+) bytes\)$)");
      ASSERT_TRUE(std::regex_match(last, m, line)) << last;
      EXPECT_EQ(std::stod(m[1]), before->held) << last;
      EXPECT_EQ(m[2], "0") << last;
      EXPECT_EQ(m[3], "0") << last;
    }
  }
}

// Whether a shell command exited 0.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The scalar of an instant query's only result, or nullopt when Prometheus
// has no such series (yet) or did not answer.
struct QueryResult {
  std::optional<double> value;
  std::string instance, body;
};
QueryResult Query(uint16_t port, const std::string& promql) {
  QueryResult r;
  e2e::Answer a = e2e::HttpGet(port, "/api/v1/query?query=" + promql);
  r.body = a.body;
  if (a.status != 200) return r;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(a.body).get(doc) != simdjson::SUCCESS) return r;
  simdjson::dom::array result;
  if (doc["data"]["result"].get(result) != simdjson::SUCCESS || result.size() != 1) return r;
  simdjson::dom::element only = result.at(0);
  std::string_view value, instance;
  if (only["value"].at(1).get(value) != simdjson::SUCCESS) return r;
  r.value = std::stod(std::string(value));
  if (only["metric"]["instance"].get(instance) == simdjson::SUCCESS) r.instance = instance;
  return r;
}

TEST(LedgerE2E, APrometheusServerScrapesTheLedger) {
  if (!Shell("command -v prometheus >/dev/null 2>&1")) {
    const char* ci = std::getenv("CI");
    // scripts/deps.sh installs it (Debian package prometheus); CI runs it.
    ASSERT_FALSE(ci && std::string(ci) == "true") << "prometheus is missing in CI";
    GTEST_SKIP() << "prometheus is missing (Debian package prometheus)";
  }
  e2e::SimBackend backend;
  const uint16_t metricsPort = e2e::FreePort();
  e2e::ShortTickProxy proxy(backend.Url(), 1000ms, "scraped-proxy", {"-metrics-listen", MetricsAddress(metricsPort)});
  ASSERT_TRUE(WaitFor([&] { return e2e::Accepts(proxy.port()); }, 15s)) << proxy.LogTail();

  char tmpl[] = "/tmp/qv_prometheus_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "  evaluation_interval: 1s\n"
                                            "scrape_configs:\n"
                                            "  - job_name: quorvane-proxy\n"
                                            "    static_configs:\n"
                                            "      - targets: ['"
                                         << MetricsAddress(metricsPort) << "']\n";
  const uint16_t promPort = e2e::FreePort();
  std::optional<testsupport::ChildProcess> prometheus;
  prometheus.emplace(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec prometheus \"$@\"", "prometheus", "--config.file=" + dir + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      testsupport::ChildOptions{.outputFile = dir + "/prometheus.log"});
  struct Cleanup {
    std::optional<testsupport::ChildProcess>& p;
    std::string dir;
    ~Cleanup() {
      if (p) {
        p->Signal(SIGTERM);
        if (p->Wait(10s) < 0) p->Kill();
      }
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{prometheus, dir};
  ASSERT_TRUE(prometheus->WaitUntil([&] { return e2e::HttpGet(promPort, "/-/ready", 1s).status == 200; }, 30s))
      << prometheus->LogTail();

  SimRun run;
  RunDaemons(proxy.port(), "3", run);
  const Sums sent = ReadSums(run.report["sent"], "uploads");
  const auto sentRequests = static_cast<double>(e2e::TotalRequests(sent));
  ASSERT_GT(sentRequests, 0);
  // The proxy's flush: the backend has it all and the ledger has settled.
  WaitFor(
      [&] {
        auto l = e2e::ScrapeLedger(metricsPort);
        return l && l->submitted == sentRequests && l->held == 0 &&
               WithoutCounts(ReadSums(backend.Sums()["received"], "submissions")) == WithoutCounts(sent);
      },
      20s);

  // Then the next scrapes bring the settled figures to Prometheus.
  QueryResult accepted, submitted, lost, up;
  WaitFor(
      [&] {
        accepted = Query(promPort, "quorvane_proxy_ledger_accepted_requests_total");
        submitted = Query(promPort, "quorvane_proxy_ledger_submitted_requests_total");
        return accepted.value == sentRequests && submitted.value == sentRequests;
      },
      15s);
  lost = Query(promPort, "sum(quorvane_proxy_ledger_lost_requests_total)");
  up = Query(promPort, "up");
  ASSERT_TRUE(accepted.value) << accepted.body << "\n" << prometheus->LogTail();
  ASSERT_TRUE(submitted.value) << submitted.body;
  EXPECT_EQ(*accepted.value, sentRequests) << accepted.body;
  EXPECT_EQ(*submitted.value, *accepted.value) << submitted.body;
  EXPECT_EQ(accepted.instance, MetricsAddress(metricsPort)) << accepted.body;
  EXPECT_EQ(lost.value, 0.0) << lost.body;
  EXPECT_EQ(up.value, 1.0) << up.body;
}

}  // namespace
